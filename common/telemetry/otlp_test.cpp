#include "common/telemetry/otlp.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "common/telemetry/events.h"
#include "common/telemetry/instruments.h"
#include "common/telemetry/otlp_exporter.h"
#include "common/telemetry/testing/otlp_export_fixture.h"
#include "common/telemetry/user_email.h"
#include "common/endpoint_config/endpoint_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace varnex::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServiceProcess;
using namespace otlp_export;

constexpr const char* kOtlpTestLogTarget = "varnex_desktop_lib::utils::telemetry::otlp_test";

// Host facts are computed once per process, so they are fixed before any test runs.
class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("COMPUTERNAME", "PC-ANA", 1);
    ::setenv("USERNAME", "ana", 1);
    ::setenv("NAMESPACE", "dev", 1);
    ::setenv("VARNEX_BASE_URL", " http://localhost:4999// ", 1);
  }
};
// Registration happens during static initialisation, before the tests run, and GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kHostEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// Covers the whole log path: configured endpoint, level mapping, body text, resource attributes
// and HTTP headers.
TEST_F(OtlpExportTest, LogRecordsArriveWithTheResourceAndTheirLevels) {
  // Every trailing slash goes before the path is appended; the message shows the endpoint as configured.
  ::setenv("OTLP_ENDPOINT", (service_.url() + "///").c_str(), 1);
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "team=desk%20top,service.name=ignored,broken", 1);
  ::setenv("OTEL_SERVICE_NAME", "also-ignored", 1);
  // The variables must be set by now, since the providers are built in this call and keep the
  // resource they are built with.
  std::string err = init_all();
  // Three slashes from the variable and the one in front of v1/logs make the four in the message.
  // The request lookup by path=/v1/logs further down shows that the posted path has only one.
  EXPECT_NE(err.find("[OTLP][logs] Initialised, endpoint=" + service_.url() + "////v1/logs\n"), std::string::npos)
      << err;
  // The 0.2s is the 200ms interval set by the fixture's SetUp.
  EXPECT_NE(err.find("[OTLP][metrics] Initialised, endpoint=" + service_.url() + "////v1/metrics, interval=0.2s\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[OTLP][traces] Initialised, endpoint=" + service_.url() + "////v1/traces\n"), std::string::npos)
      << err;

  VLOG_INFO(kOtlpTestLogTarget, "first line {}", 1);
  VLOG_WARN(kOtlpTestLogTarget, "second line");
  VLOG_ERROR(kOtlpTestLogTarget, "third line");
  // Only the last line is waited for, so the loop below relies on the two earlier lines having
  // arrived no later.
  auto logs = poll(service_, "otlp/logs", has_record("third line"));

  // 9, 13 and 17 are the OpenTelemetry severity numbers for INFO, WARN and ERROR, the lowest of
  // each level's range of four.
  struct Expected {
    const char* text;
    int severity;
    const char* level;
  } expected[] = {{"first line 1", 9, "INFO"}, {"second line", 13, "WARN"}, {"third line", 17, "ERROR"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.text);
    auto found = records_with(logs, e.text);
    // More than one match would mean a line was exported twice. The check has to stop the test
    // when there is none, because found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    const auto& r = found[0];
    EXPECT_EQ(r["severityNumber"], e.severity);
    EXPECT_EQ(r["severityText"], e.level);
    EXPECT_EQ(r["scope"]["name"], kOtlpTestLogTarget);
    // The body is the whole formatted line.
    const std::string body = r["body"];
    EXPECT_NE(body.find(std::string("[") + e.level + "] [" + kOtlpTestLogTarget + ":"), std::string::npos) << body;
    // The line was found by this text, so the body is at least as long and the subtraction cannot
    // wrap below zero.
    EXPECT_EQ(body.substr(body.size() - std::string(e.text).size()), e.text);
    // The time arrives as a decimal string, and "0" would mean that the record carried no time.
    EXPECT_NE(r["timeUnixNano"], "0");
  }

  const json resource = records_with(logs, "first line")[0]["resource"];
  // The percent-encoded team value arrives decoded as "desk top", while service.name stays
  // "desktop" although both OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME tried to change it.
  const json want = {
      {"service.name", "desktop"},
      {"source_type", "otlp"},
      {"deployment.environment", "dev"},
      {"k8s.namespace.name", "dev"},
      {"app.version", VARNEX_APP_VERSION},
      {"app.platform", "varnex-framework"},
      {"os.type", "windows"},
      {"host.arch", "x86_64"},
      {"host.name", "PC-ANA"},
      {"host.mac", host_hardware_address()},
      {"host.username", "ana"},
      {"site", "http://localhost:4999"},
      {"user.email", "anonymous"},
      {"team", "desk top"},
  };
  // Only the listed keys are compared, so further attributes are allowed. A missing key yields a
  // null JSON value, which fails the comparison with the key's name instead of throwing.
  for (auto& [key, value] : want.items()) EXPECT_EQ(resource.value(key, json()), value) << key;
  EXPECT_TRUE(resource.contains("telemetry.sdk.name")) << resource.dump();

  auto requests = service_.get("requests?path=/v1/logs");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/x-protobuf");
  // The absent header shows that the protobuf body is sent uncompressed.
  EXPECT_FALSE(requests[0]["headers"].contains("content-encoding"));
}

