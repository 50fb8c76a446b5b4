// The OTLP/HTTP exporter shared by the three signals (protobuf bodies POSTed to one URL, no compression) and the
// batching processor that feeds it from its own named thread, so that whoever records never waits on the
// network.
#pragma once

#include "common/result.h"
#include "common/tasks/tasks.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::telemetry {

// The present as OTLP records times: nanoseconds since the Unix epoch (0 for a clock set before it).
std::uint64_t now_unix_nano();

// Posts encoded export requests to one signal's URL. Failures are dropped: export is best effort and nothing
// in the program depends on it.
class OtlpHttpExporter {
 public:
  // Fails when the URL is not an absolute http:// or https:// URL with a host.
  static Result<OtlpHttpExporter> build(std::string url);

  // True when the collector answered 2xx. The request ends at `timeout` or when `stop` is requested.
  bool send(std::string body, std::stop_token stop, std::chrono::milliseconds timeout) const;
  const std::string& url() const { return url_; }

  // The OTLP exporters' default request limit.
  static constexpr std::chrono::milliseconds kRequestTimeout{10000};

 private:
  explicit OtlpHttpExporter(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds scheduled_delay{1000};
  std::chrono::milliseconds export_timeout{30000};
};

// The longest schedule delay or export time-out the environment can set; a larger figure means this.
inline constexpr std::chrono::milliseconds kMaxBatchDuration{std::chrono::hours(1)};

// The defaults adjusted by the standard variables `<prefix>_MAX_QUEUE_SIZE`, `<prefix>_MAX_EXPORT_BATCH_SIZE`,
// `<prefix>_SCHEDULE_DELAY` and `<prefix>_EXPORT_TIMEOUT` (milliseconds), with the prefix OTEL_BLRP for logs and
// OTEL_BSP for spans. Values that are not positive whole numbers (64-bit at most) are ignored; durations are cut
// to kMaxBatchDuration; a batch never exceeds the queue.
BatchSettings batch_settings_from_env(std::string_view prefix, BatchSettings defaults);

// Queues items and hands them in batches to `export_batch` on its own thread: every scheduled delay, as soon
// as a full batch is waiting, and once more at shut-down. A full queue drops new items.
template <typename Item>
class BatchProcessor {
 public:
  using ExportBatch = std::function<void(std::vector<Item> batch, std::stop_token stop)>;

  BatchProcessor(std::string thread_name, BatchSettings settings, ExportBatch export_batch)
      : state_(std::make_shared<State>()) {
    state_->settings = settings;
    state_->export_batch = std::move(export_batch);
    task_ = tasks::spawn(std::move(thread_name), [s = state_](std::stop_token stop) { run(*s, stop); });
  }

  // Without an earlier shutdown the thread still exports what is queued, then ends; nobody waits for it.
  ~BatchProcessor() { request_shutdown(); }

  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // False when the item was dropped (full queue, or already shut down).
  bool push(Item item) {
    std::lock_guard lock(state_->mutex);
    if (state_->shutting_down || state_->queue.size() >= state_->settings.max_queue_size) return false;
    state_->queue.push_back(std::move(item));
    if (state_->queue.size() >= state_->settings.max_export_batch_size) state_->wake.notify_one();
    return true;
  }

  // Exports what is queued and stops the thread, waiting at most `timeout`; past it the export in flight is
  // cancelled and the rest dropped.
  Status shutdown(std::chrono::milliseconds timeout) {
    if (!request_shutdown()) return err("already shut down");
    if (task_.wait_for(timeout)) return {};
    task_.request_stop();
    return err(fmt_timeout(timeout));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    bool shutting_down = false;
    BatchSettings settings;
    ExportBatch export_batch;
  };

  static std::string fmt_timeout(std::chrono::milliseconds timeout) {
    return "shutdown timed out after " + std::to_string(timeout.count()) + "ms";
  }

  bool request_shutdown() {
    std::lock_guard lock(state_->mutex);
    if (state_->shutting_down) return false;
    state_->shutting_down = true;
    state_->wake.notify_one();
    return true;
  }

  static void run(State& s, std::stop_token stop) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.wake.wait_for(lock, s.settings.scheduled_delay,
                      [&] { return s.shutting_down || s.queue.size() >= s.settings.max_export_batch_size; });
      const bool last = s.shutting_down;
      while (!s.queue.empty() && !stop.stop_requested()) {
        const std::size_t n = std::min(s.queue.size(), s.settings.max_export_batch_size);
        std::vector<Item> batch(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.begin() + n));
        s.queue.erase(s.queue.begin(), s.queue.begin() + n);
        lock.unlock();
        s.export_batch(std::move(batch), stop);
        lock.lock();
      }
      if (last || stop.stop_requested()) return;
    }
  }

  std::shared_ptr<State> state_;
  tasks::TaskHandle task_;
};

}  // namespace varnex::telemetry
