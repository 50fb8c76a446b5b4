// Threads for long-lived and asynchronous work: named detached tasks that stop on request, a growing pool for
// asynchronous commands (a long command never starves the others), interruptible sleeps, one-shot replies,
// queues, and the "at most one at a time" flag guard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace varnex::tasks {

// A named task on its own thread. Dropping the handle does not stop the task; call request_stop() for that.
class TaskHandle {
 public:
  TaskHandle() = default;
  const std::string& name() const { return state_->name; }
  void request_stop() { if (state_) state_->stop.request_stop(); }
  bool finished() const { return !state_ || state_->done.load(); }
  // Waits until the task ended or the deadline passed; true when it ended.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(std::string, std::function<void(std::stop_token)>);
  struct State {
    std::string name;
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable cv;
  };
  std::shared_ptr<State> state_;
};

// Starts `body` on a new detached thread named `name` (the first 15 bytes become the OS thread name).
TaskHandle spawn(std::string name, std::function<void(std::stop_token)> body);

// Sleeps for `duration` unless a stop is requested first; true when the full time passed.
bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration);

// The most worker threads a command pool runs at once: a small multiple of the processor's cores.
std::size_t bounded_pool_workers();

// Runs posted jobs on worker threads. A new worker is added while every worker is busy, up to `max_workers`
// (0: no bound); jobs beyond that wait in the queue, in order. Idle workers beyond the minimum leave after a
// while. A job must not wait for another job of its own pool: once the pool is full that one never starts.
class Pool {
 public:
  explicit Pool(std::size_t min_workers = 2, std::chrono::seconds idle_exit = std::chrono::seconds(30),
                std::size_t max_workers = bounded_pool_workers());
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  void post(std::function<void()> job);
  std::size_t workers() const;
  std::size_t queued() const;

 private:
  struct Job {
    std::function<void()> run;
    std::chrono::steady_clock::time_point posted;
  };
  void worker_loop();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable exit_cv_;
  std::deque<Job> jobs_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t min_workers_;
  std::size_t max_workers_;
  std::chrono::seconds idle_exit_;
  bool stopping_ = false;
};

// How long the pool job running on this thread waited in its queue before it started; zero outside a job. A
// job with a time limit of its own counts the wait against it.
std::chrono::steady_clock::duration current_job_queued_for();

// The process-wide pool for asynchronous commands and blocking work, bounded (bounded_pool_workers()).
Pool& shared_pool();
// Calls that wait on a remote server (a typed address's probe, for instance): a bounded pool of their own, so a
// flood of them neither holds the command pool's threads nor opens more than its bound of connections.
Pool& network_pool();
// Helpers that only read or wait for a program that a job started (its output streams, its exit): they never
// wait for another job, and their number follows the programs running, so this pool needs no bound of its own
// and a full command pool never holds them back.
Pool& helper_pool();

// A value delivered once by one thread and awaited by another.
template <typename T>
class OneShot {
 public:
  OneShot() : s_(std::make_shared<S>()) {}
  // First call wins; later calls are ignored and return false.
  bool set(T value) const {
    std::lock_guard lock(s_->m);
    if (s_->value) return false;
    s_->value.emplace(std::move(value));
    s_->cv.notify_all();
    return true;
  }
  std::optional<T> wait_for(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(s_->m);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->value.has_value(); })) return std::nullopt;
    return s_->value;
  }
  T wait() const {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->value.has_value(); });
    return *s_->value;
  }
  bool ready() const {
    std::lock_guard lock(s_->m);
    return s_->value.has_value();
  }

 private:
  struct S {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<S> s_;
};

// A bounded or unbounded queue; pop waits with a stop token or a time-out. close() wakes every waiter.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity = 0) : capacity_(capacity) {}
  // False when the queue is closed or full (a bounded queue never blocks its producer).
  bool push(T value) {
    std::lock_guard lock(m_);
    if (closed_ || (capacity_ && items_.size() >= capacity_)) return false;
    items_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }
  std::optional<T> pop(std::stop_token stop, std::chrono::steady_clock::duration timeout = std::chrono::hours(24 * 365)) {
    std::unique_lock lock(m_);
    std::condition_variable_any& cv = cv_;
    bool ok = cv.wait_for(lock, stop, timeout, [&] { return !items_.empty() || closed_; });
    if (!ok || items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }
  // True once close() was called (items may still wait to be popped).
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Holds a process-wide "running" flag for one task; the flag clears when the guard is dropped.
class FlagGuard {
 public:
  static std::optional<FlagGuard> try_acquire(std::atomic<bool>& flag);
  FlagGuard(FlagGuard&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  FlagGuard& operator=(FlagGuard&&) = delete;
  FlagGuard(const FlagGuard&) = delete;
  ~FlagGuard() {
    if (flag_) flag_->store(false);
  }

 private:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

// The seconds (with their fraction) from `start` to now on the steady clock.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace varnex::tasks