// Checks which points the event helpers create, which attributes they add to the caller's own, and
// that totals keep growing across exports.
TEST_F(OtlpExportTest, CountersAndDurationHistogramArriveOnThePeriodicExport) {
  init_all();
  emit_event("otlp_probe", {attr("phase", "a")}, EventResult::ok());
  // A failed event counts twice: in the event total with result=fail, and in the error total with
  // its reason.
  emit_event("otlp_probe", {attr("phase", "a")}, EventResult::error("timeout"));
  emit_timed_event("otlp_timer", 12.5, {attr("step", std::int64_t{2})}, EventResult::ok());

  // All three points must be present in the same answer, so the lookups below can work on one
  // snapshot. The result=ok point is not part of the condition and is therefore asserted on its
  // own.
  auto metrics = poll(service_, "otlp/metrics", [](const json& m) {
    return last_point(m, "desktop_event_total", {{"event", "otlp_probe"}, {"result", "fail"}}) &&
           last_point(m, "desktop_error_total", {{"kind", "otlp_probe"}}) &&
           last_point(m, "desktop_otlp_timer_duration_ms", {{"result", "ok"}});
  });

  const auto& events = metrics["desktop_event_total"];
  EXPECT_EQ(events["kind"], "sum");
  EXPECT_EQ(events["temporality"], "cumulative");
  EXPECT_EQ(events["isMonotonic"], true);
  EXPECT_EQ(events["description"], "Counts application events of the desktop back end (native window framework)");
  auto ok = last_point(metrics, "desktop_event_total", {{"event", "otlp_probe"}, {"result", "ok"}});
  ASSERT_TRUE(ok);
  // The whole attribute set is compared, so an extra attribute fails too. The caller gave only
  // phase; result and event were added by the helper.
  EXPECT_EQ((*ok)["attributes"], (json{{"phase", "a"}, {"result", "ok"}, {"event", "otlp_probe"}}));
  EXPECT_EQ((*ok)["value"], 1);
  EXPECT_EQ((*ok)["scope"]["name"], "varnex-desktop");
  EXPECT_EQ((*ok)["resource"]["service.name"], "desktop");
  auto error = last_point(metrics, "desktop_error_total", {{"kind", "otlp_probe"}});
  // In the error total the event's name travels as kind, and the error text "timeout" as reason.
  EXPECT_EQ((*error)["attributes"], (json{{"phase", "a"}, {"reason", "timeout"}, {"kind", "otlp_probe"}}));

  const auto& histogram = metrics["desktop_otlp_timer_duration_ms"];
  EXPECT_EQ(histogram["kind"], "histogram");
  EXPECT_EQ(histogram["temporality"], "cumulative");
  EXPECT_EQ(histogram["description"], "Duration of `otlp_timer` in milliseconds");
  EXPECT_EQ(histogram["unit"], "");
  // The poll above succeeds only once this point exists, which is why it is dereferenced directly.
  auto h = *last_point(metrics, "desktop_otlp_timer_duration_ms", {{"result", "ok"}});
  EXPECT_EQ(h["attributes"], (json{{"step", 2}, {"result", "ok"}}));
  // With a single recording, sum, min and max must all equal the recorded 12.5.
  EXPECT_EQ(h["count"], 1);
  EXPECT_EQ(h["sum"], 12.5);
  EXPECT_EQ(h["min"], 12.5);
  EXPECT_EQ(h["max"], 12.5);
  EXPECT_EQ(h["explicitBounds"], (json{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000}));
  json buckets = json::array();
  // Fifteen bounds make sixteen buckets, the last for values above 10000. Upper bounds are
  // inclusive, so index 0 holds values up to 0, index 1 (0, 5], index 2 (5, 10] and index 3 (10,
  // 25].
  for (int i = 0; i < 16; ++i) buckets.push_back(i == 3 ? 1 : 0);  // 12.5 lies in (10, 25]
  EXPECT_EQ(h["bucketCounts"], buckets);

  // Cumulative: a later export carries the running total.
  emit_event("otlp_probe", {attr("phase", "a")}, EventResult::ok());
  // The value was 1 above, and one more ok event makes 2. A delta export would report 1 again and
  // this poll would give up.
  poll(service_, "otlp/metrics", [](const json& m) {
    auto p = last_point(m, "desktop_event_total", {{"event", "otlp_probe"}, {"result", "ok"}});
    return p && (*p)["value"] == 2;
  });
}

