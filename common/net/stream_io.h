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

#include "common/fs/fd.h"
#include "common/result.h"

namespace varnex::net {

// Sockets are owned the way files are.
using fs::UniqueFd;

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
