#include "installer/src/base/diag_log.h"

#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "common/winapi/elevation.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "installer/src/base/telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace varnex::installer {
namespace {

struct DiagState {
  std::once_flag override_once;
  std::filesystem::path override_dir;  // set once, under override_once
  std::atomic<bool> overridden{false};
  std::mutex tail_mutex;
  std::deque<std::string> tail;
  std::mutex last_error_mutex;
  std::optional<LastError> last_error;
};

DiagState& state() {
  static DiagState s;
  return s;
}

// Cuts at a UTF-8 character boundary.
void cut_to(std::string& s, std::size_t limit) {
  if (s.size() <= limit) return;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool ends_url(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

std::string redact_one(std::string_view url) {
  const std::size_t scheme_end = url.find("://") + 3;
  std::size_t authority_end = url.find_first_of("/?#", scheme_end);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(scheme_end, authority_end - scheme_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view rest = url.substr(authority_end);
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  return std::string(url.substr(0, scheme_end)) + std::string(authority) + std::string(rest);
}

// A process without administrator rights never makes the machine's data folder: one that an ordinary user's
// process made could not be trusted by the administrators' run. It writes only into a folder that exists.
bool may_make_data_folder() { return winapi::is_elevated(); }

// Appends one line to the run's log file without following a link placed at its name.
void append_to_file(const std::filesystem::path& file, const std::string& line) {
  std::error_code ec;
  if (may_make_data_folder())
    std::filesystem::create_directories(file.parent_path(), ec);
  else
    std::filesystem::create_directory(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string data = line + "\n";
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_line(std::string_view message) {
  const std::string line = "[" + epoch_timestamp() + "] [" + correlation_id() + "] " + loggable_message(message);
  std::fprintf(stderr, "%s\n", line.c_str());
  {
    auto& s = state();
    std::lock_guard lock(s.tail_mutex);
    s.tail.push_back(line);
    while (s.tail.size() > kLogTailLines) s.tail.pop_front();
  }
  const auto file = diag_log_file();
  if (!file.empty()) append_to_file(file, line);
}

std::filesystem::path last_error_path() {
  auto dir = diag_dir();
  return dir.empty() ? dir : dir / std::string(kLastErrorFileName);
}

}  // namespace

StateFileRead read_state_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? StateFileRead::Missing : StateFileRead::Unreadable;
  char buf[8192];
  StateFileRead result = StateFileRead::Ok;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = StateFileRead::Unreadable;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxStateFileBytes) {
      result = StateFileRead::TooLarge;
      break;
    }
  }
  ::close(fd);
  if (result != StateFileRead::Ok) out.clear();
  return result;
}

std::filesystem::path data_dir() {
  const std::string windows = winapi::join_windows_path(winapi::program_data(), {"Varnex", "Desktop"});
  auto host = winapi::to_host_path(windows);
  if (!host || !host->is_absolute()) return {};
  return *host;
}

void diag_dir_override(const std::filesystem::path& dir) {
  auto& s = state();
  std::call_once(s.override_once, [&] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    s.override_dir = dir;
    s.overridden.store(true);
  });
}

std::filesystem::path diag_dir() {
  auto& s = state();
  if (s.overridden.load()) return s.override_dir;
  return data_dir();
}

std::filesystem::path diag_log_file() {
  auto dir = diag_dir();
  if (dir.empty()) return dir;
  return dir / "logs" / ("stage1-" + correlation_id() + ".log");
}

std::string format_correlation_id(std::int64_t unix_seconds, std::uint64_t pid) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llx-%llx", static_cast<unsigned long long>(unix_seconds < 0 ? 0 : unix_seconds),
                static_cast<unsigned long long>(pid));
  return buf;
}

const std::string& correlation_id() {
  static const std::string id = [] {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return format_correlation_id(secs, static_cast<std::uint64_t>(::getpid()));
  }();
  return id;
}

std::string epoch_timestamp_at(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  return "epoch:" + std::to_string(secs < 0 ? 0 : secs);
}

std::string epoch_timestamp() { return epoch_timestamp_at(std::chrono::system_clock::now()); }

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool http = starts_with_ci(text, i, "http://");
    const bool https = !http && starts_with_ci(text, i, "https://");
    if (!http && !https) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out += redact_one(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string loggable_message(std::string_view message) {
  const std::string redacted = redact_urls(message);
  std::string out;
  out.reserve(redacted.size());
  for (char c : redacted) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 && c != '\t') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  cut_to(out, kMaxLineBytes);
  return out;
}

void diag_log_line(std::string_view message) {
  write_line(message);
  send_log_record(kSeverityInfo, loggable_message(message));
}

std::vector<std::string> diag_log_snapshot() {
  auto& s = state();
  std::lock_guard lock(s.tail_mutex);
  return {s.tail.begin(), s.tail.end()};
}

namespace {

// One record in the file's key order, written pretty (the file) or on one line (logs and telemetry).
nlohmann::ordered_json last_error_record(const LastError& e) {
  nlohmann::ordered_json j;
  j["message"] = e.message;
  j["class"] = e.error_class;
  j["phase"] = e.phase;
  j["correlation_id"] = e.correlation_id;
  j["timestamp"] = e.timestamp;
  return j;
}

}  // namespace

std::string last_error_file_text(const LastError& e) {
  return last_error_record(e).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string last_error_compact(const LastError& e) {
  return last_error_record(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<LastError> parse_last_error(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  LastError e;
  const std::pair<const char*, std::string*> fields[] = {{"message", &e.message},
                                                         {"class", &e.error_class},
                                                         {"phase", &e.phase},
                                                         {"correlation_id", &e.correlation_id},
                                                         {"timestamp", &e.timestamp}};
  for (const auto& [name, out] : fields) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return e;
}

void record_last_error(std::string_view message, std::string_view error_class, std::string_view phase) {
  // What is kept and shown is what may be logged: no URL's user info or query reaches the file or the window.
  const std::string safe = loggable_message(message);
  LastError e{safe, std::string(error_class), std::string(phase), correlation_id(), epoch_timestamp()};
  {
    auto& s = state();
    std::lock_guard lock(s.last_error_mutex);
    s.last_error = e;
  }
  if (auto path = last_error_path(); !path.empty()) {
    // Temporaries of an earlier writer killed before its rename (one installer writes at a time).
    static std::once_flag stale_once;
    std::call_once(stale_once, [&path] { fs::remove_stale_temporaries(path); });
    // A unique temporary name and a rename: a crash mid-write keeps the previous failure whole, and a link
    // placed at the name is replaced, never written through.
    (void)fs::write_file_atomic(path, last_error_file_text(e), {.create_parents = may_make_data_folder()});
  }
  write_line("ERROR [" + e.error_class + "] (" + e.phase + "): " + safe);
  send_log_record(severity_for_class(error_class), safe,
                  {{"error.class", std::string(error_class)}, {"installer.phase", std::string(phase)}});
}

void clear_last_error() {
  {
    auto& s = state();
    std::lock_guard lock(s.last_error_mutex);
    s.last_error.reset();
  }
  if (auto path = last_error_path(); !path.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

std::optional<LastError> load_last_error() {
  {
    auto& s = state();
    std::lock_guard lock(s.last_error_mutex);
    if (s.last_error) return s.last_error;
  }
  const auto path = last_error_path();
  if (path.empty()) return std::nullopt;
  std::string text;
  if (read_state_file(path, text) != StateFileRead::Ok) return std::nullopt;
  return parse_last_error(text);
}

}  // namespace varnex::installer
