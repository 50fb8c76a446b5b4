// Owning a file descriptor (a file, a folder handle, a socket, a pipe end) so that every way out closes it, and
// writing a whole buffer to a blocking one.
#pragma once

#include <cstddef>

namespace varnex::fs {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all `size` bytes to the blocking descriptor `fd`, going on after short writes and interruptions.
// 0, or the errno value of the write that failed (EIO for a write that took nothing).
int write_all(int fd, const char* data, std::size_t size);

}  // namespace varnex::fs
