/*
 * Turns log records into OTLP/HTTP requests on a background thread, with one process-wide instance
 * behind the free functions. init_telemetry checks the switches, builds the resource and puts a
 * LogExport in the slot; send_log_record then queues through it without waiting for the network.
 * The export thread takes records off the queue one at a time and counts each as exported even
 * when sending fails, which is the count flush waits on. LogExport and the thread share a State,
 * whose mutex guards the queue, the counters and the closing flag.
 */
#include "installer/src/base/telemetry.h"

#include "common/otlp/messages.h"
#include "common/tasks/tasks.h"
#include "common/telemetry/otlp.h"
#include "common/winapi/elevation.h"
#include "common/telemetry/otlp_exporter.h"
#include "common/text/strings.h"
#include "installer/src/base/log_text.h"
#include "installer/src/base/endpoints.h"
#include "installer/src/base/switches.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace varnex::installer {
namespace dt = varnex::telemetry;

namespace {

struct QueuedRecord {
  std::uint64_t time_unix_nano = 0;
  std::int32_t severity = kSeverityInfo;
  std::string body;
  Attributes attributes;
};

bool non_blank_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && !text::trim_ascii_space(v).empty();
}

std::string env_or_unknown(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || text::trim_ascii_space(v).empty()) return "unknown";
  // Only the blank test trims; a value with text in it is returned with its spaces.
  return v;
}

}  // namespace

// Owned jointly by LogExport and the thread's closure, so the thread can finish its current
// request after LogExport is gone. The exporter and the resource are set before the thread starts
// and are used without the mutex.
struct LogExport::State {
  explicit State(dt::OtlpHttpExporter e) : exporter(std::move(e)) {}
  dt::OtlpHttpExporter exporter;
  otlp::Resource resource;
  std::mutex mutex;
  std::condition_variable wake;      // the export thread: something queued, or closing
  std::condition_variable exported;  // flushers: the exported count moved
  std::deque<QueuedRecord> queue;
  std::uint64_t queued_count = 0;    // records accepted so far
  std::uint64_t exported_count = 0;  // records handed to the exporter so far
  std::uint64_t dropped = 0;
  bool closing = false;
  tasks::TaskHandle task;
};

namespace {

// Wraps a single record in the full OTLP nesting of request, resource, scope and record. Runs on
// the export thread with the mutex released. The resource is copied because the next request needs
// it again.
void export_one(LogExport::State& s, QueuedRecord record, std::stop_token stop) {
  otlp::LogRecord r;
  r.time_unix_nano = record.time_unix_nano;
  r.observed_time_unix_nano = record.time_unix_nano;
  r.severity_number = record.severity;
  r.severity_text = std::string(severity_text(record.severity));
  r.body = otlp::AnyValue{std::move(record.body)};
  for (auto& a : record.attributes) r.attributes.push_back(otlp::text_attribute(a.first, a.second));
  otlp::ScopeLogs scope;
  scope.scope.name = std::string(kTelemetryScope);
  scope.log_records.push_back(std::move(r));
  otlp::ResourceLogs rl;
  rl.resource = s.resource;
  rl.scope_logs.push_back(std::move(scope));
  otlp::ExportLogsServiceRequest request;
  request.resource_logs.push_back(std::move(rl));
  // Export failures stay inside: nothing in the installer depends on telemetry.
  (void)s.exporter.send(otlp::encode(request), stop, kExportTimeout);
}

void export_loop(const std::shared_ptr<LogExport::State>& s, std::stop_token stop) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&] { return s->closing || !s->queue.empty() || stop.stop_requested(); });
    // An empty queue at this point means closing or a stop request. Closing alone lets queued
    // records go out first, while a stop request ends the loop even with records left.
    if (s->queue.empty() || stop.stop_requested()) return;
    QueuedRecord record = std::move(s->queue.front());
    s->queue.pop_front();
    // Released for the network call, so that send, stats and flush do not have to wait out a slow
    // collector.
    lock.unlock();
    export_one(*s, std::move(record), stop);
    lock.lock();
    // Counted whatever the outcome, because a failed record is not queued again and flush would
    // otherwise wait for it until its time-out.
    ++s->exported_count;
    s->exported.notify_all();
  }
}

}  // namespace

std::int32_t severity_for_class(std::string_view error_class) {
  return error_class == "user_fixable" ? kSeverityWarn : kSeverityError;
}

std::string_view severity_text(std::int32_t severity) {
  switch (severity) {
    case 1: return "TRACE";
    case 5: return "DEBUG";
    case 9: return "INFO";
    case 13: return "WARN";
    case 17: return "ERROR";
    case 21: return "FATAL";
    default: return "";
  }
}

