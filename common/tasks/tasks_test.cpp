/*
 * Runs the thread helpers on real threads and checks what their callers rely on: a pool that grows
 * while its workers are busy yet keeps its bound, waits that can be ended from outside, and
 * replies and flags with a single winner. The pool tests block their jobs on purpose, so the
 * worker count can be read while the jobs still hold their threads. The sleep and queue tests hand
 * the task's answer back through a OneShot, whose 30 s limit turns a hang into a failure.
 */
#include "common/tasks/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace varnex::tasks {
namespace {

using namespace std::chrono_literals;

TEST(Pool, LongJobsNeverStarveLaterOnes) {
  // Every job waits for all the others to have started: only a pool that grows past its minimum finishes.
  Pool pool(1);
  // With a minimum of one worker, five more have to be added. The default bound applies here, so
  // bounded_pool_workers() must be at least 6 or the latch never opens.
  constexpr int kJobs = 6;
  std::latch all_started(kJobs);
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      all_started.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_GE(pool.workers(), static_cast<std::size_t>(kJobs));
}

TEST(Pool, ThreadsStayWithinTheBoundAndTheRestWaitTheirTurn) {
  Pool pool(1, std::chrono::seconds(30), 3);
  constexpr int kJobs = 12;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> finished{0};
  std::vector<int> order;
  std::vector<std::chrono::steady_clock::duration> waited(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&, i] {
      waited[i] = current_job_queued_for();
      std::unique_lock lock(m);
      order.push_back(i);
      // Waiting releases m, so the other workers can add their entries and the test can poll the
      // size of order.
      cv.wait(lock, [&] { return open; });
      ++finished;
    });
  }
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(m);
      if (order.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);  // time for a fourth to start, were the bound not kept
  EXPECT_EQ(pool.workers(), 3u);
  EXPECT_EQ(pool.queued(), static_cast<std::size_t>(kJobs - 3));
  {
    // The flag changes under m so that a job between its check and its sleep cannot miss the
    // notification.
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3000 && finished.load() < kJobs; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(finished.load(), kJobs);
  EXPECT_LE(pool.workers(), 3u);
  // Every job ran once; the late ones knew how long they had waited for a worker.
  std::sort(order.begin(), order.end());
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
  // The last job was posted before the 200 ms pause and could not start until the gate opened; 150
  // ms leaves some slack.
  EXPECT_GE(waited[kJobs - 1], 150ms);
  EXPECT_EQ(current_job_queued_for(), std::chrono::steady_clock::duration::zero()) << "outside any job";
}

TEST(Sleep, StopRequestEndsTheSleepEarly) {
  std::stop_source stop;
  OneShot<bool> result;
  auto task = spawn("sleeper", [&](std::stop_token token) { result.set(sleep_for(token, 1h)); });
  stop.request_stop();
  // The request stays set in the token, so it works even when it comes before the sleep begins.
  task.request_stop();
  auto slept_full = result.wait_for(30s);
  ASSERT_TRUE(slept_full.has_value());
  EXPECT_FALSE(*slept_full);
  EXPECT_TRUE(task.wait_for(30s));
  EXPECT_TRUE(sleep_for(std::stop_token{}, 1ms));
}

TEST(FlagGuard, OneHolderAtATimeAndReleasedOnDrop) {
  std::atomic<bool> running{false};
  {
    auto first = FlagGuard::try_acquire(running);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(FlagGuard::try_acquire(running).has_value());
    auto moved = std::move(*first);
    first.reset();  // the moved-from guard must not clear the flag
    EXPECT_TRUE(running.load());
  }
  EXPECT_FALSE(running.load());
  EXPECT_TRUE(FlagGuard::try_acquire(running).has_value());
}

TEST(OneShot, FirstAnswerWins) {
  OneShot<int> reply;
  EXPECT_FALSE(reply.wait_for(1ms).has_value());
  EXPECT_TRUE(reply.set(1));
  EXPECT_FALSE(reply.set(2));
  EXPECT_EQ(reply.wait(), 1);
}

TEST(Queue, CloseWakesWaitersAndBoundRefusesOverflow) {
  Queue<int> q(2);
  EXPECT_TRUE(q.push(1));
  EXPECT_TRUE(q.push(2));
  EXPECT_FALSE(q.push(3));
  std::stop_source stop;
  EXPECT_EQ(q.pop(stop.get_token()), 1);
  EXPECT_EQ(q.pop(stop.get_token()), 2);
  OneShot<bool> got;
  auto waiter = spawn("waiter", [&](std::stop_token t) { got.set(q.pop(t).has_value()); });
  // An empty closed queue gives nullopt whether the waiter is already blocked or has yet to call
  // pop.
  q.close();
  auto r = got.wait_for(30s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace varnex::tasks
