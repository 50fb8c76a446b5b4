// The reset from scratch against the real wsl.exe stand-in, settings store and .env file, with the real pipeline
// state whose run (scripted steps) waits for a sign-in when the reset comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/commands/setup/clear_and_start_from_scratch.h"
#include "desktop/src/commands/setup/setup_run.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using testing_support::eventually;

TEST(AugmentedPathTest, InheritedPathOrTheFallback) {
  const std::string prefix = "/usr/local/bin:/usr/local/sbin:/opt/homebrew/bin:/opt/homebrew/sbin";
  {
    app_folders::testing::ScopedEnv path("PATH", "/a:/b");
    EXPECT_EQ(augmented_path(), prefix + ":/a:/b");
  }
  {
    app_folders::testing::ScopedEnv path("PATH", "/bad\xff");
    EXPECT_EQ(augmented_path(), prefix + ":/usr/bin:/bin:/usr/sbin:/sbin");
  }
  {
    app_folders::testing::ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(augmented_path(), prefix + ":/usr/bin:/bin:/usr/sbin:/sbin");
  }
}

class ResetTest : public platform::testing::RuntimeWorldTest {
 public:
  ResetTest() : RuntimeWorldTest("setup") {}
  void SetUp() override {
    RuntimeWorldTest::SetUp();
    if (IsSkipped()) return;
    utils::reset_stores_for_testing();
    ops_.health_check = [this](const AppHandle&) -> Result<SetupHealth> {
      ++health_checks_;
      SetupHealth h;
      h.vm_runtime_installed = h.vm_exists = h.needs_gateway = true;
      return h;
    };
    ops_.ensure_vm = [](const AppHandle&) { return Status(); };
    ops_.preload_images = [](const AppHandle&) { return local_runtime::PreloadOutcome{}; };
    ops_.gateway_and_pull = [this](const AppHandle&, const std::string&, bool, const std::string&) {
      ++gateway_attempts_;
      return Status();
    };
    rec_.app.state().manage(runtime_);
    rec_.app.state().manage(users_);
    rec_.app.state().manage(pipeline_);
    track(runtime_);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      pipeline_->end_current_run();
      EXPECT_TRUE(pipeline_->wait_until_idle(std::chrono::steady_clock::now() + 30s));
      utils::reset_stores_for_testing();
    }
    RuntimeWorldTest::TearDown();
  }

  static bool registered() { return local_runtime::windows::is_distro_registered(wsl::kDistroName); }
  std::size_t logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  log::ScopedCapture cap_;
  utils::testing::RecordingApp rec_;
  SetupRunOps ops_;
  std::shared_ptr<platform::RuntimeState> runtime_ = std::make_shared<platform::RuntimeState>();
  std::shared_ptr<UserInfoState> users_ = std::make_shared<UserInfoState>();
  std::shared_ptr<services::SetupPipeline> pipeline_ = std::make_shared<services::SetupPipeline>(
      [this](const AppHandle& app, std::stop_token stop) { return run_pipeline(app, stop, ops_); });
  services::VmLifecycle lifecycle_;
  std::atomic<int> health_checks_{0}, gateway_attempts_{0};
};

