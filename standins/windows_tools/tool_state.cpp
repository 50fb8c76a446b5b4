#include "standins/windows_tools/tool_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/fs/atomic_file.h"

namespace varnex::tools_standin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// An exclusive lock on the features file's companion, held for the object's lifetime.
class FeaturesLock {
 public:
  // Taking a second FeaturesLock while one is held would block forever even within one process,
  // since flock treats each open of the file as a separate owner. Code that holds the lock must
  // therefore not call set_feature_state or complete_pending_features.
  FeaturesLock() {
    // tool_dir creates the folder first, so the open can create the lock file. The lock sits on a
    // companion because features.json itself is replaced on each write, and a lock on the old file
    // would not hold back a process opening the new one.
    fd_ = ::open((tool_dir("dism") / "features.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, so only EINTR is retried.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FeaturesLock() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next run.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and release the lock early.
  FeaturesLock(const FeaturesLock&) = delete;
  FeaturesLock& operator=(const FeaturesLock&) = delete;

 private:
  int fd_ = -1;
};

// Malformed text gives an empty map, and entries that are not strings are skipped: {"A":
// "Disabled", "B": 1} yields only A. The next write stores just what was kept here.
std::map<std::string, std::string> parse_features(const std::string& text) {
  std::map<std::string, std::string> out;
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  } catch (const json::exception&) {
  }
  return out;
}

Status write_features(const std::map<std::string, std::string>& features) {
  ordered_json doc = ordered_json::object();
  for (const auto& [name, state] : features) doc[name] = state;
  // The call reports failure as text, and an empty string means success.
  const std::string failure = varnex::fs::write_file_atomic(features_file(), doc.dump(2) + "\n");
  if (!failure.empty()) return err(failure);
  return {};
}

}  // namespace

fs::path state_root() {
  // A variable that is set but empty counts as unset, here and for HOME below.
  if (const char* dir = std::getenv("VARNEX_TOOLS_STATE"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/root") / ".local" / "state" / "varnex-tools";
}

fs::path tool_dir(std::string_view tool) {
  fs::path dir = state_root() / std::string(tool);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

void append_invocation(const fs::path& log, const std::vector<std::string>& args) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Both the seconds and this remainder come from the same clock reading, so they agree:
  // 1700000000123 ms gives 123.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  ordered_json line = {{"time", fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms)},
                       {"pid", ::getpid()},
                       {"args", args},
                       {"cwd", ec ? std::string() : cwd.string()}};
  // One append per line keeps concurrent runs from interleaving.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Logging is best effort: a log that cannot be opened loses the line, but the tool carries on.
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void log_invocation(std::string_view tool, const std::vector<std::string>& args) {
  append_invocation(tool_dir(tool) / "invocations.log", args);
}

Result<json> read_control(std::string_view tool) {
  std::string text;
  if (!varnex::fs::read_file(tool_dir(tool) / "control.json", text)) return json::object();
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return err("control.json must hold a JSON object");
    return doc;
  } catch (const json::exception& e) {
    return err(std::string("control.json is not valid JSON: ") + e.what());
  }
}

// Unlike tool_dir this creates nothing; writers rely on FeaturesLock having made the folder.
fs::path features_file() { return state_root() / "dism" / "features.json"; }

std::map<std::string, std::string> read_features() {
  std::string text;
  if (!varnex::fs::read_file(features_file(), text)) return {};
  return parse_features(text);
}

std::string feature_state(std::string_view feature) {
  return listed_feature_state(feature).value_or(std::string(kEnabled));
}

std::optional<std::string> listed_feature_state(std::string_view feature) {
  const auto features = read_features();
  if (auto it = features.find(std::string(feature)); it != features.end()) return it->second;
  return std::nullopt;
}

Status set_feature_state(std::string_view feature, std::string_view state) {
  // The lock must come before the read. Otherwise two runs changing different features could both
  // start from the same map, and the later write would undo the earlier one.
  FeaturesLock lock;
  auto features = read_features();
  features[std::string(feature)] = std::string(state);
  return write_features(features);
}

Result<std::vector<std::string>> complete_pending_features() {
  FeaturesLock lock;
  auto features = read_features();
  std::vector<std::string> enabled;
  // Bound by reference, so assigning state edits the map that is written below.
  for (auto& [name, state] : features) {
    if (state == kEnablePending) {
      state = std::string(kEnabled);
      enabled.push_back(name);
    }
  }
  // With nothing pending the file is neither rewritten nor created, so a repeated restart changes
  // nothing.
  if (enabled.empty()) return enabled;
  if (auto written = write_features(features); !written) return err(written.error());
  return enabled;
}

}  // namespace varnex::tools_standin
