/*
 * Answers questions about Windows folders and names from the process environment, and derives a
 * default from the host account when a variable is unset or empty. The folder defaults form a
 * chain: the temp folder builds on the local data folder, which builds on the profile, which comes
 * from the host home in Windows form. ensure_windows_environment writes these answers back into
 * the environment, and expand_environment_strings replaces references using whatever the
 * environment then holds.
 */
#include "common/winapi/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/winapi/paths.h"

extern char** environ;

namespace varnex::winapi {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The account entry of the real user, or null.
const passwd* account() {
  // The returned entry and the strings it points to live in these per-thread buffers, so they stay
  // valid only until the next call on the same thread. Copy what must last longer.
  static thread_local passwd entry;
  static thread_local std::vector<char> buffer(16384);
  passwd* result = nullptr;
  // An account that does not exist is no error here: the call returns 0 and leaves `result` null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0) return nullptr;
  return result;
}

std::filesystem::path host_home() {
  // Only an absolute path is accepted; a relative HOME falls through to the account entry, and "/"
  // is the last resort.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  if (const passwd* pw = account(); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
  return "/";
}

std::filesystem::path host_data_home() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d != nullptr && d[0] == '/') return d;
  return host_home() / ".local" / "share";
}

// Windows form of a host folder; when no drive covers it (Z: moved elsewhere) the Z: form is still the best
// name to show, even though it will not map back.
std::string windows_form(const std::filesystem::path& host) {
  if (auto w = to_windows_path(host)) return *w;
  std::string out = "Z:";
  for (const auto& c : host.lexically_normal().relative_path()) {
    // A trailing slash gives an empty last component; skipping it makes /home/ana/ come out as
    // Z:\home\ana with no backslash at the end.
    if (c.empty()) continue;
    out += '\\';
    out += c.string();
  }
  // The host root has no components, and a bare "Z:" would mean the current folder on that drive,
  // so it becomes "Z:\".
  if (out.size() == 2) out += '\\';
  return out;
}

std::string env_or(std::string_view name, std::string fallback) {
  if (auto v = windows_env(name)) return *v;
  return fallback;
}

}  // namespace

std::optional<std::string> windows_env(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise.
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string user_profile() { return env_or("USERPROFILE", windows_form(host_home())); }

std::string local_app_data() {
  if (auto v = windows_env("LOCALAPPDATA")) return *v;
  return join_windows_path(user_profile(), {"AppData", "Local"});
}

std::string app_data() {
  if (auto v = windows_env("APPDATA")) return *v;
  return join_windows_path(user_profile(), {"AppData", "Roaming"});
}

std::string temp_dir() {
  if (auto v = windows_env("TEMP")) return *v;
  return join_windows_path(local_app_data(), "Temp");
}

std::string downloads_dir() { return join_windows_path(user_profile(), "Downloads"); }

std::string program_data() {
  if (auto v = windows_env("ProgramData")) return *v;
  return windows_form(host_data_home() / "varnex-windows" / "ProgramData");
}

std::string program_files() {
  if (auto v = windows_env("ProgramFiles")) return *v;
  return windows_form(host_data_home() / "varnex-windows" / "Program Files");
}

std::string user_name() {
  if (auto v = windows_env("USERNAME")) return *v;
  if (auto v = windows_env("USER")) return *v;
  if (const passwd* pw = account(); pw != nullptr && pw->pw_name != nullptr && pw->pw_name[0] != '\0')
    return pw->pw_name;
  return "user";
}

std::string computer_name() {
  if (auto v = windows_env("COMPUTERNAME")) return *v;
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if a long
  // name is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "LOCALHOST";
  std::string out(host, ::strnlen(host, sizeof host));
  if (auto dot = out.find('.'); dot != std::string::npos) out.resize(dot);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A host name that starts with a dot is empty after the cut and gets the fallback too.
  return out.empty() ? "LOCALHOST" : out;
}

std::string expand_environment_strings(std::string_view text) {
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    // An exact match wins; the scan that ignores case runs only when there is none, and takes the
    // first entry that fits.
    if (auto v = std::getenv(std::string(name).c_str())) return std::string(v);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string_view::npos && iequals_ascii(entry.substr(0, eq), name))
        return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    // An empty name, as in "%%", is never looked up, so both signs stay in the text.
    auto value = name.empty() ? std::nullopt : lookup(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Not a reference: keep the first `%` and look again from the second, which may open one.
      out += '%';
      out.append(name);
      // In "100% of %HOME%" the first pair encloses " of ", which is no variable. Going on from
      // the second sign, not past it, lets %HOME% still be found.
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

void ensure_windows_environment() {
  const std::pair<const char*, std::string (*)()> defaults[] = {
      {"USERPROFILE", &user_profile},   {"LOCALAPPDATA", &local_app_data}, {"APPDATA", &app_data},
      {"TEMP", &temp_dir},              {"ProgramData", &program_data},   {"ProgramFiles", &program_files},
      {"USERNAME", &user_name},         {"COMPUTERNAME", &computer_name},
  };
  // In order: later defaults are built from earlier ones.
  for (const auto& [name, value] : defaults) {
    // The overwrite flag must be 1: a variable set to the empty text counts as unset here, and
    // with 0 setenv would leave it empty.
    if (!windows_env(name)) ::setenv(name, value().c_str(), 1);
  }
}

}  // namespace varnex::winapi
