// The event watcher and the snapshot loop against the real dockerd in
// `varnex-vm` (the wsl.exe stand-in), with the busybox test images from a local registry. Slow: labelled
// `runtime`. Needs root, docker.io, docker-registry and busybox-static.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/services/snapshot_loop.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/utils/testing/recording_webview.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using MonitoringRuntimeTest = local_runtime::windows::testing::EngineRuntimeFixture;

// True once a `container-status-changed` with `phase` has been delivered (at most `timeout`).
bool wait_for_phase(const utils::testing::RecordingWebView& webview, const std::string& phase, std::chrono::seconds timeout) {
  return testing_support::eventually(
      [&] {
        for (const auto& p : webview.payloads_of("container-status-changed"))
          if (p.value("phase", "") == phase) return true;
        return false;
      },
      timeout, 200ms);
}

TEST_F(MonitoringRuntimeTest, WatcherAnnouncesHealthChangesAndSnapshotsTheContainers) {
  const auto level = log::level();
  log::set_level(log::Level::Debug);
  auto c = client();
  pull(c);
  runtime().set_container_phase_value(0);
  WatcherOptions options;
  options.snapshot.first_delay = 500ms;
  options.snapshot.interval = 1s;
  spawn_docker_watcher(rec_.app, options);
  spawn_docker_watcher(rec_.app, options);
  ASSERT_TRUE(wait_for_phase(*rec_.webview, "docker_ready", 30s));
  // The phase can be derived before the event stream's answer has come back.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return cap_.sink().contains("[DockerWatcher] Connected to Docker event stream"); }, 30s, 200ms));

  // Only the watcher derives here: each step comes from a container event.
  run(c, "orchestrator", 2);
  EXPECT_TRUE(wait_for_phase(*rec_.webview, "orchestrator_healthy", 60s));
  run(c, "varnex_sandbox_workspace", 2);
  EXPECT_TRUE(wait_for_phase(*rec_.webview, "sandbox_ready", 60s));
  EXPECT_TRUE(cap_.sink().contains("[DockerWatcher] Event: container=varnex_sandbox_workspace, action=health_status"));
  EXPECT_TRUE(cap_.sink().contains("[DockerWatcher] Already spawned, skipping"));

  // The snapshot loop saw the containers in full at least once, then counts unchanged ticks.
  (void)testing_support::eventually(
      [&] {
        return cap_.sink().contains("/varnex_sandbox_workspace image=") &&
               cap_.sink().contains("[ContainerSnapshot] unchanged for");
      },
      30s, 200ms);
  EXPECT_TRUE(cap_.sink().contains("/varnex_sandbox_workspace image="));
  EXPECT_TRUE(cap_.sink().contains("[ContainerSnapshot] unchanged for"));

  EXPECT_TRUE(stop_docker_watcher(runtime(), 30s));
  log::set_level(level);
  EXPECT_FALSE(runtime().docker_watcher_spawned());
  EXPECT_FALSE(runtime().snapshot_loop_spawned());
  EXPECT_TRUE(cap_.sink().contains("[DockerWatcher] WATCHER_SPAWNED reset (guard dropped)"));
  EXPECT_TRUE(cap_.sink().contains("[ContainerSnapshot] SNAPSHOT_SPAWNED reset (guard dropped)"));
  graceful_rm(runtime(), "/varnex_sandbox_workspace", 5);
  graceful_rm(runtime(), "/orchestrator", 5);
}

// A killed workload container is announced: the engine may still call it running when its `die` event arrives,
// so the watcher must look again until the engine has caught up. The sandbox dies first (the orchestrator
// stays healthy), then the orchestrator (back to docker_ready).
TEST_F(MonitoringRuntimeTest, WatcherAnnouncesAKilledSandboxAndAKilledOrchestrator) {
  auto c = client();
  pull(c);
  runtime().set_container_phase_value(0);
  WatcherOptions options;
  options.snapshot.first_delay = 1h;  // not under test here
  spawn_docker_watcher(rec_.app, options);
  ASSERT_TRUE(wait_for_phase(*rec_.webview, "docker_ready", 30s));
  const std::string orchestrator = run(c, "orchestrator", 0);
  const std::string sandbox = run(c, "varnex_sandbox_workspace", 0);
  ASSERT_TRUE(wait_for_phase(*rec_.webview, "sandbox_ready", 60s));

  struct Case {
    const char* container;
    std::string id;
    const char* phase_after;
  };
  for (const Case& k : {Case{"sandbox", sandbox, "orchestrator_healthy"}, Case{"orchestrator", orchestrator, "docker_ready"}}) {
    SCOPED_TRACE(k.container);
    rec_.webview->clear();
    docker::DockerClient::Exchange kill;
    kill.method = "POST";
    kill.path = "/containers/" + k.id + "/kill";
    kill.query = {{"signal", "KILL"}};
    ASSERT_TRUE(c.send(kill).ok());
    EXPECT_TRUE(wait_for_phase(*rec_.webview, k.phase_after, 30s))
        << "phase still " << container_phase_name(current_container_phase(runtime()));
  }
  const auto last = rec_.webview->payloads_of("container-status-changed");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().value("orchestrator_status", "").rfind("exited", 0), 0u) << last.back().dump();
  EXPECT_TRUE(stop_docker_watcher(runtime(), 30s));
  graceful_rm(runtime(), "/varnex_sandbox_workspace", 5);
  graceful_rm(runtime(), "/orchestrator", 5);
}

