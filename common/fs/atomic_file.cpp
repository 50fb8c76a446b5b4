/*
 * Replaces, reads, sets aside and removes files by path. write_file_atomic fills a sibling with a
 * random name and moves it over the target only once its content is flushed, so whoever opens the
 * path finds one complete version. remove_stale_temporaries recognises leftovers purely by the
 * name shape that unique_suffix gives, so the two must change together.
 */
#include "common/fs/atomic_file.h"

#include "common/net/stream_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace varnex::fs {
namespace {

std::string unique_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned long>(::getpid())};
  char buf[32];
  // Zero-padded, so 0x2a becomes 000000000000002a; a varying width would escape the 16-digit match
  // in remove_stale_temporaries.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

std::string write_file_atomic(const std::filesystem::path& path, std::string_view content, AtomicWriteOptions options) {
  std::error_code ec;
  auto parent = path.parent_path();
  if (options.create_parents && !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec.message();
  }
  auto tmp = path;
  tmp += ".tmp-" + unique_suffix();
  // O_EXCL turns a name clash into an EEXIST error instead of writing into another writer's file,
  // and passing 0600 here leaves no moment when other users could open a secret.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.secret ? 0600 : 0644);
  if (fd < 0) return net::errno_text(errno);
  if (options.secret) ::fchmod(fd, 0600);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return net::errno_text(err);
    }
    // A write may take only part: 4 of 10 bytes leaves 6 to send from p + 4.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return net::errno_text(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return net::errno_text(err);
  }
  // Make the rename itself durable.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so a folder that cannot be opened or flushed is not
  // reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
  std::size_t removed = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For f.json the prefix has 11 characters, so only names of exactly 27 go on to the digit
    // check.
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    std::error_code rm;
    if (std::filesystem::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

Result<std::string> set_aside(const std::filesystem::path& path) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = ".corrupt-" + std::to_string(seconds);
  for (int n = 1; n <= 100; ++n) {
    const std::string suffix = n == 1 ? base : base + "-" + std::to_string(n);
    auto target = path;
    target += suffix;
    // Never over an earlier copy: it holds what an earlier start set aside.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return suffix;
    if (errno == EEXIST) continue;
    // EINVAL alone falls through to the plain rename below; other errors, such as ENOENT for a
    // missing path, end the search.
    if (errno != EINVAL) return err(net::errno_text(errno));
    // A file system without the no-replace form.
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) == 0) return suffix;
    return err(net::errno_text(errno));
  }
  return err(net::errno_text(EEXIST));
}

bool read_file(const std::filesystem::path& path, std::string& out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = net::errno_text(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked: an empty file sets failbit on ss, yet counts as read and
  // gives empty text.
  if (in.bad()) {
    if (error) *error = net::errno_text(errno);
    return false;
  }
  out = ss.str();
  return true;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace varnex::fs