TEST_F(OtlpExportTest, AppStartupSpanArrives) {
  init_all();
  // The span is a temporary, so its destructor calls end() a second time. That call does nothing,
  // which is why exactly one span is expected below.
  tracer("varnex-desktop").start_span("app_startup").end();
  auto traces = poll(service_, "otlp/traces", [](const json& t) { return t.contains("app_startup"); });
  ASSERT_EQ(traces["app_startup"].size(), 1u);
  const auto& span = traces["app_startup"][0];
  EXPECT_EQ(span["kind"], "internal");
  EXPECT_EQ(span["scope"]["name"], "varnex-desktop");
  // The ids are read back as hex text: 16 bytes give 32 digits and 8 bytes give 16.
  EXPECT_EQ(span["traceId"].get<std::string>().size(), 32u);
  EXPECT_EQ(span["spanId"].get<std::string>().size(), 16u);
  // An empty parent id marks a root span.
  EXPECT_EQ(span["parentSpanId"], "");
  EXPECT_EQ(span["status"]["code"], "unset");
  // Compared as numbers, because strings of different length would order wrongly. Equal times are
  // accepted, since the span ends right after it starts.
  EXPECT_LE(std::stoull(span["startTimeUnixNano"].get<std::string>()),
            std::stoull(span["endTimeUnixNano"].get<std::string>()));
  EXPECT_EQ(span["resource"]["service.name"], "desktop");
  EXPECT_EQ(span["resource"]["user.email"], "anonymous");
}

// Each record must carry the user who was current when it was made, even if it leaves after the
// user has changed.
TEST_F(OtlpExportTest, RecordsAfterSignInAndSignOutCarryTheNewUser) {
  init_all();
  // Nothing waits for this line before the sign-in, so it may still be queued when the providers
  // are replaced. It must arrive as anonymous either way.
  VLOG_INFO(kOtlpTestLogTarget, "before sign-in");

  std::string err = reinitialize_as("ana@example.com");
  EXPECT_NE(err.find("[OTLP] reinitialize_for_user begin (user.email=ana@example.com)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[OTLP] reinitialize_for_user end (user.email=ana@example.com)\n"), std::string::npos) << err;
  VLOG_INFO(kOtlpTestLogTarget, "while signed in");
  count_event("otlp_signed_in", {});
  tracer("varnex-desktop").start_span("signed_in_span").end();

  // Signing out is the same rebuild with the anonymous user, so it replaces the providers a second
  // time.
  reinitialize_as("anonymous");
  VLOG_INFO(kOtlpTestLogTarget, "after sign-out");
  count_event("otlp_signed_out", {});

  // The three lines come from three successive log providers, so the order of their arrival is not
  // assumed and all of them are waited for.
  auto logs = poll(service_, "otlp/logs", [](const json& l) {
    return !records_with(l, "before sign-in").empty() && !records_with(l, "while signed in").empty() &&
           !records_with(l, "after sign-out").empty();
  });
  EXPECT_EQ(records_with(logs, "before sign-in")[0]["resource"]["user.email"], "anonymous");
  auto signed_in = records_with(logs, "while signed in")[0];
  EXPECT_EQ(signed_in["resource"]["user.email"], "ana@example.com");
  // While a user is signed in, the address also stands in the line itself, in front of the
  // message, independently of the resource attribute.
  EXPECT_NE(signed_in["body"].get<std::string>().find("user_email=ana@example.com | while signed in"),
            std::string::npos);
  EXPECT_EQ(records_with(logs, "after sign-out")[0]["resource"]["user.email"], "anonymous");

  // The two counters were raised under different providers, so their points must show different
  // users although they belong to the same metric.
  auto metrics = poll(service_, "otlp/metrics", [](const json& m) {
    return last_point(m, "desktop_event_total", {{"event", "otlp_signed_in"}}) &&
           last_point(m, "desktop_event_total", {{"event", "otlp_signed_out"}});
  });
  EXPECT_EQ((*last_point(metrics, "desktop_event_total", {{"event", "otlp_signed_in"}}))["resource"]["user.email"],
            "ana@example.com");
  EXPECT_EQ((*last_point(metrics, "desktop_event_total", {{"event", "otlp_signed_out"}}))["resource"]["user.email"],
            "anonymous");

  auto traces = poll(service_, "otlp/traces", [](const json& t) { return t.contains("signed_in_span"); });
  EXPECT_EQ(traces["signed_in_span"][0]["resource"]["user.email"], "ana@example.com");
}

