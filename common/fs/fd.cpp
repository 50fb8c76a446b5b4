#include "common/fs/fd.h"

#include <unistd.h>

namespace varnex::fs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace varnex::fs
