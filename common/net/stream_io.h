// Blocking byte streams on file descriptors (sockets, Unix sockets) with the two ways out that long-lived
// connections need: a shared stop signal that wakes every waiter, and a time limit on a stalled peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace varnex::net {

// Owns one file descriptor and closes it when dropped.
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
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A cancellation signal shared by many waiters: fired once (later fires do nothing), it wakes every wait below
// that watches it, on any thread.
class StopSignal {
 public:
  static std::shared_ptr<StopSignal> create();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void fire();
  bool fired() const;
  int fd() const { return fd_; }  // readable once fired

 private:
  explicit StopSignal(int fd) : fd_(fd) {}
  int fd_;
};

enum class WaitOutcome { Ready, TimedOut, Stopped, Failed };

// Waits until `fd` is readable (or writable), the signal fires (when given) or the time passes. A negative time
// waits without limit.
WaitOutcome wait_readable(int fd, const StopSignal* stop, std::chrono::milliseconds limit);
WaitOutcome wait_writable(int fd, const StopSignal* stop, std::chrono::milliseconds limit);

// Reads exactly out.size() bytes. `limit` bounds every wait for more bytes (a peer that stalls mid-way);
// a negative limit waits without one. Errors: "end of stream", "timed out", "stopped" or the system's text.
Status read_exact(int fd, std::span<std::uint8_t> out, const StopSignal* stop, std::chrono::milliseconds limit);

// Writes all bytes; same waits and errors as read_exact.
Status write_all(int fd, std::span<const std::uint8_t> data, const StopSignal* stop, std::chrono::milliseconds limit);

// The text of errno value `e`.
std::string errno_text(int e);

}  // namespace varnex::net
