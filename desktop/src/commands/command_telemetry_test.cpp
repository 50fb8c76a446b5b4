// What a command exports through telemetry: a sign-in through the command dispatcher, with the hosted-service
// stand-in as the collector.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/testing/test_rows.h"
#include "desktop/src/utils/app_handle.h"
#include "common/telemetry/events.h"
#include "common/telemetry/instruments.h"
#include "common/telemetry/otlp.h"
#include "common/telemetry/testing/otlp_export_fixture.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using namespace ::varnex::telemetry;
using nlohmann::json;

using namespace otlp_export;

constexpr const char* kLogTarget = "varnex_desktop_lib::commands::command_telemetry_test";

// Signing in goes through the command dispatcher with a login token; whatever the program then exports (log
// records of the sign-in and after it, counters, spans, the rebuilt resource) must not contain the token.
TEST_F(OtlpExportTest, TheLoginTokenNeverLeavesWithTheTelemetry) {
  const std::string token = "tok-7c1e9a44b0d2f3c5e6a7b8c9d0e1f2a3";
  init_all();
  AppHandle app;
  app.state().manage(std::make_shared<commands::testing::UserInfoState>(commands::testing::UserInfoState{""}));
  tasks::OneShot<commands::Answer> answered;
  commands::CommandCall call{"set_user_info", json{{"token", token}, {"email", "ana@example.com"}, {"userId", "u-1"}},
                             app, commands::CallingWindow{"main"},
                             commands::AnswerChannel("set_user_info",
                                                     [answered](commands::Answer a) { answered.set(std::move(a)); })};
  ASSERT_TRUE(commands::invoke_handler(commands::testing::test_table(), std::move(call)));
  auto answer = answered.wait_for(60s);
  ASSERT_TRUE(answer && answer->ok);
  reinitialize_as("ana@example.com");
  VLOG_INFO(kLogTarget, "signed in and working");
  emit_event("otlp_after_sign_in", {attr("user_id", "u-1")}, EventResult::ok());
  tracer("varnex-desktop").start_span("after_sign_in").end();

  shutdown_otlp_logs();
  shutdown_otlp_metrics();
  shutdown_otlp_traces();

  // The sign-in itself was exported (so the search below looks at the right records).
  auto logs = service_.get("otlp/logs");
  EXPECT_FALSE(records_with(logs, "set_user_info").empty()) << logs.dump();
  EXPECT_FALSE(records_with(logs, "signed in and working").empty());

  auto requests = service_.get("requests");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    ASSERT_EQ(r["bodyKind"], "base64") << r.dump();
    EXPECT_EQ(base64_decode(r["body"]).find(token), std::string::npos) << r["path"];
    EXPECT_EQ(r["headers"].dump().find(token), std::string::npos) << r["path"];
  }
  for (const char* signal : {"otlp/logs", "otlp/metrics", "otlp/traces"})
    EXPECT_EQ(service_.get(signal).dump().find(token), std::string::npos) << signal;
}

}  // namespace
}  // namespace varnex::desktop::commands
