#include "common/tasks/tasks.h"

#include <pthread.h>

namespace varnex::tasks {

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done.load(); });
}

TaskHandle spawn(std::string name, std::function<void(std::stop_token)> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  handle.state_->name = std::move(name);
  auto state = handle.state_;
  std::thread([state, body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    body(state->stop.get_token());
    {
      std::lock_guard lock(state->mutex);
      state->done.store(true);
    }
    state->cv.notify_all();
  }).detach();
  return handle;
}

bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

namespace {
thread_local std::chrono::steady_clock::duration job_queued_for{};
}  // namespace

std::size_t bounded_pool_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return 4 * static_cast<std::size_t>(cores ? cores : 2);
}

std::chrono::steady_clock::duration current_job_queued_for() { return job_queued_for; }

Pool::Pool(std::size_t min_workers, std::chrono::seconds idle_exit, std::size_t max_workers)
    : min_workers_(min_workers), max_workers_(max_workers), idle_exit_(idle_exit) {}

Pool::~Pool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  exit_cv_.wait(lock, [&] { return workers_ == 0; });
}

void Pool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Job{std::move(job), std::chrono::steady_clock::now()});
  if (idle_ < jobs_.size() && (max_workers_ == 0 || workers_ < max_workers_)) {
    ++workers_;
    try {
      std::thread([this] { worker_loop(); }).detach();
    } catch (...) {
      // No thread to be had: the job waits for a worker that exists (there is at least one unless none could
      // ever start).
      --workers_;
      if (workers_ == 0) {
        jobs_.pop_back();
        throw;
      }
    }
  } else {
    cv_.notify_one();
  }
}

std::size_t Pool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t Pool::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void Pool::worker_loop() {
  pthread_setname_np(pthread_self(), "varnex-pool");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job_queued_for = std::chrono::steady_clock::now() - job.posted;
      job.run();
      job_queued_for = {};
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke && workers_ > min_workers_) break;
  }
  --workers_;
  exit_cv_.notify_all();
}

// The pools live for the whole process: detached jobs may run during exit.
Pool& shared_pool() {
  static Pool* pool = new Pool(4);
  return *pool;
}

Pool& network_pool() {
  static Pool* pool = new Pool(0, std::chrono::seconds(30), bounded_pool_workers() / 2);
  return *pool;
}

Pool& helper_pool() {
  static Pool* pool = new Pool(2, std::chrono::seconds(30), 0);
  return *pool;
}

std::optional<FlagGuard> FlagGuard::try_acquire(std::atomic<bool>& flag) {
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
  return FlagGuard(flag);
}

}  // namespace varnex::tasks
