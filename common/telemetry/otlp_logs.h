// The OTLP logs pipeline: a logger provider (one resource, a batching processor over the OTLP/HTTP log exporter)
// and the log bridge that turns the program's log records into OpenTelemetry log records.
#pragma once

#include "common/log/log.h"
#include "common/otlp/messages.h"
#include "common/result.h"
#include "common/telemetry/otlp_exporter.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace varnex::telemetry {

// One log record as the provider queues it.
struct LogRecordData {
  std::uint64_t time_unix_nano = 0;
  log::Level level = log::Level::Info;
  std::string target;  // becomes the instrumentation scope the record is exported under
  std::string body;
};

class LoggerProvider {
 public:
  // Batch defaults: a queue of 2048 records, batches of at most 512, an export every second (OTEL_BLRP_*).
  static BatchSettings default_batch_settings();

  LoggerProvider(otlp::Resource resource, OtlpHttpExporter exporter, BatchSettings settings);

  // Queues a record; after shutdown, or with a full queue, the record is dropped.
  void emit(LogRecordData record);
  // Exports what is queued and stops the export thread, waiting at most `timeout`.
  Status shutdown(std::chrono::milliseconds timeout);

 private:
  BatchProcessor<LogRecordData> processor_;
};

// 21 minus 4 times the level's rank: ERROR 17, WARN 13, INFO 9, DEBUG 5, TRACE 1.
std::int32_t severity_number(log::Level level);

// Feeds the program's log records into the logger provider it was built with.
class LogBridge {
 public:
  explicit LogBridge(std::shared_ptr<LoggerProvider> provider) : provider_(std::move(provider)) {}
  // The body is the formatted line; the record's target becomes the log record's target.
  void emit(const log::Record& record) const;

 private:
  std::shared_ptr<LoggerProvider> provider_;
};

}  // namespace varnex::telemetry
