/*
 * Walks and removes folder trees through open folder handles, with one open listing per level on
 * an explicit stack instead of recursion. Each step down opens a single name relative to the
 * listing above it and refuses a link there, so renaming folders higher up does not redirect the
 * work. The walk hands entries to the caller before it enters them, while removal deletes a folder
 * only after its listing has run out. Both take an entry's type from the listing and ask the file
 * system only when the listing does not tell. Opening a longer path is left to the kernel, which
 * follows links only beneath the root.
 */
#include "common/fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace varnex::fs {
namespace {

// closedir also closes the descriptor under the stream, so a stream's handle must not be used or
// closed once the stream is gone.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

unsigned kind_from_dtype(unsigned char t) {
  switch (t) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    // Some file systems leave the type unknown in a listing; 0 tells the callers to ask
    // own_kind_at.
    default: return 0;
  }
}

// A listing opened from a folder handle: the stream owns its own open of the folder.
DirStream open_listing(int dir_fd, const char* name, int extra_flags) {
  // A fresh open, even of ".", has its own read position, so listing neither moves the caller's
  // handle nor closes it at the end.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // close() may overwrite errno, and callers report the reason from it. On success the stream
    // owns the descriptor, so it is closed here only on failure.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return DirStream(d);
}

// One folder being read. Device and inode together identify it, whatever path led to it.
struct Frame {
  DirStream dir;
  dev_t dev;
  ino_t ino;
};

}  // namespace

std::string join_rel(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  // An empty path would be refused by the kernel, while "." opens the folder itself.
  return out.empty() ? "." : out;
}

std::optional<std::vector<std::string>> names_at(int dir_fd) {
  DirStream listing = open_listing(dir_fd, ".", 0);
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

unsigned own_kind_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & S_IFMT);
}

ContainedResult<UniqueFd> open_beneath_fd(int root_fd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel checks every step of the path, links included, against root_fd. Links of the /proc
  // kind that jump straight to an open object are refused as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN means that a rename elsewhere kept the kernel from proving that a ".." stayed beneath
    // the root, so the lookup is tried again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // EXDEV is how the kernel reports a path that would leave the root.
    if (errno == EXDEV) return ContainedError{true, {}};
    return ContainedError{false, std::strerror(errno)};
  }
}

