// The one watcher the program keeps on the open project folder: opening a project replaces it. Change
// notifications go into an event channel whose reader, the debounce task, tells the web interface
// ("project-fs-changed") at most once per quiet period. Start-up registers one `WatcherManagerState` (the
// manager behind one mutex); the project opening takes that mutex around `start`.
#pragma once

#include "common/tasks/tasks.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/watch/fs_watcher.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace varnex::desktop::watch {

inline constexpr const char* kWatchLogTarget = "varnex_desktop_lib::watch";
inline constexpr std::chrono::milliseconds kDebounceQuiet{300};

using EventChannel = tasks::Queue<FsEvent>;

// A sending end of the event channel. The channel closes when its last sending end is dropped.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventChannel> channel);
  bool send(FsEvent event) const { return state_->channel->push(std::move(event)); }

 private:
  struct State {
    std::shared_ptr<EventChannel> channel;
    ~State() { channel->close(); }
  };
  std::shared_ptr<State> state_;
};

// Waits for an event, then until `quiet` passes without another, and emits "project-fs-changed" {"changed":
// true}; again and again until the channel closes (logged) or `stop` is requested (silent; a pending change is
// then not announced).
void debounce_fs_events(utils::AppHandle app, std::shared_ptr<EventChannel> events, std::stop_token stop,
                        std::chrono::milliseconds quiet = kDebounceQuiet);

class WatcherManager {
 public:
  WatcherManager() = default;
  ~WatcherManager();
  WatcherManager(const WatcherManager&) = delete;
  WatcherManager& operator=(const WatcherManager&) = delete;

  // Stops any earlier watcher, then watches `path` recursively. Every failure is only logged.
  void start(const utils::AppHandle& app, const std::string& path);
  void stop();

  // What runs now (tests and diagnostics).
  bool running() const;
  FsWatcherStats stats() const;

  // The quiet period of the debounce task started by later starts (tests shorten it).
  void set_quiet_period(std::chrono::milliseconds quiet) { quiet_ = quiet; }

 private:
  mutable std::mutex watcher_mutex_;
  std::unique_ptr<FsWatcher> watcher_;
  mutable std::mutex sender_mutex_;
  std::optional<EventSender> sender_;
  mutable std::mutex task_mutex_;
  std::optional<tasks::TaskHandle> task_;
  std::chrono::milliseconds quiet_ = kDebounceQuiet;
};

// The process-wide manager behind its one mutex.
struct WatcherManagerState {
  std::mutex mutex;
  WatcherManager manager;
};

}  // namespace varnex::desktop::watch
