#include "common/net/stream_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace varnex::net {

std::shared_ptr<StopSignal> StopSignal::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::shared_ptr<StopSignal>(new StopSignal(fd));
}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::fire() {
  // The counter only ever grows, so the descriptor stays readable for every later waiter.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

bool StopSignal::fired() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

WaitOutcome wait_for(int fd, short events, const StopSignal* stop, std::chrono::milliseconds limit) {
  pollfd fds[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int timeout = -1;
    if (limit.count() >= 0) {
      // Rounded up: poll counts whole milliseconds, and a wait cut to the millisecond below would end before
      // its deadline and read as a time-out too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    int n = ::poll(fds, stop ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    if (stop && (fds[1].revents & POLLIN)) return WaitOutcome::Stopped;
    if (n > 0 && fds[0].revents) return WaitOutcome::Ready;
    // Nothing ready: a time-out only once the deadline has truly passed (poll may wake a little early).
    if (limit.count() >= 0 && std::chrono::steady_clock::now() >= deadline) return WaitOutcome::TimedOut;
  }
}

Status outcome_error(WaitOutcome w) {
  switch (w) {
    case WaitOutcome::TimedOut: return err("timed out");
    case WaitOutcome::Stopped: return err("stopped");
    case WaitOutcome::Failed: return err(errno_text(errno));
    case WaitOutcome::Ready: break;
  }
  return {};
}

}  // namespace

WaitOutcome wait_readable(int fd, const StopSignal* stop, std::chrono::milliseconds limit) {
  return wait_for(fd, POLLIN, stop, limit);
}

WaitOutcome wait_writable(int fd, const StopSignal* stop, std::chrono::milliseconds limit) {
  return wait_for(fd, POLLOUT, stop, limit);
}

Status read_exact(int fd, std::span<std::uint8_t> out, const StopSignal* stop, std::chrono::milliseconds limit) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto w = wait_readable(fd, stop, limit);
    if (w != WaitOutcome::Ready) return outcome_error(w);
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, out.data() + got, out.size() - got);
    if (n == 0) return err("end of stream");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err(errno_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, std::span<const std::uint8_t> data, const StopSignal* stop, std::chrono::milliseconds limit) {
  std::size_t put = 0;
  while (put < data.size()) {
    auto w = wait_writable(fd, stop, limit);
    if (w != WaitOutcome::Ready) return outcome_error(w);
    ssize_t n = ::send(fd, data.data() + put, data.size() - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + put, data.size() - put);
    if (n == 0) return err("the peer accepts no bytes");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err(errno_text(errno));
    }
    put += static_cast<std::size_t>(n);
  }
  return {};
}

std::string errno_text(int e) {
  char buf[256];
  return std::string(::strerror_r(e, buf, sizeof buf));
}

}  // namespace varnex::net