// After dockerd comes back the watcher reconnects and derives the phase again, without waiting for a container
// event (here there is none: no containers at all).
TEST_F(MonitoringRuntimeTest, WatcherBacksOffWhileDockerdIsDownAndReconnects) {
  runtime().set_container_phase_value(0);
  WatcherOptions options;
  options.snapshot.first_delay = 1h;  // not under test here
  spawn_docker_watcher(rec_.app, options);
  ASSERT_TRUE(wait_for_phase(*rec_.webview, "docker_ready", 30s));
  // The phase can be derived before the event stream's answer has come back.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return cap_.sink().contains("[DockerWatcher] Connected to Docker event stream"); }, 30s, 200ms));

  runtime().expect_dockerd_stop();
  auto killed = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-lc", "pkill -x dockerd"});
  ASSERT_TRUE(killed.ok());
  auto seen = [&](const char* text, std::chrono::seconds limit) {
    return testing_support::eventually([&] { return cap_.sink().contains(text); }, limit, 200ms);
  };
  EXPECT_TRUE(seen("[DockerWatcher] Event stream ended; reconnecting in 1000ms (attempt 1/30)", 60s));
  EXPECT_TRUE(seen("[DockerWatcher] Event stream ended; reconnecting in 2000ms (attempt 2/30)", 90s))
      << fmt::format("{}", fmt::join(cap_.sink().messages(), "\n"));
  EXPECT_EQ(current_container_phase(runtime()), platform::ContainerPhase::DockerUnavailable);
  rec_.webview->clear();

  // Wait until the watcher of the old dockerd has ended before a new one starts.
  (void)testing_support::eventually([&] { return !runtime().vm_running(); }, 10s, 100ms);
  auto restarted = local_runtime::windows::start_vm_setup(rec_.app);
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_TRUE(wait_until_ready_windows(runtime(), 60).ok());
  EXPECT_TRUE(wait_for_phase(*rec_.webview, "docker_ready", 90s));
  EXPECT_EQ(current_container_phase(runtime()), platform::ContainerPhase::DockerReady);
  EXPECT_TRUE(stop_docker_watcher(runtime(), 30s));
}

// The computer "sleeps" once (the wall clock jumps five minutes ahead between two heartbeats): exactly one
// clock-skew report, one resume event and one post-resume recovery, while the engine stays watched.
TEST_F(MonitoringRuntimeTest, AWallClockJumpBetweenHeartbeatsIsReportedOnce) {
  runtime().set_container_phase_value(0);
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto recoveries = std::make_shared<std::atomic<int>>(0);
  auto suspended = std::make_shared<std::atomic<std::uint64_t>>(0);
  WatcherOptions options;
  options.heartbeat_period = 300ms;
  options.snapshot.first_delay = 1h;  // not under test here
  options.wall_now = [offset] { return std::chrono::system_clock::now() + std::chrono::milliseconds(offset->load()); };
  options.run_post_resume_hooks = [recoveries, suspended](const AppHandle&, std::uint64_t ms) {
    suspended->store(ms);
    ++*recoveries;
  };
  spawn_docker_watcher(rec_.app, options);
  ASSERT_TRUE(wait_for_phase(*rec_.webview, "docker_ready", 30s));
  std::this_thread::sleep_for(1s);  // a few ordinary heartbeats: no report
  ASSERT_EQ(recoveries->load(), 0);

  offset->store(std::chrono::duration_cast<std::chrono::milliseconds>(5min).count());
  (void)testing_support::eventually([&] { return recoveries->load() > 0; }, 30s, 100ms);
  std::this_thread::sleep_for(1500ms);  // more heartbeats after the jump: still one report
  EXPECT_TRUE(stop_docker_watcher(runtime(), 30s));

  EXPECT_EQ(recoveries->load(), 1);
  EXPECT_GE(suspended->load(), 290'000u);
  EXPECT_LE(suspended->load(), 310'000u);
  const auto messages = cap_.sink().messages();
  const auto reports = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
    return m.find("[DockerWatcher] clock-skew detected") != std::string::npos;
  });
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(rec_.webview->payloads_of(kResumedViaHeartbeatEvent).size(), 1u);
}

}  // namespace
}  // namespace varnex::desktop::services
