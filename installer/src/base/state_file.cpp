/*
 * Reads a small file into a string, telling a missing file from an unreadable or oversized one;
 * the output holds text only when the result is Ok.
 */
#include "installer/src/base/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnex::installer {

StateFileRead read_state_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? StateFileRead::Missing : StateFileRead::Unreadable;
  char buf[8192];
  StateFileRead result = StateFileRead::Ok;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = StateFileRead::Unreadable;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so an oversized file is read at most one buffer past the limit;
    // exactly kMaxStateFileBytes still passes.
    if (out.size() > kMaxStateFileBytes) {
      result = StateFileRead::TooLarge;
      break;
    }
  }
  ::close(fd);
  if (result != StateFileRead::Ok) out.clear();
  return result;
}

}  // namespace varnex::installer