// Everything goes, the run that waited for the sign-in ends without a trace, and a fresh run starts; a sign-in
// afterwards reaches only the fresh run.
TEST_F(ResetTest, RemovesEverythingAndEndsTheWaitingRun) {
  ASSERT_NO_FATAL_FAILURE(import());
  ASSERT_TRUE(utils::write_env_file(utils::env_file_path(),
                                    {{"GATEWAY_URL", "http://127.0.0.1:9"}, {"CONNECTION_TOKEN", "tok-1"}}));
  ASSERT_TRUE(utils::store_set(rec_.app, "selected_docker_image_id", "team/ws:1"));
  ASSERT_TRUE(utils::store_set(rec_.app, "instance_name", "ana Desktop 101"));
  pipeline_->set_last_setup_error("an older failure");
  pipeline_->spawn_if_idle(rec_.app);
  ASSERT_TRUE(eventually([&] { return logged("[SetupPipeline] Waiting for auth (user login)...") == 1; }, 20s));

  EXPECT_TRUE(clear_and_start_from_scratch(rec_.app, {&lifecycle_}).is_null());

  EXPECT_FALSE(std::filesystem::exists(utils::env_file_path()));
  EXPECT_FALSE(std::filesystem::exists(utils::store_path()));
  EXPECT_FALSE(utils::store_get(rec_.app, "selected_docker_image_id").value());
  EXPECT_FALSE(registered());
  EXPECT_TRUE(lifecycle_.health_monitor_stop_requested());
  EXPECT_EQ(lifecycle_.current_phase(), services::VmPhase::Idle);
  EXPECT_EQ(logged("[clear_and_start_from_scratch] wsl --unregister varnex-vm succeeded"), 1u);
  EXPECT_EQ(logged("[VmLifecycle] Phase Idle → Setup (begin_operation)"), 1u);
  // The old run ended and the fresh one waits for the sign-in from its own health check.
  ASSERT_TRUE(eventually([&] { return logged("[SetupPipeline] Waiting for auth (user login)...") == 2; }, 20s));
  EXPECT_EQ(health_checks_.load(), 2);
  EXPECT_EQ(logged("[SetupPipeline] Pipeline stopped before it finished: Setup pipeline run stopped"), 1u);
  EXPECT_FALSE(pipeline_->last_setup_error());
  EXPECT_EQ(rec_.webview->count("setup-pipeline-error"), 0u);

  ASSERT_TRUE(store_user_info(rec_.app, *users_, UserInfo{"tok", "ana@example.com", "user-1", {}, {}, {}}).ok());
  ASSERT_TRUE(eventually([&] { return logged("[SetupPipeline] Waiting for image selection...") == 1; }, 20s));
  ASSERT_TRUE(utils::store_set(rec_.app, "selected_docker_image_id", "team/ws:2"));
  pipeline_->notify_image_selected();
  ASSERT_TRUE(pipeline_->wait_until_idle(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(gateway_attempts_.load(), 1);
}

// A hung `wsl --terminate` or `wsl --unregister` is killed at its limit: the reset goes on with its next step,
// ends, and lets go of the set-up guard, so the lifecycle can be taken again at once.
TEST_F(ResetTest, AHungWslStepIsKilledAtItsLimitAndTheGuardIsReleased) {
  struct Case {
    const char* what;
    std::vector<std::string> hangs;
    std::string timed_out;  // the step cut short
    bool registered_after;
  } cases[] = {
      {"terminate hangs", {"--terminate", "varnex-vm"}, "wsl --terminate varnex-vm", false},
      {"unregister hangs", {"--unregister", "varnex-vm"}, "wsl --unregister varnex-vm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(import());
    const nlohmann::json hang = {{"action", "hang"}, {"match", c.hangs}};
    write_control(nlohmann::json{{"faults", nlohmann::json::array({hang})}}.dump());
    forget_invocations();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(clear_and_start_from_scratch(rec_.app, {&lifecycle_, 1s, 1s}).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    write_control("{}");

    EXPECT_EQ(logged("[clear_and_start_from_scratch] " + c.timed_out + " failed to execute: clear_and_start_from_scratch:" +
                     c.timed_out + " timed out after 1s"),
              1u);
    EXPECT_EQ(logged("[clear_and_start_from_scratch] Environment reset complete"), 1u);
    EXPECT_EQ(registered(), c.registered_after);
    EXPECT_EQ(lifecycle_.current_phase(), services::VmPhase::Idle);
    EXPECT_TRUE(lifecycle_.try_begin_operation(services::VmPhase::Setup).ok()) << "the set-up guard is still held";
    // The hung wsl.exe was killed and reaped.
    for (const auto& run : invocations()) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(run.pid)));
    cap_.sink().clear();
  }
}

// Nothing to remove: each missing piece is logged as such and the reset still ends with null and a fresh run.
TEST_F(ResetTest, NothingThereIsNoFailure) {
  EXPECT_TRUE(clear_and_start_from_scratch(rec_.app, {&lifecycle_}).is_null());
  EXPECT_EQ(logged("[clear_and_start_from_scratch] .env not found at " + utils::env_file_path().string() +
                   " (already gone)"),
            1u);
  // Clearing the store saves it empty; the file then goes with the next step.
  EXPECT_FALSE(std::filesystem::exists(utils::store_path()));
  EXPECT_EQ(logged("[clear_and_start_from_scratch] wsl --terminate varnex-vm exited with "), 1u);
  EXPECT_EQ(logged("[clear_and_start_from_scratch] wsl --unregister varnex-vm exited with "), 1u);
  EXPECT_EQ(logged("[clear_and_start_from_scratch] Environment reset complete"), 1u);
  ASSERT_TRUE(eventually([&] { return health_checks_.load() == 1; }, 20s));
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
