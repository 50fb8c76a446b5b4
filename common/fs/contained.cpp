#include "common/fs/contained.h"

#include "common/fs/checked_copy.h"
#include "common/net/stream_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varnex::fs {
namespace {

ContainedError system_error(int err) { return ContainedError{false, net::errno_text(err)}; }
ContainedError escape() { return ContainedError{true, {}}; }

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// openat2 beneath `root`: EXDEV (or ELOOP for the kernel's own magic links) means the path tried to leave it.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    return -1;
  }
}

bool is_escape(int err) { return err == EXDEV; }

std::string random_suffix() {
  std::array<unsigned char, 8> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // Uniqueness alone matters here; O_EXCL catches a clash.
    auto t = static_cast<unsigned long long>(::getpid()) ^ static_cast<unsigned long long>(::time(nullptr));
    std::memcpy(bytes.data(), &t, sizeof t);
  }
  char buf[17];
  for (std::size_t i = 0; i < bytes.size(); ++i) std::snprintf(buf + 2 * i, 3, "%02x", bytes[i]);
  return buf;
}

// The temporary-file-and-rename dance; `make` writes the new temporary file (with the mode given, none for the
// default) and answers what stopped it.
template <typename Make>
std::string replace_atomically(int dir_fd, const std::string& name, Make make) {
  struct stat old {};
  const bool replacing = ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  // Hidden and short enough for any name: the temporary name never exceeds the file system's limit.
  const std::string tmp = "." + name.substr(0, 180) + "." + random_suffix() + ".tmp";
  NewFileRules rules;
  if (replacing) rules.mode = old.st_mode & 07777;
  if (auto made = make(tmp, rules); !made) return net::errno_text(made.error().code);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return net::errno_text(err);
  }
  ::fsync(dir_fd);  // makes the rename durable; a handle opened for paths only cannot, and need not fail the write
  return {};
}

}  // namespace

std::string write_file_atomic_at(int dir_fd, const std::string& name, std::string_view content) {
  return replace_atomically(dir_fd, name, [&](const std::string& tmp, const NewFileRules& rules) {
    return write_new_file(dir_fd, tmp, rules, [&](int fd) -> std::optional<FileError> {
      if (int e = write_all(fd, content.data(), content.size()); e != 0) return FileError{FileStep::Write, e};
      return std::nullopt;
    });
  });
}

std::string copy_file_atomic_at(int dir_fd, const std::string& name, int source_fd) {
  return replace_atomically(dir_fd, name, [&](const std::string& tmp, const NewFileRules& rules) {
    return copy_to_new_file(source_fd, dir_fd, tmp, rules);
  });
}

