/*
 * Reads, merges and rewrites a file of KEY=value lines, and derives further entries from an image
 * name and the endpoint settings. Reading turns the file's bytes into a sorted map through
 * parse_env_text; writing does the same under a process-wide lock, lays the new entries over that
 * map and replaces the file with format_env_text's output. The header line written first tells the
 * parser to undo the escapes, so escape and unescape must stay in step. The compose overrides
 * change a map in memory and leave the file alone. Paths stay in the program's own form, also in
 * messages, and pass through host_path for file access.
 */
#include "desktop/src/utils/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/fs/atomic_file.h"
#include "common/log/log.h"
#include "common/app_folders/paths.h"
#include "common/text/formats.h"

namespace varnex::desktop::utils {
namespace {

constexpr std::string_view kEnvFileLogTarget = "varnex_desktop_lib::utils::env_file";

// Length of the Unicode white-space character at s[i], 0 when there is none. Lines, keys and values are
// trimmed of Unicode white space, not only ASCII.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The caller must keep i <= s.size(). At i == s.size() nothing is left and the result is 0,
  // which is what ends the loops in trim on an empty view.
  const auto n = s.size() - i;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 0) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && n >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (n >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80) {
      unsigned char c2 = b(2);
      if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends just before s[end], 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
  // The characters recognised by space_at take one to three bytes, so each length is tried, and a
  // match must fill exactly that length. For c2 a0 at the end, length 1 sees a0 alone and fails,
  // then length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

// Returns a view into the caller's text, which must outlive it. White space between other
// characters stays.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s, 0)) s.remove_prefix(n);
  while (std::size_t n = space_before(s, s.size())) s.remove_suffix(n);
  return s;
}

// Returns the digit's value, or -1 for any other character, so callers test for >= 0 before using
// it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the inside of a quoted value of an escaped file. A backslash that starts no known escape is kept as
// it stands, so a hand-edited value never makes the file unreadable.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash as the very last character has nothing to escape and is copied like ordinary
    // text.
    if (c != '\\' || i + 1 == s.size()) {
      out.push_back(c);
      continue;
    }
    char d = s[i + 1];
    switch (d) {
      // The continue belongs to the for loop, not the switch: a decoded escape skips the line
      // after the switch that puts the backslash back. The extra ++i consumes the second
      // character.
      case '\\': out.push_back('\\'); ++i; continue;
      case '"': out.push_back('"'); ++i; continue;
      case 'n': out.push_back('\n'); ++i; continue;
      case 'r': out.push_back('\r'); ++i; continue;
      case 't': out.push_back('\t'); ++i; continue;
      case '0': out.push_back('\0'); ++i; continue;
      case 'x':
        // Both digits must lie inside the text and be hexadecimal. For \x41 the result is 4 * 16 +
        // 1 = 65, the letter A, and i moves past all four characters.
        if (i + 3 < s.size() && hex_digit(s[i + 2]) >= 0 && hex_digit(s[i + 3]) >= 0) {
          out.push_back(static_cast<char>(hex_digit(s[i + 2]) * 16 + hex_digit(s[i + 3])));
          i += 3;
          continue;
        }
        break;
      default:
        break;
    }
    // Reached for an unknown or incomplete escape. Just the backslash is written; the next round
    // copies the character after it, so \q comes out as \q.
    out.push_back('\\');
  }
  return out;
}

