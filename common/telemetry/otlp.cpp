/*
 * Builds, installs, replaces and shuts down the OTLP providers for logs, metrics and traces. Each
 * build checks the toggle, makes an HTTP exporter for its signal's path and passes the provider a
 * resource describing the host and the current user. The providers live in process-wide slots;
 * logs take an extra step through a bridge that the log sink looks up for each record. Because the
 * resource is handed over at construction, a change of user means building new providers, while
 * the old ones are shut down on a background task. The final shutdown functions first wait for
 * such tasks, then empty their slot and stop the provider found there.
 */
#include "common/telemetry/otlp.h"

#include "common/tasks/tasks.h"
#include "common/text/strings.h"
#include "common/winapi/known_folders.h"
#include "common/telemetry/user_email.h"
#include "common/endpoint_config/endpoint_config.h"
#include "common/endpoint_config/endpoint_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <vector>

#ifndef VARNEX_APP_VERSION
// Used when the build defines no version; the value is reported as both app.version and
// telemetry.sdk.version.
#define VARNEX_APP_VERSION "0.0.0"
#endif

namespace varnex::telemetry {
namespace {

using namespace std::chrono_literals;

// The logs and traces shutdowns wait at most 5 seconds each; the metrics shutdown is given the same.
constexpr auto kShutdownTimeout = 5s;
// A replaced set is three such shutdowns in a row.
constexpr std::chrono::milliseconds kReplacedShutdownTimeout = 3 * kShutdownTimeout;

// Names the desktop application framework the program runs on; the web interface's own telemetry carries the
// same word, from the same build setting.
constexpr std::string_view kAppPlatform = VARNEX_APP_PLATFORM;

// Shared by the three build functions, which print it and return null when the toggle is off.
constexpr std::string_view kDisabledReason = "Disabled (debug build or DISABLE_OTLP set; ENABLE_OTLP=1 overrides)";

// Diagnostics of this unit: standard error, one line each.
template <typename... Args>
void diagnostic(fmt::format_string<Args...> f, Args&&... args) {
  // The line is completed before it is written, so text and newline go out in one call. It goes
  // straight to standard error and does not pass through the log sinks.
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// One lock per slot, so work on one signal does not block another. No function here holds two of
// these locks at once, and providers are built and shut down with none held; keep to that, as both
// can take long.
struct Slots {
  std::shared_mutex logs_mutex;
  std::shared_ptr<LoggerProvider> logs;  // otlp_logs_provider
  std::shared_mutex bridge_mutex;
  std::shared_ptr<LogBridge> bridge;  // otlp_log_bridge
  std::shared_mutex metrics_mutex;
  std::shared_ptr<OtlpMeterProvider> metrics;  // otlp_metrics_provider
  std::shared_mutex traces_mutex;
  std::shared_ptr<TracerProvider> traces;  // otlp_traces_provider
  std::atomic<std::int64_t> metrics_interval_ms{kMetricsExportInterval.count()};
  std::mutex drains_mutex;
  std::vector<tasks::TaskHandle> drains;  // shutdowns of providers a sign-in or sign-out replaced
};

Slots& slots() {
  static auto* s = new Slots();  // never destroyed: threads may log during exit
  return *s;
}

// Keeps an unset variable apart from an empty one: unset gives nullopt, empty gives an empty
// string. The value is copied because a later change to the environment may invalidate the pointer
// from getenv.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Facts taken to be fixed for the life of the process. The user's e-mail is left out because it
// changes with sign-in; otlp_resource reads it anew each time.
struct HostFacts {
  std::string machine_name;
  std::string user_name;
  std::string hardware_address;
  std::string namespace_name;
  std::string site;
};

// Computed once per process.
const HostFacts& host_facts() {
  // A local static is initialised once even when several threads arrive together. The namespace
  // and site are frozen at this first call too, so providers built later report the same values.
  static const HostFacts facts{winapi::computer_name(), winapi::user_name(), host_hardware_address(),
                               endpoint_config::namespace_static(), endpoint_config::base_url_static()};
  return facts;
}

// Sets or overwrites, so a key occurs once and the last value written wins, at the position of the
// first. otlp_resource relies on this to let its own values override those from the environment.
void set_attribute(otlp::KeyValues& attributes, std::string key, std::string value) {
  auto it = std::find_if(attributes.begin(), attributes.end(), [&](const otlp::KeyValue& kv) { return kv.key == key; });
  if (it != attributes.end())
    it->value = otlp::AnyValue{std::move(value)};
  else
    attributes.push_back(otlp::text_attribute(std::move(key), std::move(value)));
}

// Turns %XX into the byte it names and copies everything else, including malformed escapes:
// "a%20b" becomes "a b", while "100%" and "%4" stay as they are. A plus sign is not turned into a
// space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie inside the text: for "%41" at i = 0, index 2 is below the size 3, and 4
    // * 16 + 1 = 65 gives "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Trailing slashes are cut first because each path starts with its own, so an endpoint written
// with or without them gives the same URL.
std::string signal_url(const std::string& endpoint, std::string_view path) {
  return without_trailing_slashes(endpoint) + std::string(path);
}

// The logs rebuild's and replace's common step: swap the bridge under its write lock; the old one is dropped.
void install_bridge(std::shared_ptr<LogBridge> bridge) {
  std::unique_lock lock(slots().bridge_mutex);
  slots().bridge = std::move(bridge);
}

// Shuts replaced providers down on a task of its own, since that can take up to 15 seconds and the
// caller should not wait. Null providers are allowed and are skipped by the shutdown.
void spawn_drain(std::shared_ptr<LoggerProvider> logs, std::shared_ptr<OtlpMeterProvider> metrics,
                 std::shared_ptr<TracerProvider> traces) {
  try {
    // The lambda captures copies of the pointers, so the providers stay alive until the task is
    // done with them.
    auto drain = tasks::spawn("otlp-reinit-drain", [logs, metrics, traces](std::stop_token) {
      shutdown_previous_providers(logs, metrics, traces);
    });
    std::lock_guard lock(slots().drains_mutex);
    // Handles of finished tasks are dropped at each new replacement, so the list does not grow
    // with every sign-in.
    std::erase_if(slots().drains, [](const tasks::TaskHandle& d) { return d.finished(); });
    slots().drains.push_back(std::move(drain));
  } catch (...) {
    // Without a thread the replaced providers are simply released.
  }
}

}  // namespace

// The same set-or-overwrite as set_attribute, but open to callers outside this unit and for values
// of any attribute type.
void set_resource_attribute(otlp::KeyValues& attributes, std::string key, otlp::AnyValue value) {
  auto it = std::find_if(attributes.begin(), attributes.end(), [&](const otlp::KeyValue& kv) { return kv.key == key; });
  if (it != attributes.end())
    it->value = std::move(value);
  else
    attributes.push_back(otlp::KeyValue{std::move(key), std::move(value)});
}

std::string_view app_platform() { return kAppPlatform; }

// The SDK's default resource: its own identification, then OTEL_RESOURCE_ATTRIBUTES (key=value pairs joined by
// commas, values percent-encoded), then OTEL_SERVICE_NAME, which wins over a service.name given in the list.
otlp::KeyValues default_resource_attributes() {
  otlp::KeyValues attributes;
  // This placeholder is written first so that either environment variable can replace it.
  set_attribute(attributes, "service.name", "unknown_service");
  set_attribute(attributes, "telemetry.sdk.name", "varnex-otlp");
  set_attribute(attributes, "telemetry.sdk.language", "cpp");
  set_attribute(attributes, "telemetry.sdk.version", VARNEX_APP_VERSION);
  if (auto list = env("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest(*list);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a further comma, the position is npos and substr takes the whole remainder; rest
      // then becomes empty and the loop ends.
      auto item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto eq = item.find('=');
      // Items without "=" or with an empty key are skipped and the rest of the list still counts.
      // Only the first "=" splits, so "k=a=b" gives k the value "a=b".
      if (eq == std::string_view::npos) continue;
      std::string key(text::trim_ascii_space(item.substr(0, eq)));
      if (key.empty()) continue;
      set_attribute(attributes, std::move(key), percent_decode(text::trim_ascii_space(item.substr(eq + 1))));
    }
  }
  // A blank name counts as not set and leaves the earlier service.name in place.
  if (auto name = env("OTEL_SERVICE_NAME"); name && !text::trim_ascii_space(*name).empty())
    set_attribute(attributes, "service.name", std::string(text::trim_ascii_space(*name)));
  return attributes;
}


std::string otlp_endpoint() {
  // Read anew at each build, so a changed variable affects the next provider and not those already
  // running.
  if (auto v = env("OTLP_ENDPOINT")) return *v;
  return std::string(kBuiltInOtlpEndpoint);
}

// Returns the first usable adapter address in upper case, such as "0A:1B:2C:3D:4E:5F", or
// "unknown" when the directory can't be opened or no adapter qualifies.
std::string hardware_address_in(const std::filesystem::path& net_class_dir) {
  struct Adapter {
    long index;
    std::string name;
    std::string address;
  };
  std::vector<Adapter> adapters;
  std::error_code ec;
  std::filesystem::directory_iterator it(net_class_dir, ec);
  if (ec) return "unknown";
  for (const auto& entry : it) {
    Adapter a{0, entry.path().filename().string(), {}};
    std::ifstream address(entry.path() / "address");
    // An entry whose address file is missing or empty is left out here; the format is checked only
    // after sorting.
    if (!std::getline(address, a.address)) continue;
    std::ifstream index(entry.path() / "ifindex");
    // An adapter without a readable index gets 0 and so sorts ahead of those with a positive
    // index.
    if (!(index >> a.index)) a.index = 0;
    adapters.push_back(std::move(a));
  }
  // Directory iteration has no defined order. Sorting by index, then name, makes the choice
  // repeatable while the adapters stay the same.
  std::sort(adapters.begin(), adapters.end(),
            [](const Adapter& x, const Adapter& y) { return std::tie(x.index, x.name) < std::tie(y.index, y.name); });
  for (const auto& a : adapters) {
    // Six two-digit hexadecimal bytes joined by colons; anything else (no address, other address lengths) does
    // not qualify.
    const std::string_view address = text::trim_ascii_space(a.address);
    // Six pairs of digits and five colons make 12 + 5 = 17 characters.
    if (address.size() != 17) continue;
    std::string out;
    bool valid = true, all_zero = true;
    for (std::size_t i = 0; i < 17 && valid; ++i) {
      char c = address[i];
      // Counting from 0, the colons stand at 2, 5, 8, 11 and 14, which are the positions that
      // leave remainder 2 when divided by 3.
      if (i % 3 == 2) {
        valid = c == ':';
        if (valid) out.push_back(':');
        continue;
      }
      if (!std::isxdigit(static_cast<unsigned char>(c))) valid = false;
      if (c != '0') all_zero = false;
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    // An all-zero address, as the loopback adapter reports, identifies no hardware, so the search
    // moves on to the next adapter.
    if (valid && !all_zero) return out;
  }
  return "unknown";
}

std::string host_hardware_address() { return hardware_address_in("/sys/class/net"); }

otlp::Resource otlp_resource() {
  const auto& facts = host_facts();
  otlp::Resource resource;
  // The defaults go in first, so the values below win over the environment: service.name ends as
  // "desktop" whatever OTEL_SERVICE_NAME says. Keys not set below, such as a "team" given in
  // OTEL_RESOURCE_ATTRIBUTES, remain.
  resource.attributes = default_resource_attributes();
  auto& a = resource.attributes;
  set_attribute(a, "service.name", "desktop");
  set_attribute(a, "source_type", "otlp");
  set_attribute(a, "deployment.environment", facts.namespace_name);
  set_attribute(a, "k8s.namespace.name", facts.namespace_name);
  set_attribute(a, "app.version", VARNEX_APP_VERSION);
  set_attribute(a, "app.platform", std::string(kAppPlatform));
  set_attribute(a, "os.type", "windows");
  set_attribute(a, "host.arch", "x86_64");
  set_attribute(a, "host.name", facts.machine_name);
  set_attribute(a, "host.mac", facts.hardware_address);
  set_attribute(a, "host.username", facts.user_name);
  set_attribute(a, "site", facts.site);
  // Read at the time of the call, so the current user must be set before providers are built or
  // rebuilt.
  set_attribute(a, "user.email", current_telemetry_email());
  return resource;
}

// Returns null when the toggle is off or the exporter can't be built. The bridge is left untouched
// in both cases, so log records keep going to the provider it already serves.
std::shared_ptr<LoggerProvider> build_otlp_logs() {
  if (!endpoint_config::otlp_toggle_enabled()) {
    diagnostic("[OTLP][logs] {}", kDisabledReason);
    return nullptr;
  }
  const std::string endpoint = otlp_endpoint();
  auto exporter = OtlpHttpExporter::build(signal_url(endpoint, "/v1/logs"));
  if (!exporter) {
    diagnostic("[OTLP][logs] Init failed, continuing without OTLP: {}",
               fmt::format("Failed to build OTLP LogExporter: {}", exporter.error()));
    return nullptr;
  }
  auto provider = std::make_shared<LoggerProvider>(otlp_resource(), std::move(exporter).value(),
                                                   LoggerProvider::default_batch_settings());
  // The bridge is switched here and not by the callers, so records can reach the new provider
  // before it is stored in its slot.
  install_bridge(std::make_shared<LogBridge>(provider));
  diagnostic("[OTLP][logs] Initialised, endpoint={}/v1/logs", endpoint);
  return provider;
}

std::shared_ptr<OtlpMeterProvider> build_otlp_metrics() {
  if (!endpoint_config::otlp_toggle_enabled()) {
    diagnostic("[OTLP][metrics] {}", kDisabledReason);
    return nullptr;
  }
  const std::string endpoint = otlp_endpoint();
  auto exporter = OtlpHttpExporter::build(signal_url(endpoint, "/v1/metrics"));
  if (!exporter) {
    diagnostic("[OTLP][metrics] Init failed, continuing without metrics: {}",
               fmt::format("Failed to build OTLP MetricExporter: {}", exporter.error()));
    return nullptr;
  }
  // The interval is read once per build; a running provider keeps the one it was made with.
  const std::chrono::milliseconds interval(slots().metrics_interval_ms.load());
  auto provider = std::make_shared<OtlpMeterProvider>(otlp_resource(), std::move(exporter).value(), interval);
  // Dividing as a double keeps fractions of a second, so 1500 ms is shown as 1.5.
  diagnostic("[OTLP][metrics] Initialised, endpoint={}/v1/metrics, interval={}s", endpoint,
             static_cast<double>(interval.count()) / 1000.0);
  return provider;
}

std::shared_ptr<TracerProvider> build_otlp_traces() {
  if (!endpoint_config::otlp_toggle_enabled()) {
    diagnostic("[OTLP][traces] {}", kDisabledReason);
    return nullptr;
  }
  const std::string endpoint = otlp_endpoint();
  auto exporter = OtlpHttpExporter::build(signal_url(endpoint, "/v1/traces"));
  if (!exporter) {
    diagnostic("[OTLP][traces] Init failed, continuing without traces: {}",
               fmt::format("Failed to build OTLP SpanExporter: {}", exporter.error()));
    return nullptr;
  }
  auto provider = std::make_shared<TracerProvider>(otlp_resource(), std::move(exporter).value(),
                                                   TracerProvider::default_batch_settings());
  diagnostic("[OTLP][traces] Initialised, endpoint={}/v1/traces", endpoint);
  return provider;
}

void OtlpLogForwarder::write(const log::Record& record) {
  std::shared_ptr<LogBridge> bridge;
  {
    // The pointer is copied and the lock released before emitting, so a slow record does not hold
    // up a swap, and the bridge stays alive if it is replaced meanwhile. With no bridge installed
    // the record is dropped.
    std::shared_lock lock(slots().bridge_mutex);
    bridge = slots().bridge;
  }
  if (bridge) bridge->emit(record);
}

// Returns a forwarder even when no provider was built. It holds no provider itself, so a later
// replace_otlp_logs can start the export without the sink being registered again.
std::shared_ptr<log::Sink> init_otlp_logs() {
  if (auto provider = build_otlp_logs()) {
    std::unique_lock lock(slots().logs_mutex);
    slots().logs = std::move(provider);
  }
  return std::make_shared<OtlpLogForwarder>();
}

void init_otlp_metrics() {
  {
    std::shared_lock lock(slots().metrics_mutex);
    // A repeated call leaves the running provider alone; replace_otlp_metrics is the way to
    // exchange it.
    if (slots().metrics) return;
  }
  if (auto provider = build_otlp_metrics()) {
    // Installed before the slot takes it, because the move below leaves this pointer empty.
    set_meter_provider(provider);
    std::unique_lock lock(slots().metrics_mutex);
    slots().metrics = std::move(provider);
  }
}

void init_otlp_traces() {
  {
    std::shared_lock lock(slots().traces_mutex);
    if (slots().traces) return;
  }
  if (auto provider = build_otlp_traces()) {
    set_tracer_provider(provider);
    std::unique_lock lock(slots().traces_mutex);
    slots().traces = std::move(provider);
  }
}

// Returns the provider that went out of service, for the caller to shut down. Null means there is
// nothing to shut down: either none was running before or the build failed and the old one was
// kept.
std::shared_ptr<LoggerProvider> replace_otlp_logs() {
  std::shared_ptr<LoggerProvider> old;
  {
    std::unique_lock lock(slots().logs_mutex);
    old = std::move(slots().logs);
    slots().logs = nullptr;
  }
  auto fresh = build_otlp_logs();  // has already switched the bridge when it returns a provider
  std::unique_lock lock(slots().logs_mutex);
  if (fresh) {
    slots().logs = std::move(fresh);
    return old;
  }
  slots().logs = std::move(old);  // the old provider stays in service
  return nullptr;
}

std::shared_ptr<OtlpMeterProvider> replace_otlp_metrics() {
  std::shared_ptr<OtlpMeterProvider> old;
  {
    std::unique_lock lock(slots().metrics_mutex);
    old = std::move(slots().metrics);
    slots().metrics = nullptr;
  }
  auto fresh = build_otlp_metrics();
  // Installing a meter provider also empties the instrument caches, so the next recording takes its
  // instruments from the provider now in service.
  if (fresh) {
    set_meter_provider(fresh);
    std::unique_lock lock(slots().metrics_mutex);
    slots().metrics = std::move(fresh);
    return old;
  }
  // The old provider is installed again after a failed build. If the slot held none, the current
  // process-wide provider is passed back in, so one installed from elsewhere stays in service and
  // only the caches are emptied.
  set_meter_provider(old ? std::shared_ptr<MeterProvider>(old) : meter_provider());
  std::unique_lock lock(slots().metrics_mutex);
  slots().metrics = std::move(old);
  return nullptr;
}

std::shared_ptr<TracerProvider> replace_otlp_traces() {
  std::shared_ptr<TracerProvider> old;
  {
    std::unique_lock lock(slots().traces_mutex);
    old = std::move(slots().traces);
    slots().traces = nullptr;
  }
  auto fresh = build_otlp_traces();
  if (fresh) {
    set_tracer_provider(fresh);
    std::unique_lock lock(slots().traces_mutex);
    slots().traces = std::move(fresh);
    return old;
  }
  // With no old provider, the installed tracer provider is left as it is.
  if (old) set_tracer_provider(old);
  std::unique_lock lock(slots().traces_mutex);
  slots().traces = std::move(old);
  return nullptr;
}

// Call this after the telemetry e-mail has changed, since the builds below read it. The new
// providers are in service before the drain starts, so new telemetry does not wait for the old
// ones to flush. A signal whose build fails keeps its old provider and hands null to the drain.
void reinitialize_for_user() {
  diagnostic("[OTLP] reinitialize_for_user begin (user.email={})", current_telemetry_email());
  auto logs = replace_otlp_logs();
  auto metrics = replace_otlp_metrics();
  auto traces = replace_otlp_traces();
  spawn_drain(std::move(logs), std::move(metrics), std::move(traces));
  diagnostic("[OTLP] reinitialize_for_user end (user.email={})", current_telemetry_email());
}

// Stops the three one after another. An error is reported and does not keep the next from being
// stopped.
void shutdown_previous_providers(std::shared_ptr<LoggerProvider> logs, std::shared_ptr<OtlpMeterProvider> metrics,
                                 std::shared_ptr<TracerProvider> traces) {
  if (logs) {
    if (auto s = logs->shutdown(kShutdownTimeout); !s)
      diagnostic("[OTLP][logs] previous provider shutdown error: {}", s.error());
  }
  if (metrics) {
    if (auto s = metrics->shutdown(kShutdownTimeout); !s)
      diagnostic("[OTLP][metrics] previous provider shutdown error: {}", s.error());
  }
  if (traces) {
    if (auto s = traces->shutdown(kShutdownTimeout); !s)
      diagnostic("[OTLP][traces] previous provider shutdown error: {}", s.error());
  }
}

// Waits until the background shutdowns end or the timeout passes, and returns true when all have
// ended, also when there were none.
bool wait_for_replaced_providers(std::chrono::milliseconds timeout) {
  std::vector<tasks::TaskHandle> drains;
  {
    std::lock_guard lock(slots().drains_mutex);
    // The list is taken out under the lock and waited on without it, so a new drain can be added
    // during the wait.
    drains.swap(slots().drains);
  }
  // One deadline covers the whole list: with 15 seconds given and 4 spent on the first drain, 11
  // remain for the rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool all_ended = true;
  for (auto& drain : drains) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the remainder is negative; it is raised to 0 so that the other
    // drains are still checked, without further waiting.
    if (!drain.wait_for(std::max(left, std::chrono::milliseconds(0)))) all_ended = false;
  }
  if (!all_ended) {
    // Still running: keep them so a later wait sees them too.
    std::lock_guard lock(slots().drains_mutex);
    for (auto& drain : drains)
      if (!drain.finished()) slots().drains.push_back(std::move(drain));
  }
  return all_ended;
}

void shutdown_otlp_logs() {
  // A replaced provider still flushing must finish before the process goes on to exit, or its export thread
  // runs while the exit handlers tear the TLS library down under it.
  wait_for_replaced_providers(kReplacedShutdownTimeout);
  std::shared_ptr<LoggerProvider> provider;
  {
    std::unique_lock lock(slots().logs_mutex);
    // Emptying the slot makes a second call return early instead of shutting the same provider
    // down twice.
    provider = std::move(slots().logs);
    slots().logs = nullptr;
  }
  if (!provider) return;
  if (auto s = provider->shutdown(kShutdownTimeout); !s) diagnostic("[OTLP][logs] Shutdown error: {}", s.error());
  // The bridge is removed only after the shutdown, and the forwarder drops records once it is
  // gone.
  install_bridge(nullptr);  // records written from now on reach no exporter
}

void shutdown_otlp_metrics() {
  // Repeated in each shutdown function, so each can be called alone and in any order. Once one
  // wait has ended all drains, the next finds an empty list and returns at once.
  wait_for_replaced_providers(kReplacedShutdownTimeout);
  std::shared_ptr<OtlpMeterProvider> provider;
  {
    std::unique_lock lock(slots().metrics_mutex);
    provider = std::move(slots().metrics);
    slots().metrics = nullptr;
  }
  if (!provider) return;
  if (auto s = provider->shutdown(kShutdownTimeout); !s) diagnostic("[OTLP][metrics] Shutdown error: {}", s.error());
}

void shutdown_otlp_traces() {
  wait_for_replaced_providers(kReplacedShutdownTimeout);
  std::shared_ptr<TracerProvider> provider;
  {
    std::unique_lock lock(slots().traces_mutex);
    provider = std::move(slots().traces);
    slots().traces = nullptr;
  }
  if (!provider) return;
  if (auto s = provider->shutdown(kShutdownTimeout); !s) diagnostic("[OTLP][traces] Shutdown error: {}", s.error());
}

// Takes effect for metrics providers built afterwards, so it has to be called before
// init_otlp_metrics to apply to the first one.
void set_metrics_export_interval(std::chrono::milliseconds interval) {
  slots().metrics_interval_ms.store(interval.count());
}

}  // namespace varnex::telemetry
