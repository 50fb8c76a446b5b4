// The installer's telemetry: every diagnostic line as an INFO log record and every recorded failure as a WARN
// or ERROR record, exported over OTLP/HTTP one request per record by the thread "otlp-log-export", so that no
// caller ever waits for the network. Logs only: no metrics, no traces. Messages go to standard error only.
#pragma once

#include "common/otlp/messages.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::installer {

inline constexpr std::int32_t kSeverityInfo = 9;
inline constexpr std::int32_t kSeverityWarn = 13;
inline constexpr std::int32_t kSeverityError = 17;
inline constexpr std::string_view kTelemetryScope = "varnex-desktop-installer";
inline constexpr std::chrono::milliseconds kExportTimeout{5000};
inline constexpr std::chrono::milliseconds kFlushTimeout{5000};
// Records waiting for export at most; past it INFO records are dropped (and counted), WARN and ERROR kept.
inline constexpr std::size_t kMaxQueuedRecords = 4096;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// 13 for exactly "user_fixable", 17 for any other class text.
std::int32_t severity_for_class(std::string_view error_class);
// "INFO", "WARN", "ERROR" (and the other standard short names).
std::string_view severity_text(std::int32_t severity);

// DISABLE_OTLP (non-blank) disables, ENABLE_OTLP (non-blank) enables, then the machine endpoint file's
// `telemetry.otlp`, then on in a release build and off in a debug build.
bool otlp_disabled();

// The resource: the telemetry library's default one with the installer's attributes laid over it.
otlp::Resource installer_resource();

// One export queue and its thread; init_telemetry installs one for the process.
class LogExport {
 public:
  // Fails with "failed to build OTLP LogExporter: ..." or the thread's start error.
  static std::shared_ptr<LogExport> start(const std::string& collector_origin, otlp::Resource resource,
                                          std::string* error);
  ~LogExport();
  LogExport(const LogExport&) = delete;
  LogExport& operator=(const LogExport&) = delete;

  // Queues one record; never blocks on the network.
  void send(std::int32_t severity, std::string body, Attributes attributes);
  // Waits until every record queued before the call was exported (or given up), at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  struct Stats {
    std::uint64_t accepted = 0;      // queued so far
    std::uint64_t exported = 0;      // handed to the collector (or given up) so far
    std::uint64_t dropped_info = 0;  // INFO records dropped because the queue was full
  };
  Stats stats() const;
  const std::string& url() const;

  struct State;

 private:
  explicit LogExport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Decides whether telemetry runs and starts it; a second call after a successful one changes nothing.
void init_telemetry();
// True once init_telemetry succeeded.
bool telemetry_running();
// Queues one record; a no-op while telemetry is not running.
void send_log_record(std::int32_t severity, std::string_view body, Attributes attributes = {});
// Waits at most 5 seconds for everything sent so far to be exported; the thread goes on afterwards.
bool shutdown_telemetry();
std::uint64_t dropped_telemetry_records();

}  // namespace varnex::installer