// The six characters that could end the line or the quotes, or start an escape, get their short escape;
// bytes that are not well-formed UTF-8 become \xHH so the file stays UTF-8 text. Nothing else is touched.
std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = text::utf8_sequence_length(s, i);
    // A length of 0 marks a byte that starts no well-formed sequence. One byte is consumed, so a
    // valid character right after it is still recognised. A stray 0xe9 is written as \xe9, high
    // half first.
    if (len == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // The index advances here, within the switch expression, because the for loop has no step of
    // its own.
    switch (char c = s[i++]) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool path_exists(const std::filesystem::path& path) {
  // Follows symbolic links, and a folder counts as existing. Any failure of stat, a denied
  // permission included, reads as absent.
  struct stat st;
  return ::stat(app_folders::host_path(path).c_str(), &st) == 0;
}

// The whole file's bytes; the error text otherwise.
Result<std::string> read_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started while the file is open.
  int fd = ::open(app_folders::host_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::strerror(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A folder at this path opens without an error and fails here, at the first read, which is how
    // write_env_file comes to notice a folder in the file's place.
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return err(std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole file as UTF-8 text; the error text otherwise.
Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_bytes(path);
  if (!text) return text;
  // Checked on the complete text, since a multi-byte character may be split between two reads of
  // the buffer.
  if (!text::is_valid_utf8(*text)) return err(std::string(kNotUtf8));
  return text;
}

// The folder part of the program's path text, for either separator ("" when there is none).
std::filesystem::path parent_of(const std::filesystem::path& path) {
  // Works on the text because std::filesystem on this platform does not treat a backslash as a
  // separator. C:\data\.env gives C:\data.
  const std::string text = path.string();
  auto pos = text.find_last_of("\\/");
  if (pos == std::string::npos) return {};
  // For a file directly under the root, such as /.env, the separator is kept, as an empty result
  // would mean that there is no folder.
  if (pos == 0) return std::filesystem::path(text.substr(0, 1));
  if (pos == 2 && text[1] == ':') return std::filesystem::path(text.substr(0, 3));  // C:\ stays a root
  return std::filesystem::path(text.substr(0, pos));
}

// One writer at a time: read-merge-write must not interleave with another writer of this process.
std::mutex& write_mutex() {
  // A function-local static is constructed on first use, and the language makes that step
  // thread-safe.
  static std::mutex m;
  return m;
}

}  // namespace

EnvMap parse_env_text(std::string_view text) {
  EnvMap env;
  bool escaped = false;
  bool first = true;
  // The test of first lets an empty text through one round, which ends at the empty-line check and
  // leaves the map empty.
  while (!text.empty() || first) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The carriage return goes before the header comparison, so a file saved with CRLF line ends
    // is still recognised as escaped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // The header counts on the very first line and must match exactly, since the line is not
      // trimmed yet. Anywhere else it is an ordinary comment, and the plain grammar stays in
      // force.
      if (line == ENV_FILE_HEADER) {
        escaped = true;
        continue;
      }
    }
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The first equals sign splits the line, so A=b=c gives the key A and the value b=c. Lines
    // without one are skipped rather than reported.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view raw = trim(line.substr(eq + 1));
    std::string value;
    // The size check keeps a lone quote from serving as both the opening and the closing one.
    // Values without a pair of quotes take the plain path even in an escaped file.
    if (escaped && raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      value = unescape(raw.substr(1, raw.size() - 2));
    } else {
      while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
      while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
      value = std::string(raw);
    }
    // Assignment, so the last of several lines with the same key wins.
    env[std::string(key)] = std::move(value);
  }
  return env;
}

std::string format_env_text(const EnvMap& env) {
  std::string out(ENV_FILE_HEADER);
  out.push_back('\n');
  // The map is sorted, so equal maps give identical text. Keys are written without escaping, which
  // is why write_env_file first checks its entries with is_writable_env_key. Comments of an
  // earlier file are not in the map and do not survive a rewrite.
  for (const auto& [key, value] : env) {
    out += key;
    out += "=\"";
    out += escape(value);
    out += "\"\n";
  }
  return out;
}

bool is_writable_env_key(std::string_view key) {
  if (key.empty() || key.front() == '#' || !text::is_valid_utf8(key)) return false;
  // The explicit length 4 is needed to include the NUL, where the literal would otherwise end. An
  // equals sign would move the split, and a line break would cut the entry in two.
  if (key.find_first_of(std::string_view("=\r\n\0", 4)) != std::string_view::npos) return false;
  // The parser trims keys, so one with white space at either end would read back as a different
  // key.
  return trim(key).size() == key.size();
}

std::filesystem::path env_file_path() { return app_folders::path_join(app_folders::app_data_dir(), ".env"); }

