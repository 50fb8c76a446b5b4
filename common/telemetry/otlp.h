// Export of the program's logs, metrics and traces to an OpenTelemetry collector over OTLP/HTTP: the three
// providers, the resource describing the installation and the signed-in user, the log target that feeds log
// records into the logs provider, their rebuild when the user changes and their shutdown at close.
//
// Export is optional: switched off (DISABLE_OTLP / ENABLE_OTLP, else the endpoint files' `otlp` toggle, else on)
// or without a usable exporter, every operation still works and exports nothing. Messages of this unit go to
// standard error, never to the logger, which may itself be feeding OTLP.
#pragma once

#include "common/log/log.h"
#include "common/otlp/messages.h"
#include "common/telemetry/otlp_logs.h"
#include "common/telemetry/otlp_metrics.h"
#include "common/telemetry/otlp_traces.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace varnex::telemetry {

// The built-in collector (a build setting).
#ifdef VARNEX_OTLP_ENDPOINT
inline constexpr std::string_view kBuiltInOtlpEndpoint = VARNEX_OTLP_ENDPOINT;
#else
inline constexpr std::string_view kBuiltInOtlpEndpoint = "http://localhost:3000";
#endif

// The collector base URL: OTLP_ENDPOINT when set, unchanged, else the built-in collector.
std::string otlp_endpoint();

// The telemetry library's default resource: its own identification, then OTEL_RESOURCE_ATTRIBUTES, then
// OTEL_SERVICE_NAME. Both programs lay their own attributes over it.
otlp::KeyValues default_resource_attributes();
// Sets `key` to `value`, replacing an earlier value of the same key in place.
void set_resource_attribute(otlp::KeyValues& attributes, std::string key, otlp::AnyValue value);
// The lower-case word naming the application framework (`app.platform`), a build setting.
std::string_view app_platform();

// The resource every provider is built with (see otlp.cpp for the attributes); `user.email` is read anew on
// each call, everything else about the host once per process.
otlp::Resource otlp_resource();

// The first network adapter's six-byte hardware address that is not all zeros, as 0A:1B:2C:3D:4E:5F; "unknown"
// when the adapters cannot be read or none qualifies.
std::string host_hardware_address();
// The same over a folder laid out like /sys/class/net (one folder per adapter with `address` and `ifindex`);
// adapters are taken in the order of their index, as the system lists them.
std::string hardware_address_in(const std::filesystem::path& net_class_dir);

// Each builder asks the export switch anew; null when export is off or the exporter cannot be built.
// build_otlp_logs also installs a new log bridge bound to the provider it returns.
std::shared_ptr<LoggerProvider> build_otlp_logs();
std::shared_ptr<OtlpMeterProvider> build_otlp_metrics();
std::shared_ptr<TracerProvider> build_otlp_traces();

// The log target for the logger: hands every record to the installed log bridge, if any. Returned even when
// export is off, so that a later rebuild can feed it.
class OtlpLogForwarder : public log::Sink {
 public:
  void write(const log::Record& record) override;
  void flush() override {}
};

// Start-up, in this order.
std::shared_ptr<log::Sink> init_otlp_logs();
void init_otlp_metrics();  // also installs the process-wide meter provider
void init_otlp_traces();   // also installs the process-wide tracer provider

// Sign-in and sign-out, after set_telemetry_email: rebuilds the three providers so that new records carry the
// new `user.email`; the replaced ones are shut down on the thread "otlp-reinit-drain". A signal whose rebuild
// fails keeps the provider it had.
void reinitialize_for_user();
std::shared_ptr<LoggerProvider> replace_otlp_logs();
std::shared_ptr<OtlpMeterProvider> replace_otlp_metrics();
std::shared_ptr<TracerProvider> replace_otlp_traces();
void shutdown_previous_providers(std::shared_ptr<LoggerProvider> logs, std::shared_ptr<OtlpMeterProvider> metrics,
                                 std::shared_ptr<TracerProvider> traces);

// Waits (bounded) until the providers replaced at sign-in or sign-out have finished shutting down; true when
// none is still running.
bool wait_for_replaced_providers(std::chrono::milliseconds timeout);

// Close, in this order: each first waits for replaced providers, then exports what is pending and stops;
// records written later are not exported.
void shutdown_otlp_logs();
void shutdown_otlp_metrics();
void shutdown_otlp_traces();

// The metrics provider collects and exports every 30 seconds; tests shorten that for the providers built
// afterwards.
inline constexpr std::chrono::milliseconds kMetricsExportInterval{30000};
void set_metrics_export_interval(std::chrono::milliseconds interval);

}  // namespace varnex::telemetry
