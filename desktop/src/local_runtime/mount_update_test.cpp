/*
 * Checks the mount update without a container engine: how exit codes and out-of-memory hints are
 * read from error text, which sandbox names are picked, and what a run reports. The runs pass a
 * real permit from the process-wide semaphore and a recording app, then compare events, log lines
 * and telemetry with the outcome. Because that semaphore is shared, each run must leave it free
 * for the next test. The last test blocks a platform halfway through its update to see who holds
 * the permit meanwhile.
 */
#include "desktop/src/local_runtime/mount_update.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/platform/testing/quiet_platform.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::local_runtime {
namespace {

using namespace std::chrono_literals;
using app_folders::testing::ScopedEnv;
using app_folders::testing::TempDir;

TEST(ExitCodeFromError, ReadsTheCodeAfterTheExitMarker) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> code;
  };
  // Between the parentheses a signed decimal may stand, with blanks around it, and nothing else: a
  // lone sign, "1 2", hex digits or a missing closing parenthesis give no code. 2147483647 is the
  // largest 32-bit value, so 2147483648 gives none either. The smallest is written as -2147483647
  // - 1 because the literal 2147483648 does not fit a 32-bit int.
  for (const Case& c : std::initializer_list<Case>{
           {"VM command exited Some(137): Killed", 137},
           {"Compose up failed: VM command exited Some(1): no such service", 1},
           {"VM command exited Some(-1): ", -1},
           {"VM command exited None: lost", std::nullopt},
           {"VM COMMAND EXITED SOME( 42 ): x", 42},
           {"wsl --shutdown failed (exit Some(3)): boom", 3},
           {"EXIT Some(+7)", 7},
           {"exited some(2147483647)", 2147483647},
           {"exited some(-2147483648)", -2147483647 - 1},
           {"exited some(2147483648)", std::nullopt},
           {"exited some(-)", std::nullopt},
           {"exited some()", std::nullopt},
           {"exited some(1 2)", std::nullopt},
           {"exited some(0x10)", std::nullopt},
           {"exited some(12", std::nullopt},
           {"exited with 137", std::nullopt},
           {"", std::nullopt},
           // "exited some(" wins over an earlier "exit some(".
           {"exit Some(5) then exited Some(6)", 6},
       })
    EXPECT_EQ(exit_code_from_error(c.text), c.code) << c.text;
}

docker::ContainerSummary with_names(std::vector<std::string> names) {
  docker::ContainerSummary c;
  c.names = std::move(names);
  return c;
}

TEST(CollectSandboxNames, KeepsEveryPrefixedNameInListOrder) {
  std::vector<docker::ContainerSummary> list = {
      with_names({"/varnex_sandbox"}),                     // no underscore after "sandbox"
      with_names({"/varnex_sandbox_b", "/varnex_sandbox_c"}),  // two names, both removed
      docker::ContainerSummary{},                             // no names at all
      with_names({"/orchestrator", "/varnex_sandbox_a"}),
      with_names({"varnex_sandbox_x", "/my_varnex_sandbox_y", "/varnex_sandbox_"}),
  };
  // The leading slash and the final underscore both belong to the prefix, so "varnex_sandbox_x"
  // and "/my_varnex_sandbox_y" drop out, while the bare "/varnex_sandbox_" stays. Nothing is
  // sorted: b and c come before a because their container is listed first.
  EXPECT_EQ(collect_sandbox_names(list), (std::vector<std::string>{"/varnex_sandbox_b", "/varnex_sandbox_c",
                                                                   "/varnex_sandbox_a", "/varnex_sandbox_"}));
  EXPECT_TRUE(collect_sandbox_names({with_names({"/varnex_sandbox"})}).empty());
}

