// A recursive watcher of one folder tree on inotify: every folder below the root is watched, folders created
// later are picked up, and each change notification is handed to a callback on the watcher's own thread.
// Folders are reached by handle from the root and no link is ever followed, so a folder swapped for a link
// while watches are added leads no watch out of the tree. The watcher adds at most its own bound of watches,
// leaving the rest of the system's limit to other programs; at that bound, or when the system's limit of
// watches is reached, it says so once, clearly, and keeps watching the folders it already has. When the
// kernel's queue overflows it reports the overflow and looks at the whole tree again.
#pragma once

#include "common/result.h"
#include "common/tasks/tasks.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace varnex::desktop::watch {

enum class FsEventKind { Create, Modify, Remove, Rename, Metadata, Overflow, Other };

// One notification as the operating system reported it; the path is empty for an overflow.
struct FsEvent {
  FsEventKind kind = FsEventKind::Other;
  std::filesystem::path path;
  bool is_folder = false;
};

// Watches one watcher adds at most: more than a project of ordinary size has folders, and a small part of what
// the system allows all of a user's programs on a machine with a few GB.
inline constexpr std::size_t kMaxWatchedFolders = 65536;

struct FsWatcherStats {
  std::size_t watched_folders = 0;
  std::size_t unwatched_folders = 0;  // refused by a watch limit or unreadable
  bool bound_reached = false;         // adds stopped at the watcher's own bound
};

class FsWatcher {
 public:
  using Callback = std::function<void(const FsEvent&)>;

  // Creates the inotify instance; the error text is the system's.
  static Result<std::unique_ptr<FsWatcher>> create(Callback callback, std::size_t max_folders = kMaxWatchedFolders);
  ~FsWatcher();  // stops the thread and closes the instance; the callback is not called afterwards
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `root` and every folder below it (links are not followed) and starts the reading thread. Fails
  // when the root itself cannot be watched; folders below it that cannot be watched are logged and skipped.
  Status watch_recursive(const std::filesystem::path& root);

  FsWatcherStats stats() const;

 private:
  struct Impl;
  explicit FsWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnex::desktop::watch