bool walk_beneath(int root_fd, const std::function<WalkStep(const WalkEntry&)>& visit,
                  const std::function<void(const WalkError&)>& failed, int max_depth) {
  std::vector<std::string> parts;
  std::vector<Frame> stack;
  {
    DirStream root = open_listing(root_fd, ".", 0);
    if (!root) {
      failed(WalkError{parts, std::strerror(errno)});
      // Still true: the walk was not stopped by a visit, and the failure has been reported.
      return true;
    }
    struct stat st {};
    ::fstat(::dirfd(root.get()), &st);
    stack.push_back(Frame{std::move(root), st.st_dev, st.st_ino});
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(top.dir.get());
    if (!e) {
      if (errno != 0) failed(WalkError{parts, std::strerror(errno)});
      stack.pop_back();
      // Drops the finished folder's name. The root has none, so nothing is dropped when the stack
      // runs empty.
      if (!parts.empty() && !stack.empty()) parts.pop_back();
      continue;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const int parent_fd = ::dirfd(top.dir.get());
    // Every way on to the next entry must take this name off again, except entering the folder,
    // which keeps it until the folder's listing ends.
    parts.emplace_back(e->d_name);
    unsigned kind = kind_from_dtype(e->d_type);
    if (kind == 0) {
      kind = own_kind_at(parent_fd, parts.back());
      if (kind == 0) {
        failed(WalkError{parts, std::strerror(errno)});
        parts.pop_back();
        continue;
      }
    }
    // With only the root on the stack this is 1. For a max_depth of 2, the folder a/b is reported
    // at depth 2 but not opened.
    const int depth = static_cast<int>(stack.size());
    // The entry refers to the walk's own `parts`, which change after the call, so a visitor that
    // wants to keep the names must copy them.
    WalkStep step = visit(WalkEntry{parts, depth, kind, parent_fd});
    if (step == WalkStep::Stop) return false;
    if (kind != S_IFDIR || step == WalkStep::SkipChildren) {
      parts.pop_back();
      continue;
    }
    if (depth >= max_depth) {
      failed(WalkError{parts, "nested more than " + std::to_string(max_depth) + " folders deep; not entered"});
      parts.pop_back();
      continue;
    }
    // No link is allowed at the name: a folder swapped for a link since it was listed is not entered.
    DirStream child = open_listing(parent_fd, parts.back().c_str(), O_NOFOLLOW);
    if (!child) {
      failed(WalkError{parts, std::strerror(errno)});
      parts.pop_back();
      continue;
    }
    struct stat st {};
    ::fstat(::dirfd(child.get()), &st);
    bool loop = false;
    // Only the folders now open, the ancestors, are compared, so meeting one folder twice in
    // separate branches is not taken for a loop.
    for (const auto& f : stack) loop = loop || (f.dev == st.st_dev && f.ino == st.st_ino);
    if (loop) {
      failed(WalkError{parts, "folder contains itself; not entered again"});
      parts.pop_back();
      continue;
    }
    // May move the frames in memory, so `top` must not be used after this.
    stack.push_back(Frame{std::move(child), st.st_dev, st.st_ino});  // `parts` keeps the folder's name
  }
  return true;
}

Status remove_tree_at(int dir_fd, const std::string& name) {
  struct Level {
    DirStream dir;
    std::string name;  // this folder's name in the level below (the parent)
    int rounds = 0;    // listings of this folder so far
  };
  if (own_kind_at(dir_fd, name) != S_IFDIR) {
    // A missing name ends up here too and is an error, whereas entries that vanish further down
    // are passed over.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return err(std::strerror(errno));
    return {};
  }
  std::vector<Level> stack;
  DirStream first = open_listing(dir_fd, name.c_str(), O_NOFOLLOW);
  if (!first) return err(std::strerror(errno));
  stack.push_back(Level{std::move(first), name});
  while (!stack.empty()) {
    Level& top = stack.back();
    const int fd = ::dirfd(top.dir.get());
    errno = 0;
    dirent* e = ::readdir(top.dir.get());
    if (!e) {
      if (errno != 0) return err(std::strerror(errno));
      // The name and the count are taken out first, because pop_back destroys the level they live
      // in.
      std::string done = std::move(top.name);
      const int rounds = top.rounds;
      stack.pop_back();
      const int parent = stack.empty() ? dir_fd : ::dirfd(stack.back().dir.get());
      if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      // Something was added while the folder was read: list it again, a few times at most.
      if (errno != ENOTEMPTY || rounds >= 3) return err(std::strerror(errno));
      DirStream again = open_listing(parent, done.c_str(), O_NOFOLLOW);
      if (!again) return err(std::strerror(errno));
      stack.push_back(Level{std::move(again), std::move(done), rounds + 1});
      continue;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned kind = kind_from_dtype(e->d_type);
    // An entry that has vanished still gives 0 and goes on to the unlink below, where ENOENT is
    // ignored.
    if (kind == 0) kind = own_kind_at(fd, e->d_name);
    if (kind != S_IFDIR) {
      if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) return err(std::strerror(errno));
      continue;
    }
    DirStream child = open_listing(fd, e->d_name, O_NOFOLLOW);
    if (!child) {
      if (errno == ENOENT) continue;
      if (errno == ENOTDIR || errno == ELOOP) {  // replaced by a file or a link meanwhile: remove that
        if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) return err(std::strerror(errno));
        continue;
      }
      return err(std::strerror(errno));
    }
    stack.push_back(Level{std::move(child), e->d_name});
  }
  return {};
}

}  // namespace varnex::fs
