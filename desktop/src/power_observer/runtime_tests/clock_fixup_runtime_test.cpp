// The post-resume clock fix-up through the wsl.exe stand-in, with the test archive's docker-desktop whose own
// hwclock only records its arguments (the machine's clock is never touched): the fix-up runs, fails, hangs, or
// finds no Docker Desktop, and each outcome is logged and recorded as it should be.
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/power/recovery.h"

namespace varnex::desktop::power_observer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ClockFixupRuntimeTest : public platform::testing::RuntimeWorldTest {
 protected:
  ClockFixupRuntimeTest() : RuntimeWorldTest("power") {}

  void SetUp() override {
    RuntimeWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    build_images(base_ / "images");
    import_docker_desktop();
  }
  void TearDown() override {
    (void)wsl::run_wsl({"--unregister", power::kDockerDesktopDistro});
    RuntimeWorldTest::TearDown();
  }

  void import_docker_desktop() {
    auto o = wsl::run_wsl({"--import", power::kDockerDesktopDistro, (base_ / "install" / "docker-desktop").string(),
                                (base_ / "images" / "docker-desktop.tar").string()});
    ASSERT_TRUE(o.ok()) << o.error().display();
    ASSERT_EQ(o->exit_code(), 0) << o->stderr;
  }

  // The hwclock's own folder on the distribution's disk.
  fs::path hwclock_dir() const {
    return state_dir() / "distros" / power::kDockerDesktopDistro / "rootfs" / "var" / "lib" / "hwclock-standin";
  }
  void answer(const std::string& file, const std::string& text) { platform::testing::write_text(hwclock_dir() / file, text); }
  std::string calls() const { return platform::testing::read_text(hwclock_dir() / "calls"); }

  // A recovery of its own per run, so the de-duplication of one run never hides the next.
  void run_recovery(std::optional<std::uint64_t> suspended_ms, power::RecoveryOptions options = {}) {
    power::PostResumeRecovery recovery(std::move(options));
    recovery.run(suspended_ms);
  }

  std::size_t wsl_runs_with(const std::string& arg) {
    std::size_t n = 0;
    for (const auto& args : invoked_args()) n += std::find(args.begin(), args.end(), arg) != args.end();
    return n;
  }

  log::ScopedCapture cap_;
};

TEST_F(ClockFixupRuntimeTest, SetsTheClockFromTheHardwareClockAfterAMinuteAsleep) {
  forget_invocations();
  run_recovery(30'000);
  EXPECT_EQ(wsl_runs_with("-d"), 0u) << "30 s asleep starts no fix-up";
  EXPECT_EQ(calls(), "");

  run_recovery(90'000);
  EXPECT_EQ(calls(), "-s\n") << "one hwclock -s in docker-desktop";
  EXPECT_TRUE(cap_.sink().contains("[power.recovery.wsl2] hwclock -s in docker-desktop ok (elapsed_ms="));
  EXPECT_TRUE(cap_.sink().contains("[event] power_post_resume_hook result=ok hook=wsl2_hwclock"));
  EXPECT_EQ(wsl_runs_with("--list"), 1u);
  EXPECT_EQ(wsl_runs_with("docker-desktop"), 1u);
}

TEST_F(ClockFixupRuntimeTest, FailuresAreWarnedAndBounded) {
  // hwclock fails with its own error text.
  answer("exit_code", "3\n");
  answer("stderr", "hwclock: Cannot access the Hardware Clock via any known method.\n");
  run_recovery(90'000);
  EXPECT_TRUE(cap_.sink().contains(
      "[power.recovery.wsl2] hwclock -s non-zero (exit=Some(3) stderr=hwclock: Cannot access the Hardware Clock via "
      "any known method.\n) — "));
  EXPECT_TRUE(cap_.sink().contains("[event] power_post_resume_hook result=fail reason=hwclock_nonzero hook=wsl2_hwclock"));

  // hwclock hangs: killed at the limit, a non-zero exit without a code.
  fs::remove(hwclock_dir() / "exit_code");
  fs::remove(hwclock_dir() / "stderr");
  answer("sleep", "60\n");
  power::RecoveryOptions short_fix;
  short_fix.hwclock_limit = 2s;
  const auto started = std::chrono::steady_clock::now();
  run_recovery(90'000, short_fix);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(cap_.sink().contains("[power.recovery.wsl2] hwclock -s non-zero (exit=None stderr="));
  fs::remove(hwclock_dir() / "sleep");

  // A listing that never ends counts as no Docker Desktop.
  write_control(R"({"faults": [{"action": "hang", "match": ["--list"]}]})");
  power::RecoveryOptions short_list;
  short_list.list_limit = 2s;
  cap_.sink().clear();
  run_recovery(90'000, short_list);
  EXPECT_TRUE(cap_.sink().contains("Docker Desktop not detected in WSL — skipping hwclock fixup"));
  clear_control();

  // No Docker Desktop at all: skipped quietly, no telemetry.
  ASSERT_TRUE(wsl::run_wsl({"--unregister", power::kDockerDesktopDistro}).ok());
  cap_.sink().clear();
  run_recovery(90'000);
  EXPECT_TRUE(cap_.sink().contains("[power.recovery.wsl2] Docker Desktop not detected in WSL — skipping hwclock fixup"));
  EXPECT_FALSE(cap_.sink().contains("power_post_resume_hook"));
}

}  // namespace
}  // namespace varnex::desktop::power_observer
