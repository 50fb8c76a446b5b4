// The health monitor against the real thing: the wsl.exe stand-in with `varnex-vm`, a real dockerd and the compose
// project of the test images. The monitor runs with a short poll interval on a task of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/local_runtime/windows/compose_recovery.h"
#include "desktop/src/local_runtime/windows/health_monitor.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;

class HealthMonitorRuntimeTest : public testing::EngineRuntimeFixture {
 protected:
  void TearDown() override {
    stop_monitor();
    (void)services::stop_docker_watcher(runtime(), 20s);
    EngineRuntimeFixture::TearDown();
  }

  void start_monitor() {
    HealthMonitorOptions options;
    options.poll_interval = 1s;
    options.ready_limit_secs = 15;
    options.lifecycle = &lifecycle_;
    local_runtime::windows::spawn_health_monitor(rec_.app, [options](AppHandle app) { run_health_monitor(app, options); });
    monitor_started_ = true;
  }

  // Ends the monitor the way the program does (stop request, runtime no longer running), bounded.
  void stop_monitor() {
    if (!monitor_started_) return;
    lifecycle_.request_health_monitor_stop();
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          if (!runtime().health_monitor_spawned()) return true;
          runtime().mark_vm_stopped();
          return false;
        },
        120s, 100ms))
        << "the monitor did not stop";
    monitor_started_ = false;
  }

  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  // Waits (bounded) until `text` has been logged `times` times.
  bool wait_for_line(std::string_view text, std::size_t times = 1, std::chrono::seconds limit = 180s) {
    return testing_support::eventually([&] { return count(text) >= times; }, limit, 200ms);
  }

  void write_env() {
    const utils::EnvEntries entries = {{"GATEWAY_URL", "http://127.0.0.1:9"},
                                {"CONNECTION_TOKEN", "runtime-test-token-1234"},
                                {"MACHINE_ID", "machine-health-test"},
                                {"ORCHESTRATOR_IMAGE", registry_ + "/varnex/orchestrator:test"},
                                {"IMAGE_REGISTRY", registry_},
                                {"VARNEX_LOCAL_RUNTIME_IMAGE", "varnex/sandbox:test"}};
    ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), entries).ok());
  }

  void in_distro(const std::string& script) {
    auto ran = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-c", script});
    ASSERT_TRUE(ran.ok()) << ran.error().display();
  }

  void write_control(const std::string& json_text) {
    const auto dir = base_ / "state";
    std::filesystem::create_directories(dir);
    const auto tmp = dir / "control.json.tmp";
    std::ofstream(tmp) << json_text;
    std::filesystem::rename(tmp, dir / "control.json");
  }

  services::VmLifecycle lifecycle_;
  bool monitor_started_ = false;
};

// The orchestrator stopped behind the program's back: two regression polls, then compose-up brings it back.
TEST_F(HealthMonitorRuntimeTest, StoppedOrchestratorIsBroughtBackUp) {
  write_env();
  ComposeUpDeps deps;
  deps.lifecycle = &lifecycle_;
  compose_up_wsl(rec_.app, deps);
  ASSERT_TRUE(cap_.sink().contains("[DockerMonitor] Compose services restarted (Windows lightweight)"));
  // The state list names the varnex* containers (the sandbox).
  ASSERT_TRUE(cap_.sink().contains("/varnex_sandbox_workspace\trunning"));
  auto first = services::derive_container_phase(runtime());
  services::set_phase_and_emit(rec_.app, first.phase, first.orchestrator_status, first.sandbox_status,
                               first.error_detail);
  ASSERT_GE(static_cast<int>(first.phase), static_cast<int>(platform::ContainerPhase::OrchestratorStarting));

  docker::DockerClient::Exchange stop;
  stop.method = "POST";
  stop.path = "/containers/orchestrator/stop";
  stop.query = {{"t", "1"}};
  ASSERT_TRUE(client().send(stop).ok());

  start_monitor();
  ASSERT_TRUE(wait_for_line("[DockerMonitor] Container regression detected on Windows", 2));
  ASSERT_TRUE(wait_for_line("[DockerMonitor] Compose services restarted (Windows lightweight)", 2));
  EXPECT_TRUE(cap_.sink().contains("[event] mount_auto_recovery result=ok cause=regression platform=windows"));
  // The next heartbeats see it running again.
  ASSERT_TRUE(wait_for_line("action=rederive", 1, 60s));
  auto again = services::derive_container_phase(runtime());
  EXPECT_GE(static_cast<int>(again.phase), static_cast<int>(platform::ContainerPhase::OrchestratorStarting));
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
}

// A dockerd that stops answering is restarted; so is the restarted one when it is killed later.
TEST_F(HealthMonitorRuntimeTest, UnresponsiveOrKilledDockerdIsRestarted) {
  start_monitor();
  ASSERT_TRUE(wait_for_line("[DockerMonitor] heartbeat cycle=", 1, 60s));
  const std::uint16_t first_port = runtime().dockerd_port();

  in_distro("pkill -STOP -x dockerd");
  ASSERT_TRUE(wait_for_line("[Windows] Health monitor: Docker is unresponsive, attempting recovery"));
  ASSERT_TRUE(wait_for_line("[Windows] Health monitor: Docker recovered successfully"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] Health monitor: dockerd restarted (PID: Some("));
  EXPECT_NE(runtime().dockerd_port(), first_port);
  EXPECT_TRUE(runtime().dockerd_owned_by_app());
  EXPECT_TRUE(client().ping().ok());

  in_distro("pkill -KILL -x dockerd");
  ASSERT_TRUE(wait_for_line("[Windows] Health monitor: Docker recovered successfully", 2));
  EXPECT_TRUE(client().ping().ok());
  EXPECT_TRUE(runtime().vm_running());
  // The replaced dockerd's end was a stop the program made, never a start-up error.
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
}

// The corruption signature on two consecutive probes: exactly one unregister-and-import, then healthy cycles.
TEST_F(HealthMonitorRuntimeTest, CorruptedDistroIsRebuiltOnce) {
  // dockerd stops answering, and from now on every command in the distribution fails with the signature.
  in_distro("pkill -STOP -x dockerd");
  write_control(R"({"corrupt": ["varnex-vm"]})");
  start_monitor();

  ASSERT_TRUE(wait_for_line("WSL filesystem corruption signature detected (confirmation 1/2)"));
  ASSERT_TRUE(wait_for_line("[Windows] Health monitor: WSL distro reimported and dockerd restarted successfully", 1,
                            240s));
  ASSERT_TRUE(wait_for_line("[DockerMonitor] heartbeat cycle=", 2, 60s));
  EXPECT_EQ(count("WSL filesystem corruption confirmed. Unregistering and reimporting varnex-vm."), 1u);
  EXPECT_EQ(count("WSL filesystem corruption signature detected (confirmation 2/2)"), 1u);
  EXPECT_TRUE(cap_.sink().contains("[event] wsl_corruption_recovery_started result=ok trigger=health_monitor"));
  EXPECT_TRUE(cap_.sink().contains("[event] wsl_corruption_recovery_completed result=ok"));
  auto probe = wsl::run_wsl({"-d", wsl::kDistroName, "--", "true"});
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->exit_code(), 0);
  EXPECT_TRUE(client().ping().ok());
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
