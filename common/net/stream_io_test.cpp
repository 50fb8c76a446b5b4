#include "common/net/stream_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

namespace varnex::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
  UniqueFd a, b;
};
Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Fills the socket's send buffer, so that it is no longer writable.
void fill(int fd) {
  std::vector<std::uint8_t> chunk(65536);
  while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

// A wait that times out has lasted at least its limit: a caller that compares the clock with its own deadline
// after a time-out must find it passed. Limits that are not whole milliseconds away from the call (every one, as
// the clock moves on between the caller's reading and the wait's) were cut to the millisecond below.
TEST(StreamWaitTest, ATimeOutNeverComesBeforeTheLimit) {
  struct Case {
    const char* what;
    bool writable;
    bool with_stop;
  };
  const Case cases[] = {
      {"readable, no stop signal", false, false},
      {"readable, with a stop signal", false, true},
      {"writable, no stop signal", true, false},
      {"writable, with a stop signal", true, true},
  };
  for (const auto& c : cases) {
    auto pair = socket_pair();
    if (c.writable) fill(pair.a.get());
    auto stop = StopSignal::create();
    for (auto limit : {0ms, 1ms, 2ms, 5ms, 13ms, 40ms}) {
      for (int round = 0; round < 5; ++round) {
        const auto started = Clock::now();
        const auto outcome = c.writable ? wait_writable(pair.a.get(), c.with_stop ? stop.get() : nullptr, limit)
                                        : wait_readable(pair.a.get(), c.with_stop ? stop.get() : nullptr, limit);
        const auto took = Clock::now() - started;
        EXPECT_EQ(outcome, WaitOutcome::TimedOut) << c.what << ", " << limit.count() << " ms";
        EXPECT_GE(took, limit) << c.what << ", " << limit.count() << " ms: ended "
                               << std::chrono::duration_cast<std::chrono::microseconds>(limit - took).count()
                               << " µs early";
      }
    }
  }
}

// The byte readers pass the time-out on as "timed out", and only past the limit.
TEST(StreamWaitTest, AStalledPeerTimesOutAReadAfterTheLimit) {
  auto pair = socket_pair();
  std::uint8_t buf[4];
  for (int round = 0; round < 5; ++round) {
    const auto started = Clock::now();
    auto s = read_exact(pair.a.get(), buf, nullptr, 7ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "timed out");
    EXPECT_GE(Clock::now() - started, 7ms);
  }
}

// What ends a wait before its limit: the descriptor turns ready, or the stop signal fires (from another thread,
// and for every later wait too).
TEST(StreamWaitTest, ReadinessAndTheStopSignalEndAWaitEarly) {
  auto pair = socket_pair();
  auto stop = StopSignal::create();
  std::thread writer([&] {
    const std::uint8_t byte = 7;
    ASSERT_TRUE(write_all(pair.b.get(), {&byte, 1}, nullptr, 10s));
  });
  EXPECT_EQ(wait_readable(pair.a.get(), stop.get(), 60s), WaitOutcome::Ready);
  writer.join();
  std::uint8_t got = 0;
  ASSERT_TRUE(read_exact(pair.a.get(), {&got, 1}, stop.get(), 1s));
  EXPECT_EQ(got, 7);

  std::thread firer([&] { stop->fire(); });
  EXPECT_EQ(wait_readable(pair.a.get(), stop.get(), std::chrono::milliseconds(-1)), WaitOutcome::Stopped);
  firer.join();
  EXPECT_EQ(wait_readable(pair.a.get(), stop.get(), 60s), WaitOutcome::Stopped) << "a fired signal stays fired";
  auto s = read_exact(pair.a.get(), {&got, 1}, stop.get(), 60s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "stopped");
}

}  // namespace
}  // namespace varnex::net
