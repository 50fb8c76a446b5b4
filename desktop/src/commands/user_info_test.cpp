// The signed-in user through the real command dispatcher: what get_user_info answers, what a sign-in switches
// (telemetry and error-report identity, the wake-up signal, the setup pipeline), and a sign-out racing sign-ins.
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/user_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/tasks/tasks.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/utils/app_handle.h"
#include "common/error_report/error_reporting.h"
#include "common/telemetry/otlp.h"
#include "common/telemetry/testing/otlp_export_fixture.h"
#include "common/telemetry/user_email.h"
#include "common/endpoint_config/endpoint_settings.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;

Answer call(const AppHandle& app, const char* name, json args) {
  return testing::call_command(app, name, std::move(args), "main", 30s);
}

struct World {
  AppHandle app;
  std::atomic<int> runs{0};
  World() {
    app.state().manage(std::make_shared<UserInfoState>());
    app.state().manage(std::make_shared<services::SetupPipeline>([this](const AppHandle&, std::stop_token) -> Status {
      ++runs;
      return {};
    }));
  }
  // A sign-in rebuilds the process-wide telemetry providers; their export threads must end before the process
  // does, or they run on while the exit handlers tear down the TLS library under them.
  ~World() {
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
  }
};

TEST(UserInfo, AnswersFollowSignInsAndEachSignInReplacesTheWholeUser) {
  World w;
  EXPECT_EQ(call(w.app, "get_user_info", json::object()).value, nullptr);

  struct Case {
    const char* name;
    json args;
    std::string answer;
    std::string saved_line;
  };
  const std::vector<Case> cases = {
      {"every member", {{"token", "tok-A"}, {"email", "ana@example.com"}, {"userId", "u-1"}, {"orgId", "o-1"},
                        {"orgName", "Lab"}, {"role", "admin"}},
       R"({"token":"tok-A","email":"ana@example.com","user_id":"u-1","org_id":"o-1","org_name":"Lab","role":"admin"})",
       "User info saved successfully for user: ana@example.com (org: Lab)"},
      {"second user leaves out the optionals; org id alone is a personal account",
       {{"token", "tok-B"}, {"email", "ben@example.com"}, {"userId", "u-2"}, {"orgId", "o-2"}, {"role", nullptr}},
       R"({"token":"tok-B","email":"ben@example.com","user_id":"u-2","org_id":"o-2"})",
       "User info saved successfully for user: ben@example.com (personal account)"},
      {"empty texts are kept, an empty org name is an org",
       {{"token", ""}, {"email", ""}, {"userId", ""}, {"orgName", ""}},
       R"({"token":"","email":"","user_id":"","org_name":""})", "User info saved successfully for user:  (org: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    auto set = call(w.app, "set_user_info", c.args);
    ASSERT_TRUE(set.ok) << set.value.dump();
    EXPECT_EQ(set.value, "User info saved successfully");
    EXPECT_EQ(call(w.app, "get_user_info", json::object()).value.dump(), c.answer);
    bool saw = false;
    for (const auto& r : capture.sink().records()) saw = saw || r.message == c.saved_line;
    EXPECT_TRUE(saw) << c.saved_line;
  }
  // A wrong type is refused by the bridge and changes nothing.
  auto refused = call(w.app, "set_user_info", json{{"token", 5}, {"email", "x@example.com"}, {"userId", "u-9"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(call(w.app, "get_user_info", json::object()).value["email"], "");
}

TEST(UserInfo, TheTokenReachesNoLogLineInSignInOrSignOut) {
  log::ScopedCapture capture;
  World w;
  ASSERT_TRUE(call(w.app, "set_user_info",
                   json{{"token", "tok-SECRET-77"}, {"email", "ana@example.com"}, {"userId", "u-1"}})
                  .ok);
  auto state = w.app.state().get<UserInfoState>();
  ASSERT_TRUE(clear_user_info(*state));
  ASSERT_TRUE(clear_user_info(*state));  // nobody signed in: succeeds as well
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) {
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
    if (r.message.find("forced-logout-trigger") != std::string::npos) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[delete_user_info] forced-logout-trigger | previous_user_email=ana@example.com "
                       "previous_user_id=u-1 had_token=true",
                       "[delete_user_info] forced-logout-trigger | previous_user_email=<none> "
                       "previous_user_id=<none> had_token=false"}));
  EXPECT_EQ(call(w.app, "get_user_info", json::object()).value, nullptr);
  EXPECT_EQ(telemetry::current_telemetry_email(), "anonymous");
}

// A task that took its place on the signal before the sign-in, even having seen nobody, is woken; the sign-in
// starts a pipeline run when none is going.
TEST(UserInfo, SignInWakesWaitersAndStartsThePipeline) {
  World w;
  auto* signal = auth_ready_signal(w.app);
  ASSERT_NE(signal, nullptr);
  auto interest = signal->listen();
  EXPECT_FALSE(w.app.state().get<UserInfoState>()->signed_in_user());
  std::atomic<bool> woken{false};
  std::jthread waiter([&](std::stop_token stop) { woken = signal->wait(interest, stop); });
  ASSERT_TRUE(call(w.app, "set_user_info", json{{"token", "t"}, {"email", "ana@example.com"}, {"userId", "u-1"}}).ok);
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(testing_support::eventually([&] { return w.runs.load() == 1; }, 10s, 10ms));
}

// Sign-ins and sign-outs racing: whatever order they land in, the identity that telemetry carries afterwards is
// the stored user's (or "anonymous" with nobody stored), never one user's state with another's identity.
TEST(UserInfo, RacingSignInAndSignOutLeaveIdentityAndStateTogether) {
  World w;
  auto state = w.app.state().get<UserInfoState>();
  for (int round = 0; round < 30; ++round) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        UserInfo user{"tok", fmt::format("user{}@example.com", i), fmt::format("u-{}", i), {}, {}, {}};
        EXPECT_TRUE(store_user_info(w.app, *state, user));
      });
      threads.emplace_back([&] { EXPECT_TRUE(clear_user_info(*state)); });
    }
    threads.clear();
    auto user = state->signed_in_user();
    ASSERT_EQ(telemetry::current_telemetry_email(), user ? user->email : "anonymous") << "round " << round;
  }
  ASSERT_TRUE(clear_user_info(*state));
}

}  // namespace
}  // namespace varnex::desktop::commands