// When the new exporters cannot be built, each signal must report its own failure and go on with
// the provider it already had.
TEST_F(OtlpExportTest, FailedRebuildKeepsThePreviousProviderExporting) {
  init_all();
  ::setenv("OTLP_ENDPOINT", "collector.invalid", 1);
  // The new endpoint has no URL scheme, and all three exporter builds are expected to reject it.
  std::string err = reinitialize_as("ana@example.com");
  EXPECT_NE(err.find("[OTLP][logs] Init failed, continuing without OTLP: Failed to build OTLP LogExporter: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[OTLP][metrics] Init failed, continuing without metrics: Failed to build OTLP "
                     "MetricExporter: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[OTLP][traces] Init failed, continuing without traces: Failed to build OTLP SpanExporter: "),
            std::string::npos)
      << err;

  VLOG_INFO(kOtlpTestLogTarget, "still exporting");
  count_event("otlp_kept", {});
  tracer("varnex-desktop").start_span("kept_span").end();
  auto logs = poll(service_, "otlp/logs", has_record("still exporting"));
  // The telemetry address has already changed to the new user, but the kept provider still holds
  // the resource from init_all(), so the record arrives as anonymous.
  EXPECT_EQ(records_with(logs, "still exporting")[0]["resource"]["user.email"], "anonymous");
  poll(service_, "otlp/metrics", [](const json& m) {
    return last_point(m, "desktop_event_total", {{"event", "otlp_kept"}}).has_value();
  });
  poll(service_, "otlp/traces", [](const json& t) { return t.contains("kept_span"); });
}

TEST_F(OtlpExportTest, ShutdownSendsWhatIsPendingAndLaterRecordsAreNotExported) {
  // Nothing would leave before ten minutes except through the shutdown.
  ::setenv("OTEL_BLRP_SCHEDULE_DELAY", "600000", 1);
  ::setenv("OTEL_BSP_SCHEDULE_DELAY", "600000", 1);
  // Overrides the fixture's 200ms and must come before init_all(), which starts the periodic
  // reader. TearDown puts the normal interval back.
  set_metrics_export_interval(600s);
  init_all();
  VLOG_INFO(kOtlpTestLogTarget, "pending line");
  count_event("otlp_pending", {});
  tracer("varnex-desktop").start_span("pending_span").end();
  // An empty request list here proves that whatever arrives later was sent by the shutdowns.
  EXPECT_TRUE(service_.get("requests").empty());

  shutdown_otlp_logs();
  shutdown_otlp_metrics();
  shutdown_otlp_traces();
  // Each shutdown waited for its export, so the stand-in already holds everything.
  EXPECT_EQ(records_with(service_.get("otlp/logs"), "pending line").size(), 1u);
  EXPECT_TRUE(last_point(service_.get("otlp/metrics"), "desktop_event_total", {{"event", "otlp_pending"}}));
  EXPECT_TRUE(service_.get("otlp/traces").contains("pending_span"));

  // The count is taken after the shutdown exports and compared after three more recordings, one
  // per signal, so a single late request would show.
  const auto before = service_.get("requests").size();
  VLOG_INFO(kOtlpTestLogTarget, "after close");
  tracer("varnex-desktop").start_span("after_close").end();
  count_event("otlp_after_close", {});
  // Nothing is left that could send: the bridge is empty and every export thread has ended.
  EXPECT_EQ(service_.get("requests").size(), before);
}

