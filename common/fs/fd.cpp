/*
 * Replaces an owned descriptor, closing the old one, and writes a whole buffer in as many calls as
 * that takes.
 */
#include "common/fs/fd.h"

#include <unistd.h>

#include <cerrno>

namespace varnex::fs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    // If 3 of 10 bytes were taken, the next call starts at the fourth with 7 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace varnex::fs