bool otlp_disabled() {
  if (non_blank_env("DISABLE_OTLP")) return true;
  if (non_blank_env("ENABLE_OTLP")) return false;
  // The file's toggle says whether telemetry is on, hence the negation. When the file does not set
  // it, the build type decides.
  if (auto toggle = load_machine_endpoint().telemetry.otlp) return !*toggle;
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

otlp::Resource installer_resource() {
  otlp::Resource resource;
  auto& a = resource.attributes;
  a = dt::default_resource_attributes();
  // Takes text values only; the elevated flag is set directly so that it stays a boolean.
  auto set = [&a](std::string key, std::string value) {
    dt::set_resource_attribute(a, std::move(key), otlp::AnyValue{std::move(value)});
  };
  set("service.name", "desktop");
  set("source_type", "otlp");
  set("deployment.environment", resolved_namespace());
  set("k8s.namespace.name", resolved_namespace());
  set("app.version", VARNEX_APP_VERSION);
  set("app.platform", std::string(dt::app_platform()));
  set("os.type", "windows");
  set("host.arch", "x86_64");
  set("host.name", env_or_unknown("COMPUTERNAME"));
  set("host.mac", dt::host_hardware_address());
  set("host.username", env_or_unknown("USERNAME"));
  set("site", resolved_base_url());
  // Nobody signs in to the installer.
  set("user.email", "anonymous");
  set("mode", has_flag(process_args(), "--uninstall") ? "uninstaller" : "installer");
  set("installer.correlation_id", correlation_id());
  // Elevation here is the effective user id 0.
  dt::set_resource_attribute(a, "installer.elevated", otlp::AnyValue{winapi::is_elevated()});
  return resource;
}

std::shared_ptr<LogExport> LogExport::start(const std::string& collector_origin, otlp::Resource resource,
                                            std::string* error) {
  // An origin ending in a slash would otherwise give "//v1/logs".
  auto exporter = dt::OtlpHttpExporter::build(text::without_trailing_slashes(collector_origin) + "/v1/logs");
  if (!exporter) {
    // init_telemetry looks for this prefix to tell a bad origin from a thread that did not start,
    // so the two texts must change together.
    if (error) *error = "failed to build OTLP LogExporter: " + exporter.error();
    return nullptr;
  }
  auto state = std::make_shared<State>(std::move(exporter).value());
  // Has to be in place before the thread is spawned, because export_one reads it without the
  // mutex.
  state->resource = std::move(resource);
  try {
    state->task = tasks::spawn("otlp-log-export", [state](std::stop_token stop) { export_loop(state, stop); });
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return std::shared_ptr<LogExport>(new LogExport(std::move(state)));
}

LogExport::~LogExport() {
  {
    std::lock_guard lock(state_->mutex);
    // This flag is what wakes an idle thread, since the wait condition tests it. The stop request
    // that follows is for a thread busy exporting, and makes it leave the loop without draining
    // the queue.
    state_->closing = true;
  }
  state_->wake.notify_all();
  state_->task.request_stop();
}

void LogExport::send(std::int32_t severity, std::string body, Attributes attributes) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return;
    // Behind a dead collector the queue stops growing: INFO lines give way, failures are always kept.
    if (state_->queue.size() >= kMaxQueuedRecords && severity <= kSeverityInfo) {
      ++state_->dropped;
      return;
    }
    // Records above INFO get here even when the queue is full. The time is stamped now and reused
    // by export_one, so waiting in the queue does not shift it.
    state_->queue.push_back({dt::now_unix_nano(), severity, std::move(body), std::move(attributes)});
    ++state_->queued_count;
  }
  state_->wake.notify_one();
}

bool LogExport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Records leave in the order they were accepted, so a count is enough to mark a position. With 5
  // accepted and 3 exported the target is 5, and a sixth record queued meanwhile does not prolong
  // the wait.
  const std::uint64_t target = state_->queued_count;
  return state_->exported.wait_for(lock, timeout, [&] { return state_->exported_count >= target; });
}

LogExport::Stats LogExport::stats() const {
  std::lock_guard lock(state_->mutex);
  // Copied under one lock, so the counts belong together: accepted minus exported is what is still
  // queued or being sent.
  return {state_->queued_count, state_->exported_count, state_->dropped};
}

const std::string& LogExport::url() const { return state_->exporter.url(); }

namespace {

// The run's one log export, for the same reason as the run's log it carries: any thread sends until exit.
struct ExportSlot {
  std::mutex mutex;
  std::shared_ptr<LogExport> exporter;
};

ExportSlot& slot() {
  static ExportSlot s;
  return s;
}

// Hands out a shared reference, so callers send or flush after the slot's mutex is released; a
// flush under it would hold up every other sender.
std::shared_ptr<LogExport> current_export() {
  std::lock_guard lock(slot().mutex);
  return slot().exporter;
}

}  // namespace

void init_telemetry() {
  if (otlp_disabled()) {
    std::fprintf(stderr, "[OTLP] disabled (debug build or DISABLE_OTLP set; ENABLE_OTLP=1 overrides)\n");
    return;
  }
  // Held until the exporter is stored, so two threads calling at once cannot both start one.
  std::lock_guard lock(slot().mutex);
  if (slot().exporter) return;
  const std::string origin = resolved_otlp_endpoint();
  std::string error;
  auto exporter = LogExport::start(origin, installer_resource(), &error);
  if (!exporter) {
    if (error.starts_with("failed to build OTLP LogExporter: "))
      std::fprintf(stderr, "[OTLP] init failed, continuing without telemetry: %s\n", error.c_str());
    else
      std::fprintf(stderr, "[OTLP] could not spawn export thread, continuing without telemetry: %s\n", error.c_str());
    return;
  }
  slot().exporter = std::move(exporter);
  std::fprintf(stderr, "[OTLP] initialised, endpoint=%s/v1/logs\n", redact_urls(origin).c_str());
}

bool telemetry_running() { return current_export() != nullptr; }

void send_log_record(std::int32_t severity, std::string_view body, Attributes attributes) {
  if (auto e = current_export()) e->send(severity, std::string(body), std::move(attributes));
}

bool shutdown_telemetry() {
  auto e = current_export();
  // True also when telemetry is not running, as there is nothing to wait for; false means the
  // time-out passed first.
  return !e || e->flush(kFlushTimeout);
}

std::uint64_t dropped_telemetry_records() {
  auto e = current_export();
  return e ? e->stats().dropped_info : 0;
}

}  // namespace varnex::installer
