#include "desktop/src/watch/fs_watcher.h"

#include "common/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace varnex::desktop::watch {
namespace {

constexpr const char* T = "varnex_desktop_lib::watch";

// Changes only: reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) are left out, or the web interface's own refresh
// of the file view would be announced as a change and start the next refresh, without end.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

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
  std::atomic<bool> stopped{false};
  tasks::TaskHandle task;

  mutable std::mutex mutex;  // guards everything below
  std::filesystem::path root;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder path
  std::size_t unwatched = 0;
  bool limit_reported = false;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Watches `top` and the folders below it. Returns false only when `top` itself could not be watched, with
  // the system's error in `error`.
  bool add_tree(const std::string& top, std::string* error) {
    std::vector<std::string> pending{top};
    bool top_ok = true;
    std::size_t refused_here = 0;
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kMask);
      if (wd < 0) {
        const int e = errno;
        if (dir == top) {
          top_ok = false;
          if (error) *error = std::strerror(e);
        }
        std::lock_guard lock(mutex);
        ++unwatched;
        ++refused_here;
        if (e == ENOSPC && !limit_reported) {
          limit_reported = true;
          VLOG_WARN(T,
                    "[FileWatcher] The system's limit of inotify watches is reached (fs.inotify.max_user_watches = "
                    "{}): {} and folders met after it are not watched for changes; the {} folders already watched "
                    "stay watched. Raise fs.inotify.max_user_watches to watch the whole project.",
                    max_user_watches(), dir, folders.size());
        }
        continue;  // its subfolders would be refused alike
      }
      {
        std::lock_guard lock(mutex);
        folders[wd] = dir;
      }
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;  // vanished or unreadable: its watch reports what happens to it
      while (dirent* entry = ::readdir(d)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(dir + "/" + name);
      }
      ::closedir(d);
    }
    if (refused_here > 0) {
      VLOG_WARN(T, "[FileWatcher] {} folder(s) under {} are not watched", refused_here, top);
    }
    return top_ok;
  }

  void forget_tree(const std::string& top) {
    std::lock_guard lock(mutex);
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second == top || under(it->second, top)) {
        ::inotify_rm_watch(inotify_fd, it->first);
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
      std::string top;
      {
        std::lock_guard lock(mutex);
        top = root.string();
      }
      add_tree(top, nullptr);
      return;
    }
    std::string folder;
    {
      std::lock_guard lock(mutex);
      auto it = folders.find(ev.wd);
      if (it == folders.end()) return;
      folder = it->second;
      if (ev.mask & IN_IGNORED) {
        folders.erase(it);
        return;
      }
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    std::string path = ev.len > 0 ? folder + "/" + ev.name : folder;
    if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path, nullptr);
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
        VLOG_ERROR(T, "[FileWatcher] poll failed: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      for (;;) {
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

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Callback callback) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return err(std::strerror(errno));
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return err(std::strerror(errno));
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

Status FsWatcher::watch_recursive(const std::filesystem::path& root) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->root = root;
  }
  std::string error;
  if (!impl_->add_tree(root.string(), &error)) return err(std::move(error));
  if (!impl_->task.valid()) {
    Impl* impl = impl_.get();
    impl_->task = tasks::spawn("fs-watcher", [impl](std::stop_token stop) { impl->run(stop); });
  }
  return {};
}

FsWatcherStats FsWatcher::stats() const {
  std::lock_guard lock(impl_->mutex);
  return FsWatcherStats{impl_->folders.size(), impl_->unwatched};
}

FsWatcher::~FsWatcher() {
  impl_->stopped.store(true);
  if (impl_->task.valid()) {
    impl_->task.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
    // The thread only reads and hands events on; it ends within one poll round.
    while (!impl_->task.wait_for(std::chrono::milliseconds(1000))) {
      VLOG_WARN(T, "[FileWatcher] waiting for the watcher thread to end");
    }
  }
}

}  // namespace varnex::desktop::watch
