// The shutdown clean-up's paths that need no dockerd (against the `wsl.exe` stand-in) and the one-at-a-time start
// of the health monitor. The clean-up of a running dockerd is in the runtime tests under testing/images.
#include "common/testing/eventually.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/log/log.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/platform/testing/runtime_app.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;

// Works on a bare RuntimeState without an application. It is marked running first, so that a
// stopped state afterwards can only come from the clean-up.
class RuntimeCleanupTest : public platform::testing::RuntimeWorldTest {
 protected:
  void SetUp() override {
    RuntimeWorldTest::SetUp();
    state_.mark_vm_running();
  }

  platform::RuntimeState state_;
};

// No distribution is imported here, yet both wsl.exe steps log their success lines and the dockerd
// slot is empty, so the whole sequence runs without a warning path.
TEST_F(RuntimeCleanupTest, WithoutADistroItStillCompletes) {
  log::ScopedCapture cap;
  cleanup_local_runtime(state_);
  const auto m = cap.sink().messages();
  for (const char* line : {"[Windows] Cleaning up: stopping dockerd and terminating WSL",
                           "[Windows] dockerd + containerd stop signal sent", "[Windows] WSL distro terminated",
                           "[Windows] No dockerd process to kill", "[Windows] Cleanup completed"}) {
    EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << line;
  }
  EXPECT_FALSE(state_.vm_running());
  EXPECT_TRUE(state_.dockerd_stop_expected());
  const auto runs = invoked_args();
  // Exactly two runs, the stop script before the terminate. This is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-d", "varnex-vm", "--", "bash", "-lc", runtime_cleanup_script()}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"--terminate", "varnex-vm"}));
}

