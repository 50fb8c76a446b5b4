#include "installer/src/base/telemetry.h"

#include "installer/src/base/diag_log.h"
#include "installer/src/base/endpoints.h"

#include "common/testing/eventually.h"
#include "common/testing/http_listener.h"
#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace varnex::installer {
namespace {

using testing_support::ScopedEnv;
using testing_support::ServiceProcess;
using testing_support::TempDir;

// Each telemetry switch unset and the endpoint file and data folder in a folder of the test's own.
struct TelemetryFixture : ::testing::Test {
  TempDir tmp;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  TelemetryFixture() {
    for (const char* v : {"DISABLE_OTLP", "ENABLE_OTLP", "OTLP_ENDPOINT", "NAMESPACE"}) set(v, std::nullopt);
    set("VARNEX_MACHINE_ENDPOINT_CONFIG", (tmp.path() / "endpoint.json").string());
    set("VARNEX_DRIVE_C", tmp.path().string());
    set("ProgramData", "C:\\ProgramData");
  }
  // An empty optional unsets the variable. Setting a name again adds another override and leaves
  // the earlier one in the list.
  void set(const char* name, std::optional<std::string> value) {
    env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  // The temporary stream truncates the file and closes it at the end of the statement, so the next
  // call under test sees the complete new text.
  void endpoint_file(const std::string& text) { std::ofstream(tmp.path() / "endpoint.json") << text; }
};

// Climbs the precedence from the weakest source to the strongest: build type, endpoint file,
// ENABLE_OTLP, DISABLE_OTLP. The weaker settings stay in place at each step, so the stronger one
// has to overrule them.
TEST_F(TelemetryFixture, EnableRule) {
#ifdef NDEBUG
  const bool release = true;
#else
  const bool release = false;
#endif
  EXPECT_EQ(otlp_disabled(), !release);
  set("ENABLE_OTLP", "  ");  // blank counts as unset
  EXPECT_EQ(otlp_disabled(), !release);
  endpoint_file(R"({"telemetry":{"otlp":false}})");
  // ENABLE_OTLP is still blank, so the file decides.
  EXPECT_TRUE(otlp_disabled());
  set("ENABLE_OTLP", "1");
  // The file still says false, which the variable now overrules.
  EXPECT_FALSE(otlp_disabled());
  set("DISABLE_OTLP", "1");
  EXPECT_TRUE(otlp_disabled());
  set("DISABLE_OTLP", " ");
  set("ENABLE_OTLP", std::nullopt);
  endpoint_file(R"({"telemetry":{"otlp":true}})");
  // Both variables count as unset again, so the file's true decides, even in a debug build where
  // the default is off.
  EXPECT_FALSE(otlp_disabled());
}

TEST(TelemetrySeverity, FromClass) {
  EXPECT_EQ(severity_for_class("user_fixable"), 13);
  EXPECT_EQ(severity_for_class("fatal"), 17);
  // The comparison is case-sensitive, so a capital letter makes this an unknown class, which
  // counts as an error.
  EXPECT_EQ(severity_for_class("User_fixable"), 17);
  EXPECT_EQ(severity_text(13), "WARN");
  EXPECT_EQ(severity_text(17), "ERROR");
  EXPECT_EQ(severity_text(9), "INFO");
}

TEST_F(TelemetryFixture, ResourceDescribesTheInstallerRun) {
  set("COMPUTERNAME", "  ");
  set("USERNAME", "ana");
  set("NAMESPACE", "staging");
  const auto r = installer_resource();
  auto get = [&r](const std::string& key) -> otlp::AnyValue {
    for (const auto& kv : r.attributes)
      if (kv.key == key) return kv.value;
    // ADD_FAILURE rather than an ASSERT, because fatal assertions can only be used in functions
    // returning void.
    ADD_FAILURE() << "no " << key;
    return {};
  };
  auto text = [&get](const std::string& key) { return std::get<std::string>(get(key).value); };
  EXPECT_EQ(text("service.name"), "desktop");
  EXPECT_EQ(text("deployment.environment"), "staging");
  EXPECT_EQ(text("k8s.namespace.name"), "staging");
  EXPECT_EQ(text("app.version"), "3.0.17");
  EXPECT_EQ(text("os.type"), "windows");
  // COMPUTERNAME was set to two spaces, which counts as unset.
  EXPECT_EQ(text("host.name"), "unknown");
  EXPECT_EQ(text("host.username"), "ana");
  EXPECT_EQ(text("site"), resolved_base_url());
  EXPECT_FALSE(text("site").empty());
  EXPECT_EQ(text("user.email"), "anonymous");
  EXPECT_EQ(text("mode"), "installer");
  EXPECT_EQ(text("installer.correlation_id"), correlation_id());
  EXPECT_EQ(std::get<bool>(get("installer.elevated").value), ::geteuid() == 0);
  // installer_resource does not set this key itself, so finding it shows that the library's
  // defaults were kept.
  EXPECT_FALSE(text("telemetry.sdk.name").empty());
}

// The collector is the service stand-in; everything here runs through the process-wide telemetry, as the
// installer's start-up will.
TEST_F(TelemetryFixture, DiagnosticLinesAndFailuresReachTheCollector) {
  ServiceProcess service;
  set("ENABLE_OTLP", "1");
  set("OTLP_ENDPOINT", service.url("/"));
  init_telemetry();
  ASSERT_TRUE(telemetry_running());
  init_telemetry();  // a second start changes nothing

  diag_log_line("installer started");
  record_last_error("Not enough disk space to install.", "user_fixable", "preflight");
  record_last_error("wsl is broken", "fatal", "enable_wsl");
  ASSERT_TRUE(shutdown_telemetry());

  nlohmann::json records;
  // A flushed record counts as exported even if its request failed, so the flush alone does not
  // prove arrival. The service is polled until it lists the records.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        records = service.get("otlp/logs");
        return records.size() >= 3;  // the INFO line and one record per failure
      },
      std::chrono::seconds(20)));
  // These point into records, which must not be reassigned or changed while they are in use.
  const nlohmann::json* info = nullptr;
  const nlohmann::json* warn = nullptr;
  const nlohmann::json* error = nullptr;
  for (const auto& r : records) {
    EXPECT_EQ(r["scope"]["name"], "varnex-desktop-installer");
    EXPECT_EQ(r["resource"]["installer.correlation_id"], correlation_id());
    if (r["body"] == "installer started") info = &r;
    // One failure of each class was recorded, so the severity number is enough to tell them apart.
    if (r["severityNumber"] == 13) warn = &r;
    if (r["severityNumber"] == 17) error = &r;
  }
  ASSERT_TRUE(info && warn && error) << records.dump(2);
  EXPECT_EQ((*info)["severityText"], "INFO");
  EXPECT_EQ((*info)["severityNumber"], 9);
  EXPECT_TRUE((*info)["attributes"].empty());
  EXPECT_EQ((*warn)["severityText"], "WARN");
  EXPECT_EQ((*warn)["body"], "Not enough disk space to install.");
  EXPECT_EQ((*warn)["attributes"], (nlohmann::json{{"error.class", "user_fixable"}, {"installer.phase", "preflight"}}));
  EXPECT_EQ((*error)["severityText"], "ERROR");
  EXPECT_EQ((*error)["attributes"]["error.class"], "fatal");
  // The failure's diagnostic line is not sent as an INFO record of its own.
  for (const auto& r : records) EXPECT_FALSE(r["body"].get<std::string>().starts_with("ERROR ["));

  // The same correlation id names the run's log file, which holds the line.
  std::ifstream log(tmp.path() / "ProgramData" / "Varnex" / "Desktop" / "logs" / ("stage1-" + correlation_id() + ".log"));
  std::string first;
  ASSERT_TRUE(std::getline(log, first));
  EXPECT_TRUE(first.ends_with("[" + correlation_id() + "] installer started")) << first;
}

