/*
 * Claims the descriptor that the starting program named in an environment variable and writes the
 * exit code there as a decimal line. from_environment() removes the variable, so the process-wide
 * channel is taken once and kept in a static. The object owns the descriptor until it is destroyed
 * or moved from.
 */
#include "common/process/exit_code_channel.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/process/cli.h"

namespace varnex::process {

ExitCodeChannel ExitCodeChannel::from_environment() {
  const char* value = std::getenv(kExitCodeFdVariable);
  int fd = -1;
  if (value && *value) {
    std::string text(value);
    // At most four digits keep std::stoi from throwing; text such as "3x" leaves fd at -1, which
    // is refused below.
    bool digits = text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) fd = std::stoi(text);
  }
  ::unsetenv(kExitCodeFdVariable);
  // Only an open descriptor above the standard streams is taken.
  if (fd < 3 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return ExitCodeChannel();
  return ExitCodeChannel(fd);
}

ExitCodeChannel::ExitCodeChannel(ExitCodeChannel&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExitCodeChannel& ExitCodeChannel::operator=(ExitCodeChannel&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The -1 left in the other object keeps its destructor from closing the same descriptor again.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExitCodeChannel::~ExitCodeChannel() {
  if (fd_ >= 0) ::close(fd_);
}

int ExitCodeChannel::report(std::int32_t code) {
  if (fd_ >= 0) {
    const std::string line = std::to_string(code) + "\n";
    // A parent that has gone away must not end this program with SIGPIPE before it exits with its code.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A SIGPIPE raised by the write is still pending here. Taking it, without waiting if there is
    // none, keeps it from being delivered once the old mask is back.
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // 1603 is 0x643, so its low byte is 0x43, or 67.
  return static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu);
}

ExitCodeChannel& process_exit_code_channel() {
  static ExitCodeChannel channel = ExitCodeChannel::from_environment();
  return channel;
}

int exit_with_code(std::int32_t code) { return process_exit_code_channel().report(code); }

}  // namespace varnex::process