TEST_F(RuntimeCleanupTest, ABusySlotIsGivenUpAfterTwentyTries) {
  // The retry line is logged at debug level, so the level is lowered for this test and put back to
  // Info after the clean-up.
  log::set_level(log::Level::Debug);
  log::ScopedCapture cap;
  std::promise<void> held;
  std::promise<void> release;
  // The lock is held on a second thread for as long as the clean-up runs on this one.
  std::thread holder([&] {
    auto lock = state_.dockerd_process().hold();
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is really taken; otherwise the clean-up could win the first try and find
  // an empty slot.
  held.get_future().wait();
  cleanup_local_runtime(state_);
  // Must come before the join, as the holder waits for it and the join would never return.
  release.set_value();
  holder.join();
  log::set_level(log::Level::Info);

  int busy = 0;
  for (const auto& r : cap.sink().records()) {
    if (r.message.find("DOCKERD_PROCESS lock busy (attempt ") != std::string::npos) ++busy;
  }
  // Attempts are numbered from 0, so twenty busy tries end with attempt 19.
  EXPECT_EQ(busy, 20);
  EXPECT_TRUE(cap.sink().contains("[Windows] DOCKERD_PROCESS lock busy (attempt 19), retrying..."));
  EXPECT_TRUE(cap.sink().contains("[Windows] Could not acquire DOCKERD_PROCESS lock after 2s, skipping process kill"));
  // Giving up the kill does not keep the runtime from being marked stopped.
  EXPECT_FALSE(state_.vm_running());
  EXPECT_TRUE(cap.sink().contains("[Windows] Cleanup completed"));
}

// Any command inside a stopped distribution starts it. The engine watcher looks an absent engine up again and
// again, and its fallback runs `hostname -I` inside the distribution: the close stops it, and refuses every
// later use of the distribution, so the distribution it terminated stays down.
TEST_F(RuntimeCleanupTest, AfterTheCloseNothingStartsTheDistributionAgain) {
  ASSERT_NO_FATAL_FAILURE(import());
  // This test uses the application's runtime instead of `state_`, since the watcher is started
  // through an application handle.
  platform::testing::RuntimeApp rec;
  // No engine answers on this port, so every look-up falls back to the distribution's address.
  rec.runtime->set_dockerd_port(platform::testing::free_loopback_port());
  rec.runtime->mark_vm_running();
  // Stops the watcher on every way out, also when a failed ASSERT returns early. Declared after
  // `rec`, it is destroyed first, while the runtime still exists.
  struct StopWatcher {
    platform::RuntimeState& runtime;
    ~StopWatcher() { services::stop_docker_watcher(runtime); }
  } stop_watcher{*rec.runtime};
  services::WatcherOptions options;
  // Equal initial and maximum back-off keep the look-ups coming at a short, steady pace.
  options.initial_backoff = 50ms;
  options.max_backoff = 50ms;
  services::spawn_docker_watcher(rec.app, options);
  // Counts the wsl.exe runs that have `hostname` as an argument of its own, which is the watcher's
  // fallback look-up.
  auto look_ups = [&] {
    std::size_t n = 0;
    for (const auto& args : invoked_args())
      if (std::find(args.begin(), args.end(), "hostname") != args.end()) ++n;
    return n;
  };
  // Two look-ups show that the watcher repeats them, so a quiet distribution after the close is
  // the clean-up's doing. The running check below likewise makes the later "not running"
  // meaningful.
  ASSERT_TRUE(testing_support::eventually([&] { return look_ups() >= 2; }, 60s, 50ms)) << "the watcher ran no look-up";
  ASSERT_TRUE(wsl::is_distro_running());

  cleanup_local_runtime(*rec.runtime);
  EXPECT_FALSE(rec.runtime->docker_watcher_spawned()) << "the watcher outlived the close";
  EXPECT_FALSE(rec.runtime->snapshot_loop_spawned()) << "the snapshot loop outlived the close";

  // Every later use that would start the distribution is refused or passes it by.
  EXPECT_TRUE(platform::docker_client(*rec.runtime).ok());
  bool dockerd_started = false;
  DockerdLaunch launch;
  launch.allocate_port = [] { return Result<std::uint16_t>(platform::testing::free_loopback_port()); };
  // Records that it was called and starts nothing; the flag staying false shows that the refusal
  // comes before the launch step.
  launch.start = [&](std::uint16_t) -> Result<process::Child> {
    dockerd_started = true;
    return err(std::string("not started in this test"));
  };
  auto started = start_dockerd_with_port(*rec.runtime, launch);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kRuntimeClosingText);
  EXPECT_FALSE(dockerd_started);
  auto exec = platform::WslPlatform(rec.runtime).exec_in_runtime({}, "true", {});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(), "the local runtime is being stopped");
  // Starting a watcher on the closed runtime has to leave none registered.
  services::spawn_docker_watcher(rec.app, options);
  EXPECT_FALSE(rec.runtime->docker_watcher_spawned()) << "a watcher started after the close";

  EXPECT_FALSE(wsl::is_distro_running()) << "the distribution was started again";
  const auto runs = invoked_args();
  // Runs after the terminate are allowed as long as none carries `-d`, the argument that would
  // start the distribution.
  const auto terminate = std::find(runs.begin(), runs.end(), std::vector<std::string>{"--terminate", "varnex-vm"});
  ASSERT_NE(terminate, runs.end());
  for (auto it = terminate + 1; it != runs.end(); ++it)
    EXPECT_EQ(std::find(it->begin(), it->end(), "-d"), it->end()) << "run after the terminate: " << it->back();
}

TEST(HealthMonitorStartTest, OneMonitorAtATime) {
  platform::testing::RuntimeApp rec;
  log::set_level(log::Level::Debug);
  log::ScopedCapture cap;
  std::atomic<int> runs{0};
  std::promise<void> finish;
  // Shared, so that a second monitor, if one were started by mistake, could wait on it as well and
  // would show up in `runs`.
  auto finished = finish.get_future().share();
  // Captures locals by reference, so it has to be done with them before the test returns; the wait
  // for the released claim below sees to that.
  auto monitor = [&](AppHandle) {
    ++runs;
    finished.wait();
    rec.runtime->release_health_monitor();  // as the monitor does when it stops
  };
  spawn_health_monitor(rec.app, monitor);
  // The first monitor is held by `finished` and cannot have released its claim yet, so this call
  // is refused whatever the timing.
  spawn_health_monitor(rec.app, monitor);
  EXPECT_TRUE(cap.sink().contains("[Windows] Spawning Docker health monitor"));
  EXPECT_TRUE(cap.sink().contains("[Windows] Health monitor already spawned, skipping"));
  finish.set_value();
  // Waits for the release before `runs` is read.
  EXPECT_TRUE(testing_support::eventually([&] { return !rec.runtime->health_monitor_spawned(); }, 5s));
  EXPECT_EQ(runs.load(), 1);
  log::set_level(log::Level::Info);
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