std::vector<std::string> path_names(std::string_view relative_path) {
  std::vector<std::string> out;
  std::string current;
  for (char c : relative_path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

ContainedResult<UniqueFd> ContainedFolder::open(const std::vector<std::string>& parts, int flags) const {
  const std::string rel = joined(parts, parts.size());
  int fd = open_beneath(fd_->get(), rel, flags);
  if (fd >= 0) return UniqueFd(fd);
  if (!is_escape(errno)) return system_error(errno);
  // Refused by the kernel: an absolute link (a junction's usual form) or a link that leads out. Where it leads
  // is resolved without opening it for anything but its path, and only a place inside the folder is accepted.
  UniqueFd where(::openat(fd_->get(), rel.c_str(), O_PATH | O_CLOEXEC));
  if (!where.valid()) return system_error(errno);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", where.get());
  std::error_code ec;
  const auto real = std::filesystem::read_symlink(link, ec);
  if (ec) return system_error(EIO);
  const auto inside = real.lexically_relative(real_);
  if (inside.empty() || *inside.begin() == "..") return escape();
  if ((flags & O_PATH) != 0) return where;
  // Opened again from the very object that was checked, so a link changed meanwhile cannot redirect it.
  int reopened = ::open(link, (flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (reopened < 0) return system_error(errno);
  return UniqueFd(reopened);
}

ContainedResult<bool> ContainedFolder::copy_file_from(int source_fd, const std::vector<std::string>& parts) const {
  if (parts.empty()) return system_error(EISDIR);
  std::vector<std::string> parent(parts.begin(), parts.end() - 1);
  auto dir = make_folders(parent);
  if (!dir.ok()) {
    auto e = dir.error();
    e.in_parents = true;
    return e;
  }
  auto error = copy_file_atomic_at(dir->get(), parts.back(), source_fd);
  if (!error.empty()) return ContainedError{false, error};
  return true;
}

Result<ContainedFolder> ContainedFolder::open(const std::filesystem::path& host_folder) {
  int fd = ::open(host_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(net::errno_text(errno));
  UniqueFd owned(fd);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  auto real = std::filesystem::read_symlink(link, ec);
  if (ec) real = std::filesystem::weakly_canonical(host_folder, ec);
  if (ec) return err(ec.message());
  return ContainedFolder(std::move(owned), std::move(real));
}

ContainedResult<UniqueFd> ContainedFolder::make_folders(const std::vector<std::string>& parts) const {
  const int root = fd_->get();
  UniqueFd current(open_beneath(root, ".", O_RDONLY | O_DIRECTORY));
  if (!current.valid()) return system_error(errno);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string rel = joined(parts, i + 1);
    // A few rounds: another writer may create or remove the same folder meanwhile.
    for (int round = 0;; ++round) {
      int fd = open_beneath(root, rel, O_RDONLY | O_DIRECTORY);
      if (fd >= 0) {
        current = UniqueFd(fd);
        break;
      }
      const int err = errno;
      if (is_escape(err)) return escape();
      if (err != ENOENT || round >= 3) return system_error(err);
      // mkdirat never follows a link at the last name, so the new folder lies in `current`, which is inside.
      if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno);
    }
  }
  return current;
}

ContainedResult<std::vector<std::string>> ContainedFolder::resolve(const std::vector<std::string>& parts) const {
  int fd = open_beneath(fd_->get(), joined(parts, parts.size()), O_PATH);
  if (fd < 0) {
    if (is_escape(errno)) return escape();
    return system_error(errno);
  }
  UniqueFd owned(fd);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  auto real = std::filesystem::read_symlink(link, ec);
  if (ec) return ContainedError{false, ec.message()};
  auto rel = real.lexically_relative(real_);
  std::vector<std::string> out;
  for (const auto& piece : rel) {
    const std::string s = piece.string();
    if (s == "..") return escape();  // cannot come from a beneath resolution; refuse rather than trust it
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

ContainedResult<unsigned> ContainedFolder::kind_of(const std::vector<std::string>& parts) const {
  int fd = open_beneath(fd_->get(), joined(parts, parts.size()), O_PATH);
  if (fd < 0) {
    if (is_escape(errno)) return escape();
    if (errno == ENOENT) return 0u;
    return system_error(errno);
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  return static_cast<unsigned>(st.st_mode & S_IFMT);
}

ContainedResult<bool> ContainedFolder::write_file(const std::vector<std::string>& parts, std::string_view content) const {
  if (parts.empty()) return system_error(EISDIR);
  std::vector<std::string> target = parts;
  // A link at the last name is written through while it stays inside; a link replaced by another between two
  // rounds is looked at again, a bounded number of times.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> parent(target.begin(), target.end() - 1);
    auto dir = make_folders(parent);
    if (!dir.ok()) {
      auto e = dir.error();
      e.in_parents = true;
      return e;
    }
    struct stat st {};
    if (::fstatat(dir->get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      auto resolved = resolve(target);
      if (!resolved.ok()) {
        if (resolved.error().escapes) return escape();
        if (resolved.error().text != net::errno_text(ENOENT)) return resolved.error();
        // A dangling link: where it would lead is not known to be inside, so it is not written through.
        return escape();
      }
      if (resolved->empty()) return system_error(EISDIR);
      target = std::move(resolved).value();
      continue;
    }
    // Whatever stands at the last name now is replaced by the rename, never followed.
    auto error = write_file_atomic_at(dir->get(), target.back(), content);
    if (!error.empty()) return ContainedError{false, error};
    return true;
  }
  return system_error(ELOOP);
}

ContainedResult<bool> ContainedFolder::create_folder(const std::vector<std::string>& parts) const {
  if (parts.empty()) return false;
  std::vector<std::string> parent(parts.begin(), parts.end() - 1);
  auto dir = make_folders(parent);
  if (!dir.ok()) return dir.error();
  if (::mkdirat(dir->get(), parts.back().c_str(), 0777) == 0) return true;
  const int err = errno;
  if (err != EEXIST) return system_error(err);
  auto kind = kind_of(parts);
  if (!kind.ok()) return kind.error();
  if (*kind == S_IFDIR) return false;
  return system_error(err);
}

}  // namespace varnex::fs