// No engine is reachable in these tests: the diagnosis rests on the text alone.
class NoEngineTest : public ::testing::Test {
 protected:
  // Points the application data variable at a fresh temporary folder, so that settings already on
  // the machine do not decide the outcome.
  void SetUp() override { local_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.path().string()); }
  void TearDown() override {
    // The update starts the inspect loop; it must be gone before the process tears its statics down.
    EXPECT_TRUE(services::stop_inspect_loop(runtime_));
  }
  platform::RuntimeState runtime_;  // no port allocated: no engine answers
  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the override ends while the folder it names
  // still exists.
  std::unique_ptr<ScopedEnv> local_;
};

using ProbeOomTest = NoEngineTest;

TEST_F(ProbeOomTest, TextRules) {
  struct Case {
    const char* text;
    bool oom;
    std::optional<std::int32_t> code;
  };
  // 137 is 128 plus signal 9, the kill an out-of-memory condition ends in, so it raises suspicion
  // by itself; 143 (signal 15, an ordinary termination) is reported as a code only. The words
  // "oom" and "out of memory" raise suspicion without yielding a code, and "exited 0" lacks the
  // "Some(" marker, so it yields none.
  for (const Case& c : std::initializer_list<Case>{
           {"Compose up failed: VM command exited Some(137): Killed", true, 137},
           {"container was OOM killed", true, std::nullopt},
           {"Out Of Memory while starting", true, std::nullopt},
           {"VM command exited Some(1): bad flag", false, 1},
           {"VM command exited Some(143): terminated", false, 143},
           {"compose exited 0 but orchestrator is not running (created/exited)", false, std::nullopt},
           {"", false, std::nullopt},
       }) {
    const auto d = probe_oom_suspected(runtime_, c.text);
    EXPECT_EQ(d.oom_suspected, c.oom) << c.text;
    EXPECT_EQ(d.exit_code, c.code) << c.text;
  }
}

using RunMountUpdateTest = NoEngineTest;

TEST_F(RunMountUpdateTest, SuccessSignalsDoneThenSkipsTheRelayWithoutAnImage) {
  log::ScopedCapture cap;
  const auto level = log::level();
  // Lets debug lines reach the capture as well; the level outlives the test, hence the restore
  // after the run.
  log::set_level(log::Level::Debug);
  platform::testing::RuntimeApp rec;
  // Asks without waiting, so a permit still held from an earlier test fails the assertion below
  // instead of hanging the run.
  auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
  ASSERT_TRUE(permit);
  bool ran = false;
  run_mount_update(rec.app, "Windows/WSL2", std::move(*permit), [&]() -> Status {
    ran = true;
    // Looked at from inside the operation: the permit has to be held while the work runs and be
    // free once run_mount_update has returned.
    EXPECT_FALSE(services::OPEN_PROJECT_SEMAPHORE.available());
    return {};
  });
  log::set_level(level);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(services::OPEN_PROJECT_SEMAPHORE.available());
  EXPECT_EQ(rec.webview->count("update-mount-done"), 1u);
  EXPECT_EQ(rec.webview->count("update-mount-error"), 0u);
  EXPECT_EQ(rec.webview->count("pull-progress"), 0u);
  EXPECT_TRUE(cap.sink().contains("[Windows/WSL2] Workspace mount update completed successfully"));
  EXPECT_TRUE(cap.sink().contains("[event] mount_update result=ok"));
  EXPECT_TRUE(
      cap.sink().contains("[mount-pull-progress] Skipping pull-progress: VARNEX_LOCAL_RUNTIME_IMAGE not set"));
}