// A sign-in leaves the old providers to finish on their own, and closing the program must wait for
// those as well as for the current ones.
TEST_F(OtlpExportTest, ShutdownWaitsForTheProvidersASignInReplaced) {
  ::setenv("OTEL_BLRP_SCHEDULE_DELAY", "600000", 1);  // the line leaves only through a shutdown
  init_all();
  VLOG_INFO(kOtlpTestLogTarget, "before sign-in");
  // The replaced logs provider's last export is answered late, so its shutdown is still running when the
  // program closes right after the sign-in.
  service_.script({{"method", "POST"}, {"path", "/v1/logs"}, {"status", 200}, {"delayMs", 1500}});
  // This starts the delayed export of the queued line: its answer takes 1500ms.
  reinitialize_as("ana@example.com");

  shutdown_otlp_logs();
  shutdown_otlp_metrics();
  shutdown_otlp_traces();
  // A limit of zero allows no further waiting, so this holds only if the shutdowns above have
  // already waited for the replaced providers.
  EXPECT_TRUE(wait_for_replaced_providers(0ms));
}

// With export off, logging, events and spans must stay usable without sending a request, and a
// later sign-in must not switch export on.
TEST_F(OtlpExportTest, DisabledExportSendsNothingAndEverythingStillWorks) {
  ::setenv("DISABLE_OTLP", "1", 1);
  ::setenv("ENABLE_OTLP", "1", 1);  // the off switch wins
  std::string err = init_all();
  for (const char* signal : {"logs", "metrics", "traces"}) {
    EXPECT_NE(err.find(fmt::format("[OTLP][{}] Disabled (debug build or DISABLE_OTLP set; ENABLE_OTLP=1 overrides)\n",
                                   signal)),
              std::string::npos)
        << err;
  }
  ASSERT_NE(forwarder_, nullptr);  // the logger still gets its target

  VLOG_INFO(kOtlpTestLogTarget, "not exported");
  // Events are emitted with no meter provider installed here, so this call must cope with having
  // nowhere to record.
  emit_timed_event("otlp_off", 3.0, {}, EventResult::error("x"));
  auto span = tracer("varnex-desktop").start_span("app_startup");
  // Without a tracer provider, tracer() returns an empty Tracer whose span has no core, so it
  // reports that it is not recording and end() returns at once.
  EXPECT_FALSE(span.is_recording());
  span.end();

  // The rebuild looks at the switch again and must report each signal as disabled once more.
  err = reinitialize_as("ana@example.com");
  EXPECT_NE(err.find("[OTLP][logs] Disabled"), std::string::npos) << err;
  EXPECT_NE(err.find("[OTLP][metrics] Disabled"), std::string::npos) << err;
  EXPECT_NE(err.find("[OTLP][traces] Disabled"), std::string::npos) << err;
  VLOG_INFO(kOtlpTestLogTarget, "still not exported");

  shutdown_otlp_logs();
  shutdown_otlp_metrics();
  shutdown_otlp_traces();
  // No provider was ever built, so no thread exists that could still send.
  EXPECT_EQ(service_.get("requests"), json::array());
}

TEST(BatchSettingsFromEnv, DurationsAreWholeMillisecondsCutToAnHour) {
  const BatchSettings defaults{2048, 512, 1000ms, 30000ms};
  // 0ms can stand for "ignored" because a configured 0 is itself ignored, so it never is a real
  // expected duration.
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;  // for both the schedule delay and the export time-out
  } cases[] = {
      {"250", 250ms},
      {" 3600000 ", 3600000ms},
      {"3600001", std::chrono::milliseconds(kMaxBatchDuration)},
      {"9223372036854775808", std::chrono::milliseconds(kMaxBatchDuration)},   // 2^63
      {"18446744073709551615", std::chrono::milliseconds(kMaxBatchDuration)},  // 2^64 - 1
      {"18446744073709551616", 0ms},                                           // beyond 64 bits: ignored
      {"0", 0ms},
      {"-5", 0ms},
      {"1e3", 0ms},
      {"inf", 0ms},
      {"", 0ms},
  };
  // The defaults for the two durations differ, 1000ms and 30000ms, so a mix-up between them shows
  // in the rows whose value is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Both variables get the same text, so one table covers the delay and the time-out.
    testing_support::ScopedEnv delay("OTEL_BLRP_SCHEDULE_DELAY", c.value);
    testing_support::ScopedEnv timeout("OTEL_BLRP_EXPORT_TIMEOUT", c.value);
    const auto s = batch_settings_from_env("OTEL_BLRP", defaults);
    // 0ms in the table: the value is ignored and the default stays.
    EXPECT_EQ(s.scheduled_delay, c.expected == 0ms ? defaults.scheduled_delay : c.expected);
    EXPECT_EQ(s.export_timeout, c.expected == 0ms ? defaults.export_timeout : c.expected);
  }
}