// Sign-in through the dispatcher switches the identity that the next OTLP export and the next error report carry.
namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using namespace ::varnex::telemetry;
using namespace ::varnex::telemetry::otlp_export;

TEST_F(OtlpExportTest, SignInSetsTheIdentityOfTheNextExportAndErrorReport) {
  init_all();
  auto settings = endpoint_config::resolve_endpoint_settings({[](std::string_view) { return std::optional<std::string>(); },
                                                         std::nullopt, std::nullopt});
  ::testing::internal::CaptureStderr();
  auto guard = error_report::init_error_reporting(
      {settings, fmt::format("http://5f3c9a1e7b2d4c6f8a0e1d3b5c7f9a2e@127.0.0.1:{}/42", service_.port())});
  auto target = error_report::error_report_log_target(
      {settings, fmt::format("http://5f3c9a1e7b2d4c6f8a0e1d3b5c7f9a2e@127.0.0.1:{}/42", service_.port())});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(guard && guard->client() && target);
  log::add_sink(target);

  AppHandle app;
  app.state().manage(std::make_shared<commands::UserInfoState>());
  const std::string token = "tok-5b9e0c7d1a2f4e6b8c0d";
  ::testing::internal::CaptureStderr();
  auto set = commands::call(app, "set_user_info",
                            json{{"token", token}, {"email", "ana@example.com"}, {"userId", "u-1"}});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set.ok);
  VLOG_INFO("varnex_desktop_lib::commands::user_info_test", "after sign-in");
  VLOG_ERROR("varnex_desktop_lib::commands::user_info_test", "failure after sign-in");
  ASSERT_TRUE(guard->client()->flush(10s));
  log::remove_sink(target);
  shutdown_otlp_logs();
  shutdown_otlp_metrics();
  shutdown_otlp_traces();

  auto logs = service_.get("otlp/logs");
  auto after = records_with(logs, "after sign-in");
  ASSERT_FALSE(after.empty()) << logs.dump();
  EXPECT_EQ(after[0]["resource"]["user.email"], "ana@example.com");
  auto events = service_.get("errors")["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["user"], json({{"id", "u-1"}, {"email", "ana@example.com"}}));
  // Nothing the stand-in recorded (OTLP bodies, error envelopes, headers) holds the token.
  for (const auto& r : service_.get("requests")) {
    EXPECT_EQ(r.dump().find(token), std::string::npos) << r["path"];
    if (r["bodyKind"] == "base64") EXPECT_EQ(base64_decode(r["body"]).find(token), std::string::npos) << r["path"];
  }
  EXPECT_TRUE(commands::clear_user_info(*app.state().get<commands::UserInfoState>()));
}

}  // namespace
}  // namespace varnex::desktop::commands