Result<EnvMap> read_env_file(const std::filesystem::path& path) {
  if (!path_exists(path)) return EnvMap{};
  auto text = read_text(path);
  if (!text) return err(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  return parse_env_text(*text);
}

Result<EnvMap> load_env_file() { return read_env_file(env_file_path()); }

EnvFileSalvage salvage_env_file(const std::filesystem::path& path) {
  // A missing file is not a fault: the result has no entries, no error, and readable stays true.
  if (!path_exists(path)) return {};
  auto bytes = read_bytes(path);
  if (!bytes) return EnvFileSalvage{{}, fmt::format("Failed to read {}: {}", path.string(), bytes.error()), false};
  // The bytes are parsed before the UTF-8 check, because the parser needs no valid text: one
  // damaged value does not cost the other entries.
  EnvFileSalvage out{parse_env_text(*bytes), {}, true};
  if (!text::is_valid_utf8(*bytes)) out.error = fmt::format("Failed to read {}: {}", path.string(), kNotUtf8);
  return out;
}

void remove_stale_env_temporaries() { fs::remove_stale_temporaries(app_folders::host_path(env_file_path())); }

Result<bool> env_file_is_complete(const std::filesystem::path& path) {
  if (!path_exists(path)) {
    VLOG_INFO(kEnvFileLogTarget, "[env_file] .env does not exist at {}", path.string());
    return false;
  }
  auto env = read_env_file(path);
  if (!env) return err(env.error());
  // Stops at the first key that is missing or empty, so the log names one problem per call. False
  // means incomplete; an error means that the file could not be read.
  for (auto key : REQUIRED_ENV_KEYS) {
    auto it = env->find(std::string(key));
    if (it == env->end()) {
      VLOG_WARN(kEnvFileLogTarget, "[env_file] {} is missing", key);
      return false;
    }
    if (it->second.empty()) {
      VLOG_WARN(kEnvFileLogTarget, "[env_file] {} is present but empty", key);
      return false;
    }
    VLOG_INFO(kEnvFileLogTarget, "[env_file] {} = (present, {} chars)", key, it->second.size());
  }
  VLOG_INFO(kEnvFileLogTarget, "[env_file] All {} required keys present", REQUIRED_ENV_KEYS.size());
  return true;
}

Result<bool> check_env_file() { return env_file_is_complete(env_file_path()); }

Status write_env_file(const std::filesystem::path& path, const EnvEntries& entries) {
  VLOG_INFO(kEnvFileLogTarget, "[env_file] Async writing {} vars to {}", entries.size(), path.string());
  // All keys are checked before the lock and before any change on disk, so one bad key leaves the
  // folder and the file untouched.
  for (const auto& entry : entries) {
    // The key's exact bytes are shown, so that a refused key says why it was refused.
    if (!is_writable_env_key(entry.first))
      return err(fmt::format("Invalid key for .env: {}", text::debug_text(entry.first, text::IllFormedBytes::Escaped)));
  }

  // Held until the function returns, so that the read, the merge and the replacement form one
  // step. Released earlier, a second writer could read the old file and drop these entries.
  std::lock_guard lock(write_mutex());
  const auto parent = parent_of(path);
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(app_folders::host_path(parent), ec);
    if (ec) return err(fmt::format("Failed to create directory {}: {}", parent.string(), ec.message()));
  }

  EnvMap env;
  if (path_exists(path)) {
    auto text = read_text(path);
    if (text) {
      env = parse_env_text(*text);
    } else {
      // A damaged file (a byte that is not UTF-8, a folder in its place) would fail every write until the user
      // deleted it; it is moved aside, keeping the user's bytes, and the entries start a fresh file.
      auto suffix = fs::set_aside(app_folders::host_path(path));
      // If the damaged file cannot be moved away, the write is given up instead of overwriting the
      // user's bytes.
      if (!suffix) {
        VLOG_WARN(kEnvFileLogTarget, "[env_file] {} could not be read ({}) nor moved aside ({})", path.string(),
                  text.error(), suffix.error());
        return err(fmt::format("Failed to read {}: {}", path.string(), text.error()));
      }
      auto aside = path;
      aside += *suffix;
      VLOG_WARN(kEnvFileLogTarget, "[env_file] {} could not be read ({}); moved it to {} and writing a fresh file",
                path.string(), text.error(), aside.string());
    }
  }
  // New values replace old ones, and a later pair wins over an earlier one with the same key. An
  // empty value is stored as empty; it does not remove the key.
  for (const auto& [key, value] : entries) env[key] = value;

  // The file holds the connection token: owner-only, and replaced whole so a reader or a crash never sees
  // half of it.
  auto e = fs::write_file_atomic(app_folders::host_path(path), format_env_text(env), {.secret = true, .create_parents = false});
  // The writer reports through a string: empty means success, anything else is the error text.
  if (!e.empty()) return err(fmt::format("Failed to write {}: {}", path.string(), e));
  VLOG_INFO(kEnvFileLogTarget, "[env_file] Wrote {} vars to {}", env.size(), path.string());
  return {};
}

tasks::OneShot<Status> write_env_file_async(std::filesystem::path path, EnvEntries entries) {
  tasks::OneShot<Status> done;
  // The path and the entries are moved into the task, so they do not depend on the caller's
  // variables while it waits in the pool.
  tasks::shared_pool().post([done, path = std::move(path), entries = std::move(entries)] {
    try {
      done.set(write_env_file(path, entries));
    } catch (...) {
      done.set(err(fmt::format("Failed to write {}: background task failed", path.string())));
    }
  });
  return done;
}

