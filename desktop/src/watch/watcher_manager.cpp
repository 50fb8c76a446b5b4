#include "desktop/src/watch/watcher_manager.h"

#include "common/log/log.h"
#include "desktop/src/utils/event_emitter.h"

#include <system_error>

namespace varnex::desktop::watch {
namespace {

using utils::AppHandle;

}  // namespace

EventSender::EventSender(std::shared_ptr<EventChannel> channel) : state_(std::make_shared<State>()) {
  state_->channel = std::move(channel);
}

void debounce_fs_events(AppHandle app, std::shared_ptr<EventChannel> events, std::stop_token stop,
                        std::chrono::milliseconds quiet) {
  auto closed = [&] {
    VLOG_INFO(kWatchLogTarget, "File watcher channel closed, stopping debounce task");
  };
  for (;;) {
    auto first = events->pop(stop);
    if (!first) {
      if (!stop.stop_requested()) closed();
      return;
    }
    // Each further event starts the quiet period again.
    for (;;) {
      auto next = events->pop(stop, quiet);
      if (next) continue;
      if (stop.stop_requested()) return;
      if (events->closed()) {
        closed();
        return;
      }
      break;
    }
    VLOG_INFO(kWatchLogTarget, "Emitting project-fs-changed event");
    ipc_emit(app, "project-fs-changed", nlohmann::ordered_json{{"changed", true}});  // a failed send is only logged
  }
}

WatcherManager::~WatcherManager() { stop(); }

void WatcherManager::start(const AppHandle& app, const std::string& path) {
  stop();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    VLOG_WARN(kWatchLogTarget, "Cannot watch non-existent path: {}", path);
    return;
  }
  VLOG_INFO(kWatchLogTarget, "Starting file watcher for: {}", path);
  auto channel = std::make_shared<EventChannel>();
  EventSender sender(channel);
  {
    std::lock_guard lock(sender_mutex_);
    sender_ = sender;
  }
  // The callback holds its own sending end: the channel stays open while either the watcher or the kept
  // sender lives.
  auto watcher = FsWatcher::create([sender](const FsEvent& event) { sender.send(event); });
  if (!watcher) {
    VLOG_ERROR(kWatchLogTarget, "Failed to create file watcher: {}", watcher.error());
    return;
  }
  auto watched = (*watcher)->watch_recursive(path);
  if (!watched) {
    VLOG_ERROR(kWatchLogTarget, "Failed to watch path {}: {}", path, watched.error());
    return;
  }
  {
    std::lock_guard lock(watcher_mutex_);
    watcher_ = std::move(watcher).value();
  }
  const auto quiet = quiet_;
  auto task = tasks::spawn("fs-debounce", [app, channel, quiet](std::stop_token stop) {
    debounce_fs_events(app, channel, stop, quiet);
  });
  {
    std::lock_guard lock(task_mutex_);
    task_ = std::move(task);
  }
  VLOG_INFO(kWatchLogTarget, "File watcher started successfully for: {}", path);
}

void WatcherManager::stop() {
  std::unique_ptr<FsWatcher> watcher;
  {
    std::lock_guard lock(watcher_mutex_);
    watcher = std::move(watcher_);
  }
  watcher.reset();  // ends the notifications and drops the callback's sending end
  {
    std::lock_guard lock(sender_mutex_);
    sender_.reset();
  }
  std::optional<tasks::TaskHandle> task;
  {
    std::lock_guard lock(task_mutex_);
    task = std::move(task_);
    task_.reset();
  }
  if (task) task->request_stop();
  VLOG_INFO(kWatchLogTarget, "File watcher stopped");
}

bool WatcherManager::running() const {
  std::lock_guard lock(watcher_mutex_);
  return watcher_ != nullptr;
}

FsWatcherStats WatcherManager::stats() const {
  std::lock_guard lock(watcher_mutex_);
  return watcher_ ? watcher_->stats() : FsWatcherStats{};
}

}  // namespace varnex::desktop::watch