// Each source decides only when all sources before it are silent. Where both files are given and
// the user file decides, the machine file says the opposite, so the result shows which was used.
TEST(OtlpSwitch, OffVariableThenOnVariableThenUserFileThenMachineFileThenOn) {
  using endpoint_config::EndpointFile;
  // Builds a file that has a telemetry section but perhaps no toggle in it, which is a different
  // case from having no file at all.
  auto file = [](std::optional<bool> otlp) {
    EndpointFile v;
    v.telemetry.emplace().otlp = otlp;
    return std::optional<EndpointFile>(v);
  };
  // The off variable counts as set by any text that is not blank, so "0" switches export off,
  // while two spaces leave it on.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<EndpointFile> user, machine;
    bool on;
  } cases[] = {
      {"nothing set", {}, std::nullopt, std::nullopt, true},
      {"off variable of spaces only", {{"DISABLE_OTLP", "  "}}, std::nullopt, std::nullopt, true},
      {"off variable 0 still switches off", {{"DISABLE_OTLP", "0"}}, std::nullopt, std::nullopt, false},
      {"off wins over on", {{"DISABLE_OTLP", "1"}, {"ENABLE_OTLP", "1"}}, std::nullopt, std::nullopt, false},
      {"on variable over the user file", {{"ENABLE_OTLP", "yes"}}, file(false), file(false), true},
      {"user file", {}, file(false), file(true), false},
      {"unset user toggle falls through", {}, file(std::nullopt), file(false), false},
      {"machine file alone", {}, std::nullopt, file(false), false},
  };
  for (const auto& c : cases) {
    // The lookup reads the case's own map, so variables set in the real environment cannot affect
    // the result.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(endpoint_config::resolve_endpoint_settings({env, c.user, c.machine}).otlp, c.on) << c.name;
  }
}

// Builds small directory trees, one folder per adapter with ifindex and address files, and expects
// the address in upper case or "unknown".
TEST(OtlpResource, HardwareAddressIsTheFirstAdapterWithANonZeroSixByteAddress) {
  struct Adapter {
    std::string name;
    int index;
    std::string address;  // "-" for no address file
  };
  // In the second case adapter b has index 2 and a has index 3, so b wins although a sorts first
  // by name. The 20-byte address of ib0 is passed over despite its lower index.
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::string expected;
  } cases[] = {
      {"loopback is all zeros",
       {{"lo", 1, "00:00:00:00:00:00"}, {"eth0", 2, "0a:1b:2c:3d:4e:5f"}},
       "0A:1B:2C:3D:4E:5F"},
      {"system order, not name order",
       {{"a", 3, "11:11:11:11:11:11"}, {"b", 2, "22:22:22:22:22:22"}},
       "22:22:22:22:22:22"},
      {"other lengths do not qualify",
       {{"ib0", 1, "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01"},
        {"tun0", 2, ""},
        {"sit0", 3, "-"},
        {"eth1", 4, "aa:bb:cc:00:00:01"}},
       "AA:BB:CC:00:00:01"},
      {"none qualifies", {{"lo", 1, "00:00:00:00:00:00"}}, "unknown"},
      {"no adapters", {}, "unknown"},
  };
  // The process id in the name keeps test processes running at the same time out of each other's
  // directories.
  const auto root = std::filesystem::temp_directory_path() / ("otlp-net-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    // Adapters of the previous case would otherwise still be there and could be chosen.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& a : c.adapters) {
      std::filesystem::create_directories(root / a.name);
      // The stream is a temporary that closes at the end of the statement, so the file is complete
      // before it is read.
      std::ofstream(root / a.name / "ifindex") << a.index << "\n";
      // An empty address still writes a file holding just a newline, which is a different case
      // from "-", where the file does not exist.
      if (a.address != "-") std::ofstream(root / a.name / "address") << a.address << "\n";
    }
    EXPECT_EQ(hardware_address_in(root), c.expected) << c.name;
  }
  std::filesystem::remove_all(root);
  EXPECT_EQ(hardware_address_in(root), "unknown");  // the list cannot be read
}

}  // namespace
}  // namespace varnex::telemetry