std::string orchestrator_entrypoint_for(const std::optional<std::string>& image, std::string_view namespace_name) {
  std::string_view name = image ? trim(*image) : std::string_view();
  if (!name.empty()) {
    // The folder part has to go first, because a registry may carry a port with a colon. For
    // host:5000/team/app-dev:1.2 this leaves app-dev:1.2, and the cuts at @ and : then give
    // app-dev, a debug image. Cutting at the colon first would leave host.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    name = name.substr(0, name.find('@'));
    name = name.substr(0, name.find(':'));
    const bool debug = name.ends_with("-dev") || name.ends_with("-analysis");
    return debug ? "/app/debug.sh" : "/app/orchestrator";
  }
  // Reached without an image or with a blank one. When there is an image name, the namespace has
  // no say.
  const bool debug = namespace_name == "dev" || namespace_name == "test" || namespace_name == "analysis";
  return debug ? "/app/debug.sh" : "/app/orchestrator";
}

std::string orchestrator_entrypoint_for(const std::optional<std::string>& image) {
  return orchestrator_entrypoint_for(image, endpoint_config::endpoint_settings().namespace_name);
}

EnvEntries compose_overrides(const std::optional<std::string>& image, const endpoint_config::EndpointSettings& settings) {
  const std::string entrypoint = orchestrator_entrypoint_for(image, settings.namespace_name);
  const std::string socketio_path = endpoint_config::normalize_socketio_path(settings.socketio_path);
  const std::string environment = settings.orchestrator_environment.value_or("");
  // Only an explicit off stops log shipping; on and unset both ship.
  const bool ship_logs = settings.loki != false;
  // Shipping is expressed by an empty value rather than by leaving the keys out, so that
  // apply_compose_overrides also clears an older "1" from the map.
  const std::string logs_disabled = ship_logs ? "" : "1";
  VLOG_INFO(kEnvFileLogTarget, "[env_file] Compose overrides: {}={} {}={} {}={} ship_logs={} (namespace={}, image={})",
            "ORCHESTRATOR_ENTRYPOINT", entrypoint, "GATEWAY_SOCKETIO_PATH", socketio_path, "ENVIRONMENT",
            text::debug_text(environment, text::IllFormedBytes::Escaped), ship_logs, settings.namespace_name, text::debug_optional_text(image, text::IllFormedBytes::Escaped));
  return {{"ORCHESTRATOR_ENTRYPOINT", entrypoint},
          {"GATEWAY_SOCKETIO_PATH", socketio_path},
          {"ENVIRONMENT", environment},
          {"LOKI_DISABLED", logs_disabled},
          {"OTEL_LOGS_DISABLED", logs_disabled}};
}

EnvEntries compose_overrides(const std::optional<std::string>& image) {
  return compose_overrides(image, endpoint_config::endpoint_settings());
}

void apply_compose_overrides(EnvMap& env, const endpoint_config::EndpointSettings& settings) {
  std::optional<std::string> image;
  // A map without the key leaves image unset, and the entrypoint is then chosen by the namespace.
  if (auto it = env.find("ORCHESTRATOR_IMAGE"); it != env.end()) image = it->second;
  for (auto& [key, value] : compose_overrides(image, settings)) env[key] = std::move(value);
}

void apply_compose_overrides(EnvMap& env) { apply_compose_overrides(env, endpoint_config::endpoint_settings()); }

Result<std::filesystem::path> resolve_config_path(std::string_view name) {
  std::vector<std::filesystem::path> candidates;
  auto with_name = [&](std::filesystem::path base) { return name.empty() ? base : app_folders::path_join(base, name); };
  std::error_code ec;
  // This link names the running program. If it cannot be read, the candidate beside the program is
  // left out and the search goes on with the profile folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    candidates.push_back(
        with_name(app_folders::path_join(app_folders::path_join(app_folders::path_join(exe.parent_path(), "_up_"), "installer"), "config-folder")));
  }
  if (const char* profile = std::getenv("USERPROFILE")) {
    candidates.push_back(with_name(app_folders::path_join(profile, ".varnex")));
  }
  if (candidates.empty()) return err("Failed to resolve varnex config path");
  for (const auto& c : candidates) {
    if (path_exists(c)) return c;
  }
  // Nothing exists at any candidate, so the caller receives a path that it must still expect to
  // fail on opening.
  return candidates.front();
}

}  // namespace varnex::desktop::utils
