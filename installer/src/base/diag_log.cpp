#include "installer/src/base/diag_log.h"

#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "common/winapi/elevation.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "installer/src/base/log_text.h"
#include "installer/src/base/state_file.h"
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

// The run's log is the process's: one installer run per process, its lines written from any thread until exit
// (the exit paths included), so it is kept here for the whole process rather than by an owner that could end
// first.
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