TEST_F(RunMountUpdateTest, FailureIsDiagnosedLoggedRecordedAndEmitted) {
  struct Case {
    const char* error;
    const char* log_line;
    const char* telemetry;
    nlohmann::json exit_code;
  };
  // Each row follows one error into the log, the telemetry and the event. A missing code is
  // written differently in each: "None" in the failure line, "unknown" in telemetry and JSON null
  // in the event. An empty error is logged as "(empty)".
  for (const Case& c : std::initializer_list<Case>{
           {"Compose up failed: VM command exited Some(137): Killed\nsecond",
            "[ComposeUpFailure] phase=mount_update platform=Windows/WSL2 exit=Some(137) oom_suspected=true "
            "err=Compose up failed: VM command exited Some(137): Killed",
            "platform=Windows/WSL2 oom_suspected=true exit_code=137", 137},
           {"Docker not ready: no answer", 
            "[ComposeUpFailure] phase=mount_update platform=Windows/WSL2 exit=None oom_suspected=false "
            "err=Docker not ready: no answer",
            "platform=Windows/WSL2 oom_suspected=false exit_code=unknown", nullptr},
           {"", "[ComposeUpFailure] phase=mount_update platform=Windows/WSL2 exit=None oom_suspected=false err=(empty)",
            "exit_code=unknown", nullptr},
       }) {
    SCOPED_TRACE(c.error);
    log::ScopedCapture cap;
    platform::testing::RuntimeApp rec;
    auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
    ASSERT_TRUE(permit);
    run_mount_update(rec.app, "Windows/WSL2", std::move(*permit), [&]() -> Status { return err(c.error); });
    EXPECT_TRUE(services::OPEN_PROJECT_SEMAPHORE.available());
    EXPECT_EQ(rec.webview->count("update-mount-done"), 0u);
    auto payload = rec.webview->last_payload("update-mount-error");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->at("exit_code"), c.exit_code);
    // The event carries the whole error text, including the second line of the first row; an empty
    // error leaves just the prefix.
    EXPECT_EQ(payload->at("error_message"), std::string("Mount update failed: ") + c.error);
    EXPECT_TRUE(cap.sink().contains(c.log_line));
    EXPECT_TRUE(cap.sink().contains("[event] mount_update_failed result=fail reason=mount_update_failed"));
    EXPECT_TRUE(cap.sink().contains(c.telemetry));
    EXPECT_TRUE(cap.sink().contains("[event] mount_update result=fail reason=mount_update_failed"));
    EXPECT_TRUE(cap.sink().contains("[Windows/WSL2] Workspace mount update failed (exit="));
  }
}

// A platform whose mount update waits until the test lets it go.
class GatedPlatform : public platform::testing::QuietPlatform {
 public:
  // Stores the path before raising entered_, both under the lock, so a thread that returns from
  // wait_entered can rely on host().
  Status update_workspace_mount(const std::string& host) const override {
    std::unique_lock lock(mutex_);
    host_ = host;
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, which is what lets host() and open() in while the update is
    // blocked. The predicate also covers an open() that came before the wait.
    cv_.wait(lock, [&] { return open_; });
    return {};
  }
  void wait_entered() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::string host() const {
    std::lock_guard lock(mutex_);
    return host_;
  }

 private:
  // Mutable because update_workspace_mount is const in the platform interface, yet has to record
  // its call.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  mutable bool open_ = false;
  mutable std::string host_;
};

TEST_F(RunMountUpdateTest, SpawnedTaskHoldsThePermitUntilItEnds) {
  platform::testing::RuntimeApp rec;
  auto platform = std::make_shared<GatedPlatform>();
  auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
  ASSERT_TRUE(permit);
  spawn_mount_update(rec.app, "Windows/WSL2", "C:\\Work\\proj", platform, std::move(*permit));
  // Once this returns, the task is inside the platform's update, so the refused try_acquire below
  // shows that the permit is held during the work.
  platform->wait_entered();
  EXPECT_EQ(platform->host(), "C:\\Work\\proj");
  EXPECT_FALSE(services::OPEN_PROJECT_SEMAPHORE.try_acquire().has_value());
  platform->open();
  ASSERT_TRUE(rec.webview->wait_for("update-mount-done", 10s));
  std::optional<services::ProjectOpenPermit> again;
  // The done event goes out before run_mount_update returns, so the permit can still be taken for
  // a moment after wait_for succeeds; polling bridges that gap.
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        // A permit once won is kept, since a second request would be refused while it is held.
        if (!again) again = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
        return again.has_value();
      },
      5s, 5ms));
}

}  // namespace
}  // namespace varnex::desktop::local_runtime
