// Signing out while wsl.exe hangs (the stand-in's hang switch): every step of the wipe that runs a program is
// cut short at its limit, the steps after it still run, and what was not done is reported.
#include "desktop/src/commands/sign_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/commands/setup/handle_image_selection.h"
#include "desktop/src/platform/compose_env.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/otlp.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::commands {
namespace {

using namespace std::chrono_literals;

class SignOutTest : public platform::testing::RuntimeWorldTest {
 public:
  SignOutTest() : RuntimeWorldTest("commands") {}
  void SetUp() override {
    RuntimeWorldTest::SetUp();
    if (IsSkipped()) return;
    utils::reset_stores_for_testing();
    old_limits_ = wsl::set_wsl_time_limits({1s, 1s});
    rec_.app.state().manage(runtime_);
    rec_.app.state().manage(users_);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      wsl::set_wsl_time_limits(old_limits_);
      utils::reset_stores_for_testing();
      // A sign-in rebuilds the telemetry providers; their export threads end before the process does.
      telemetry::shutdown_otlp_logs();
      telemetry::shutdown_otlp_metrics();
      telemetry::shutdown_otlp_traces();
    }
    RuntimeWorldTest::TearDown();
  }

  log::ScopedCapture cap_;
  utils::testing::RecordingApp rec_;
  std::shared_ptr<platform::RuntimeState> runtime_ = std::make_shared<platform::RuntimeState>();
  std::shared_ptr<UserInfoState> users_ = std::make_shared<UserInfoState>();
  wsl::WslTimeLimits old_limits_;
};

TEST_F(SignOutTest, HungWslStepsAreCutShortAndWhatWasNotDoneIsReported) {
  struct Case {
    const char* what;
    std::vector<std::string> hangs;  // the arguments whose runs hang
  } cases[] = {
      {"every run in the distribution hangs", {"-d", wsl::kDistroName}},
      {"only the removal of the distribution's copy hangs", {"rm", "-f", wsl::kVmEnvFile}},
  };
  const services::TeardownLimits short_limits{1s, 1s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cap_.sink().clear();
    ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), {{"CONNECTION_TOKEN", "tok-hang-1"}}).ok());
    for (const char* key : kSignOutStoreKeys) ASSERT_TRUE(utils::store_set(rec_.app, key, "v").ok()) << key;
    ASSERT_TRUE(store_user_info(rec_.app, *users_, {"tok-user-1", "ana@example.com", "u-1"}).ok());
    const nlohmann::json hang = {{"action", "hang"}, {"match", c.hangs}};
    write_control(nlohmann::json{{"faults", nlohmann::json::array({hang})}}.dump());

    const auto started = std::chrono::steady_clock::now();
    auto answer = sign_out(rec_.app, *users_, {}, short_limits);
    // Five bounded runs at most (two variable pushes, two compose runs, the removal), a second each.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    write_control("{}");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, nlohmann::ordered_json("User info removed successfully"));

    // The steps after the hung ones ran.
    EXPECT_FALSE(users_->signed_in_user().has_value());
    EXPECT_FALSE(std::filesystem::exists(utils::env_file_path()));
    for (const char* key : kSignOutStoreKeys)
      EXPECT_EQ(utils::store_get_string(rec_.app, key).value(), std::nullopt) << key;
    // And what was not done is said.
    EXPECT_TRUE(cap_.sink().contains("[delete_user_info] wsl rm /run/varnex/env did not finish: wsl rm env timed out "
                                     "after 1s"));
    EXPECT_TRUE(cap_.sink().contains("[delete_user_info] Local-runtime wipe incomplete: "));
    EXPECT_TRUE(cap_.sink().contains("guest env file not deleted: wsl rm env timed out after 1s"));
    // Every hung wsl.exe was killed and reaped.
    for (const auto& run : invocations()) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(run.pid)));
  }
}

// A reset signs the person out while the distribution is being imported anew, so the wipe's steps in it take
// seconds; meanwhile the person signs in again and chooses an image. The choice waits for the wipe and outlives
// it, where a late removal of the wipe used to take it away again.
TEST_F(SignOutTest, AChoiceMadeWhileAWipeRunsOutlivesIt) {
  ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), {{"CONNECTION_TOKEN", "tok-old"}}).ok());
  for (const char* key : kSignOutStoreKeys) ASSERT_TRUE(utils::store_set(rec_.app, key, "old").ok()) << key;
  ASSERT_TRUE(store_user_info(rec_.app, *users_, {"tok-user-1", "ana@example.com", "u-1"}).ok());
  const nlohmann::json hang = {{"action", "hang"}, {"match", {"-d", wsl::kDistroName}}};
  write_control(nlohmann::json{{"faults", nlohmann::json::array({hang})}}.dump());

  std::thread wipe([&] { (void)sign_out(rec_.app, *users_, {}, services::TeardownLimits{1s, 1s}); });
  const bool began = testing_support::eventually(
      [&] { return cap_.sink().contains("[delete_user_info] Starting local-runtime wipe for logout"); }, 30s);
  Result<std::string> saved = err(std::string("not tried"));
  if (began) {
    EXPECT_TRUE(store_user_info(rec_.app, *users_, {"tok-user-2", "ana@example.com", "u-1"}).ok());
    saved = setup::save_image_selection(rec_.app, *users_, {"varnex/sandbox:test", false, 0.5, 0.25});
  }
  wipe.join();
  write_control("{}");
  ASSERT_TRUE(began);
  ASSERT_TRUE(saved.ok()) << saved.error();

  EXPECT_EQ(utils::store_get_string(rec_.app, "selected_docker_image_id").value(), "varnex/sandbox:test");
  EXPECT_TRUE(utils::store_get_string(rec_.app, "instance_name").value().has_value());
  // What the signed-out user had is gone all the same.
  EXPECT_FALSE(std::filesystem::exists(utils::env_file_path()));
  EXPECT_EQ(utils::store_get_string(rec_.app, "connection_id").value(), std::nullopt);
}

}  // namespace
}  // namespace varnex::desktop::commands