TEST_F(TelemetryFixture, DisabledSendsNothing) {
  if (telemetry_running()) GTEST_SKIP() << "telemetry already started in this process";
  ServiceProcess service;
  set("DISABLE_OTLP", "1");
  set("ENABLE_OTLP", "1");
  set("OTLP_ENDPOINT", service.url("/"));
  // Both switches are on here, so staying off depends on DISABLE_OTLP being tested first.
  init_telemetry();
  EXPECT_FALSE(telemetry_running());
  diag_log_line("installer started");
  record_last_error("Not enough disk space to install.", "user_fixable", "preflight");
  EXPECT_TRUE(shutdown_telemetry());
  // Let a stray export arrive if there were one: the stand-in answers its control API only after it.
  diag_log_line("after");
  EXPECT_TRUE(service.get("otlp/logs").empty());
}

TEST(TelemetryQueue, BehindADeadCollectorInfoGivesWayAndFailuresAreKept) {
  // A collector that takes connections and never answers: each export waits its full time-out.
  std::uint16_t port = 0;
  const int fd = testing_support::listen_on_loopback(port);
  ASSERT_GE(fd, 0);
  std::string error;
  auto exporter = LogExport::start("http://127.0.0.1:" + std::to_string(port) + "/", otlp::Resource{}, &error);
  ASSERT_TRUE(exporter) << error;
  EXPECT_EQ(exporter->url(), "http://127.0.0.1:" + std::to_string(port) + "/v1/logs");
  // That is 4096 + 100 = 4196 INFO records. If the thread has not yet taken one, 4096 are accepted
  // and 100 dropped; if it already holds one in its hanging request, 4097 are accepted and 99
  // dropped.
  const std::uint64_t infos = kMaxQueuedRecords + 100;
  for (std::uint64_t i = 0; i < infos; ++i) exporter->send(kSeverityInfo, "line", {});
  // Sent when the queue is already full, so these are accepted only because their severity is
  // above INFO.
  for (int i = 0; i < 3; ++i) exporter->send(kSeverityWarn, "failure", {{"error.class", "user_fixable"}});
  const auto stats = exporter->stats();
  // At most one record left the queue for the hanging export; every failure was taken.
  EXPECT_GE(stats.dropped_info, 99u);
  EXPECT_LE(stats.dropped_info, 100u);
  // Each send is counted either as accepted or as dropped, so the sum is 4196 + 3 = 4199 however
  // the thread was scheduled.
  EXPECT_EQ(stats.accepted + stats.dropped_info, infos + 3);
  // The hanging request outlasts 50 ms by far, so the exported count cannot reach the target in
  // time.
  EXPECT_FALSE(exporter->flush(std::chrono::milliseconds(50)));
  exporter.reset();  // stops the export thread, cancelling the hanging request
  ::close(fd);
}

TEST(TelemetryOff, SendingWithoutStartIsANoOp) {
  if (telemetry_running()) GTEST_SKIP() << "telemetry already started in this process";
  send_log_record(kSeverityInfo, "nothing", {{"a", "b"}});
  EXPECT_TRUE(shutdown_telemetry());
  // The drop counter belongs to a LogExport; with none running the answer is zero, although the
  // record above was discarded.
  EXPECT_EQ(dropped_telemetry_records(), 0u);
}

TEST(TelemetryExporter, UnbuildableCollectorIsReported) {
  std::string error;
  // The origin is refused while the exporter is being built, before a thread is spawned, so the
  // error must carry the build prefix.
  EXPECT_FALSE(LogExport::start("not a url", otlp::Resource{}, &error));
  EXPECT_TRUE(error.starts_with("failed to build OTLP LogExporter: ")) << error;
}

}  // namespace
}  // namespace varnex::installer
