/*
 * Carries log records from the program's logger to the collector. `LogBridge` stamps each record
 * and passes it to a `LoggerProvider`, whose batch processor queues it; the processor's thread
 * later groups the batch by target, encodes it and sends it. The caller's part ends at the queue,
 * so a failed export is not reported back to it.
 */
#include "common/telemetry/otlp_logs.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace varnex::telemetry {
namespace {

// Records are grouped by target, each target exported as its own instrumentation scope (in first-seen order),
// which is how OTLP carries a log record's target.
otlp::ExportLogsServiceRequest build_request(const otlp::Resource& resource, std::vector<LogRecordData> batch) {
  otlp::ResourceLogs rl;
  rl.resource = resource;
  for (auto& record : batch) {
    auto it = std::find_if(rl.scope_logs.begin(), rl.scope_logs.end(),
                           [&](const otlp::ScopeLogs& s) { return s.scope.name == record.target; });
    if (it == rl.scope_logs.end()) {
      // Appending may move the vector's elements and invalidate `it`, so the iterator is taken
      // afresh afterwards.
      rl.scope_logs.emplace_back();
      rl.scope_logs.back().scope.name = record.target;
      it = std::prev(rl.scope_logs.end());
    }
    otlp::LogRecord r;
    r.time_unix_nano = record.time_unix_nano;
    // Both times are the moment the bridge received the record, not the moment of export, which
    // may be a schedule delay later.
    r.observed_time_unix_nano = record.time_unix_nano;
    r.severity_number = severity_number(record.level);
    r.severity_text = std::string(log::level_name(record.level));
    r.body = otlp::AnyValue{std::move(record.body)};
    it->log_records.push_back(std::move(r));
  }
  otlp::ExportLogsServiceRequest request;
  request.resource_logs.push_back(std::move(rl));
  return request;
}

}  // namespace

BatchSettings LoggerProvider::default_batch_settings() {
  return batch_settings_from_env(
      "OTEL_BLRP", BatchSettings{2048, 512, std::chrono::milliseconds(1000), std::chrono::milliseconds(30000)});
}

LoggerProvider::LoggerProvider(otlp::Resource resource, OtlpHttpExporter exporter, BatchSettings settings)
    : processor_("otlp-logs", settings,
                 [resource = std::move(resource), exporter = std::move(exporter), timeout = settings.export_timeout](
                     std::vector<LogRecordData> batch, std::stop_token stop) {
                   // Runs on the export thread once per batch, so the resource is copied into each
                   // request rather than moved out of the capture. The result of `send` is
                   // ignored: a batch that fails is not queued again.
                   exporter.send(otlp::encode(build_request(resource, std::move(batch))), std::move(stop), timeout);
                 }) {}

// The result of `push` is discarded, so a dropped record leaves no trace and the logging caller
// carries on.
void LoggerProvider::emit(LogRecordData record) { processor_.push(std::move(record)); }

Status LoggerProvider::shutdown(std::chrono::milliseconds timeout) { return processor_.shutdown(timeout); }

std::int32_t severity_number(log::Level level) {
  // Level runs Trace = 0 ... Error = 4; the rank runs ERROR = 1 ... TRACE = 5.
  const int rank = 5 - static_cast<int>(level);
  // OTLP gives each severity a range of four numbers and this picks the lowest: Warn is 3, so its
  // rank is 2 and the result 21 - 8 = 13.
  return 21 - 4 * rank;
}

void LogBridge::emit(const log::Record& record) const {
  // The time is taken before queueing, so waiting in the queue does not shift it.
  provider_->emit(LogRecordData{now_unix_nano(), record.level, record.target, record.formatted});
}

}  // namespace varnex::telemetry
