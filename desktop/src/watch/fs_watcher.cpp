#include "desktop/src/watch/fs_watcher.h"

#include "common/fs/walk.h"
#include "common/log/log.h"
#include "desktop/src/watch/watcher_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace varnex::desktop::watch {
namespace {

// Changes only: reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) are left out, or the web interface's own refresh
// of the file view would be announced as a change and start the next refresh, without end.
// Watches are added through /proc/self/fd of an open folder, a link that must be followed to reach the folder.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// The limit that applies to this process: its user namespace's, which is the system's setting outside any.
std::string max_user_watches() {
  for (const char* file : {"/proc/sys/user/max_inotify_watches", "/proc/sys/fs/inotify/max_user_watches"}) {
    std::ifstream in(file);
    std::string value;
    if (in >> value) return value;
  }
  return "unknown";
}

FsEventKind kind_of(std::uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return FsEventKind::Overflow;
  if (mask & IN_CREATE) return FsEventKind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return FsEventKind::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return FsEventKind::Rename;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return FsEventKind::Modify;
  if (mask & IN_ATTRIB) return FsEventKind::Metadata;
  return FsEventKind::Other;
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

struct FsWatcher::Impl {
  int inotify_fd = -1;
  int wake_fd = -1;
  Callback callback;
  std::size_t max_folders = kMaxWatchedFolders;
  std::atomic<bool> stopped{false};
  tasks::TaskHandle task;

  struct Watched {
    std::string path;
    dev_t dev;
    ino_t ino;
  };

  mutable std::mutex mutex;  // guards everything below
  std::filesystem::path root;
  fs::UniqueFd root_fd;  // the root as it was opened; every folder below is reached through it
  std::unordered_map<int, Watched> folders;  // watch descriptor -> folder
  std::map<std::pair<dev_t, ino_t>, int> by_folder;  // the folder itself -> its watch descriptor
  std::size_t unwatched = 0;
  bool limit_reported = false;
  bool bound_reported = false;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  enum class Added { Yes, Refused, Bound };

  // Watches the folder open at `fd` (known to the page as `path`) unless it is watched already. The watch is
  // added through the open handle, so it lands on the very folder that was opened, whatever its name leads to
  // by now. `seen` collects the watch descriptors met.
  Added watch_folder(int fd, const std::string& path, std::string* error, std::set<int>* seen) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      if (error) *error = std::strerror(errno);
      std::lock_guard lock(mutex);
      ++unwatched;
      return Added::Refused;
    }
    {
      std::lock_guard lock(mutex);
      auto known = by_folder.find({st.st_dev, st.st_ino});
      if (known != by_folder.end()) {
        folders[known->second].path = path;
        if (seen) seen->insert(known->second);
        return Added::Yes;
      }
      if (folders.size() >= max_folders) {
        ++unwatched;
        if (!bound_reported) {
          bound_reported = true;
          VLOG_WARN(kWatchLogTarget,
                    "[FileWatcher] Stopped adding watches at this watcher's bound of {} folders: {} and folders met "
                    "after it are not watched for changes; the folders already watched stay watched.",
                    max_folders, path);
        }
        return Added::Bound;
      }
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int wd = ::inotify_add_watch(inotify_fd, link, kMask);
    std::lock_guard lock(mutex);
    if (wd < 0) {
      const int e = errno;
      if (error) *error = std::strerror(e);
      ++unwatched;
      if (e == ENOSPC && !limit_reported) {
        limit_reported = true;
        VLOG_WARN(kWatchLogTarget,
                  "[FileWatcher] The system's limit of inotify watches is reached (fs.inotify.max_user_watches = "
                  "{}): {} and folders met after it are not watched for changes; the {} folders already watched "
                  "stay watched. Raise fs.inotify.max_user_watches to watch the whole project.",
                  max_user_watches(), path, folders.size());
      }
      return Added::Refused;
    }
    folders[wd] = Watched{path, st.st_dev, st.st_ino};
    by_folder[{st.st_dev, st.st_ino}] = wd;
    if (seen) seen->insert(wd);
    return Added::Yes;
  }

  // Watches the folder `rel` below the root ("" for the root itself) and the folders below it, reached by
  // handle and never through a link. Returns false only when `rel` itself could not be watched, with the
  // system's error in `error`. Complete tells whether every folder was looked at (no bound or failure stopped it).
  bool add_tree(const std::string& rel, std::string* error, std::set<int>* seen = nullptr, bool* complete = nullptr) {
    std::string root_text;
    int base = -1;
    {
      std::lock_guard lock(mutex);
      root_text = root.string();
      base = root_fd.get();
    }
    const std::string top_path = rel.empty() ? root_text : root_text + "/" + rel;
    fs::UniqueFd top;
    if (rel.empty()) {
      top = fs::UniqueFd(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      open_how how{};
      how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      long fd;
      do fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
      while (fd < 0 && (errno == EINTR || errno == EAGAIN));
      top = fs::UniqueFd(static_cast<int>(fd));
    }
    if (!top.valid()) {
      if (error) *error = std::strerror(errno);
      if (complete) *complete = false;
      return false;
    }
    if (watch_folder(top.get(), top_path, error, seen) != Added::Yes) {
      if (complete) *complete = false;
      return false;
    }
    std::size_t refused_here = 0;
    bool bounded = false;
    fs::walk_beneath(
        top.get(),
        [&](const fs::WalkEntry& entry) {
          if (entry.kind != S_IFDIR) return fs::WalkStep::Continue;
          std::string path = top_path;
          for (const auto& part : entry.parts) path += "/" + part;
          // No link at the name: a folder swapped for a link since it was listed is neither watched nor entered.
          fs::UniqueFd folder(::openat(entry.parent_fd, entry.name().c_str(),
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!folder.valid()) {
            ++refused_here;
            std::lock_guard lock(mutex);
            ++unwatched;
            return fs::WalkStep::SkipChildren;
          }
          switch (watch_folder(folder.get(), path, nullptr, seen)) {
            case Added::Yes: return fs::WalkStep::Continue;
            case Added::Refused: ++refused_here; return fs::WalkStep::SkipChildren;  // its subfolders would be refused alike
            case Added::Bound: bounded = true; return fs::WalkStep::Stop;
          }
          return fs::WalkStep::Continue;
        },
        [&](const fs::WalkError&) { ++refused_here; });
    if (refused_here > 0) {
      VLOG_WARN(kWatchLogTarget, "[FileWatcher] {} folder(s) under {} are not watched", refused_here, top_path);
    }
    if (complete) *complete = !bounded && refused_here == 0;
    return true;
  }

  // The whole tree looked at again after notifications were lost: folders made meanwhile are watched, and the
  // watches of folders that left the tree meanwhile are dropped.
  void rescan() {
    std::set<int> seen;
    bool complete = false;
    add_tree("", nullptr, &seen, &complete);
    if (!complete) return;
    std::lock_guard lock(mutex);
    for (auto it = folders.begin(); it != folders.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(inotify_fd, it->first);
      by_folder.erase({it->second.dev, it->second.ino});
      it = folders.erase(it);
    }
  }

  void forget_tree(const std::string& top) {
    std::lock_guard lock(mutex);
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second.path == top || under(it->second.path, top)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        by_folder.erase({it->second.dev, it->second.ino});
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void deliver(const FsEvent& event) {
    if (!stopped.load()) callback(event);
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Notifications were lost, folders created meanwhile among them: look at the whole tree again.
      deliver(FsEvent{FsEventKind::Overflow, {}, false});
      rescan();
      return;
    }
    std::string folder;
    std::string root_text;
    {
      std::lock_guard lock(mutex);
      auto it = folders.find(ev.wd);
      if (it == folders.end()) return;
      folder = it->second.path;
      root_text = root.string();
      if (ev.mask & IN_IGNORED) {
        by_folder.erase({it->second.dev, it->second.ino});
        folders.erase(it);
        return;
      }
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    std::string path = ev.len > 0 ? folder + "/" + ev.name : folder;
    if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && under(path, root_text))
      add_tree(path.substr(root_text.size() + 1), nullptr);
    if (is_dir && (ev.mask & IN_MOVED_FROM)) forget_tree(path);
    deliver(FsEvent{kind_of(ev.mask), std::filesystem::path(path), is_dir});
  }

  void run(std::stop_token stop) {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stop.stop_requested()) {
      int n = ::poll(fds, 2, 1000);
      if (n < 0) {
        if (errno == EINTR) continue;
        VLOG_ERROR(kWatchLogTarget, "[FileWatcher] poll failed: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // Drained or stopped: a folder changing without pause never lets the queue run dry, and a stop must not
      // wait for that.
      while (!stop.stop_requested()) {
        ssize_t len = ::read(inotify_fd, buffer, sizeof buffer);
        if (len <= 0) break;  // EAGAIN: drained
        for (char* p = buffer; p < buffer + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          handle(*ev);
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
  }
};

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Callback callback, std::size_t max_folders) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->max_folders = max_folders;
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return err(std::strerror(errno));
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return err(std::strerror(errno));
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

Status FsWatcher::watch_recursive(const std::filesystem::path& root) {
  // The root itself may be reached through a link; nothing below it is.
  fs::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return err(std::strerror(errno));
  {
    std::lock_guard lock(impl_->mutex);
    impl_->root = root;
    impl_->root_fd = std::move(root_fd);
  }
  std::string error;
  if (!impl_->add_tree("", &error)) return err(std::move(error));
  if (!impl_->task.valid()) {
    Impl* impl = impl_.get();
    impl_->task = tasks::spawn("fs-watcher", [impl](std::stop_token stop) { impl->run(stop); });
  }
  return {};
}

FsWatcherStats FsWatcher::stats() const {
  std::lock_guard lock(impl_->mutex);
  return FsWatcherStats{impl_->folders.size(), impl_->unwatched, impl_->bound_reported};
}

FsWatcher::~FsWatcher() {
  impl_->stopped.store(true);
  if (impl_->task.valid()) {
    impl_->task.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
    // The thread only reads and hands events on; it ends within one poll round.
    while (!impl_->task.wait_for(std::chrono::milliseconds(1000))) {
      VLOG_WARN(kWatchLogTarget, "[FileWatcher] waiting for the watcher thread to end");
    }
  }
}

}  // namespace varnex::desktop::watch
