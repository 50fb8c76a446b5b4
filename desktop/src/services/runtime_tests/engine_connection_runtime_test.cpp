// The engine connection, the container phase, the container manager and the environment push against the real
// dockerd in `varnex-vm` (the wsl.exe stand-in), with the busybox test images from a local registry. Slow:
// labelled `runtime`. Needs root, docker.io, docker-registry and busybox-static.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/platform/compose_env.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/utils/testing/recording_webview.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Values that must reach a command's environment byte for byte without running anything.
const std::vector<std::string> kHostile = {
    "a \"quoted\" word", "it's", "$(touch /tmp/PWNED)", "`touch /tmp/PWNED`", "back\\slash\\",
    "first\nEVIL=1",
};

class EngineRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  // Derives and sets the phase until it reaches `target` (at most 60 s).
  bool drive_until(platform::ContainerPhase target) {
    return testing_support::eventually(
        [&] {
          const DerivedPhase d = derive_container_phase(runtime());
          set_phase_and_emit(rec_.app, d.phase, d.orchestrator_status, d.sandbox_status, d.error_detail);
          return d.phase == target;
        },
        60s, 200ms);
  }

  std::vector<std::string> names(const docker::DockerClient& c) {
    docker::ListContainersOptions all;
    all.all = true;
    auto listed = c.list_containers(all);
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> out;
    if (listed.ok())
      for (const auto& s : *listed)
        if (s.names && !s.names->empty()) out.push_back(s.names->front());
    std::sort(out.begin(), out.end());
    return out;
  }

};

TEST_F(EngineRuntimeTest, ConnectsOnLoopbackAndTheEngineSpeaksTheNegotiatedVersion) {
  const std::uint16_t port = runtime().dockerd_port();
  EXPECT_TRUE(cap_.sink().contains(fmt::format(
      "[docker_client] Docker daemon is ready via tcp://127.0.0.1:{} (route=loopback, attempt", port)));
  auto c = client();
  EXPECT_EQ(c.engine_url(), fmt::format("tcp://127.0.0.1:{}", port));
  EXPECT_TRUE(cap_.sink().contains(fmt::format("[docker_client] Connecting via TCP: tcp://127.0.0.1:{} (route=loopback)", port)));
  EXPECT_EQ(c.api_version()->text(), "1.41");
  platform::WslPlatform wsl(rec_.runtime);
  EXPECT_TRUE(wsl.is_running());
  auto through_platform = wsl.docker_client();
  ASSERT_TRUE(through_platform.ok());
  EXPECT_TRUE(through_platform->ping().ok());
}

TEST_F(EngineRuntimeTest, HealthChecksDriveThePhaseFromDockerReadyToSandboxReady) {
  auto c = client();
  pull(c);
  runtime().set_container_phase_value(1);  // start from docker_unavailable with no detail
  set_phase_and_emit(rec_.app, platform::ContainerPhase::DockerUnavailable, std::nullopt, std::nullopt, std::nullopt);
  rec_.webview->clear();

  ASSERT_TRUE(drive_until(platform::ContainerPhase::DockerReady));
  run(c, "orchestrator", 3);
  ASSERT_TRUE(drive_until(platform::ContainerPhase::OrchestratorHealthy));
  run(c, "varnex_sandbox_workspace", 3);
  ASSERT_TRUE(drive_until(platform::ContainerPhase::SandboxReady));

  std::vector<std::string> seen;
  for (const auto& d : rec_.webview->deliveries())
    seen.push_back(d.event == "workspace-ready" ? "workspace-ready" : d.payload["phase"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"docker_ready", "orchestrator_starting", "orchestrator_healthy",
                                            "sandbox_starting", "sandbox_ready", "workspace-ready"}));
  const auto last = rec_.webview->last_payload("container-status-changed");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["sandbox_status"].get<std::string>().rfind("running (Up ", 0), 0u) << *last;

  // The orchestrator crashing shows as docker_ready with its exit code.
  graceful_rm(runtime(), "/varnex_sandbox_workspace", 5);
  docker::DockerClient::Exchange kill;
  kill.method = "POST";
  kill.path = "/containers/orchestrator/kill";
  kill.query = {{"signal", "KILL"}};
  ASSERT_TRUE(c.send(kill).ok());
  const DerivedPhase after = derive_container_phase(runtime());
  EXPECT_EQ(after.phase, platform::ContainerPhase::DockerReady);
  EXPECT_EQ(after.error_detail, std::nullopt);  // 137: a kill is not a crash
  graceful_rm(runtime(), "/orchestrator", 5);
}

TEST_F(EngineRuntimeTest, GracefulRmRemovesOnlyTheExactName) {
  auto c = client();
  pull(c);
  const std::string id = run(c, "orchestrator", 0);
  run(c, "orchestrator2", 0);
  graceful_rm(runtime(), "orchestrator", 5);  // without the engine's leading slash nothing matches
  EXPECT_TRUE(cap_.sink().contains("[GracefulRm] No container matching orchestrator found — nothing to clean"));
  pre_clean_orchestrator(runtime());
  EXPECT_EQ(names(c), (std::vector<std::string>{"/orchestrator2"}));
  EXPECT_TRUE(cap_.sink().contains(fmt::format("[GracefulRm] stop id={} t=10s result=ok", id.substr(0, 12))));
  EXPECT_TRUE(cap_.sink().contains(fmt::format("[GracefulRm] rm id={} result=ok", id.substr(0, 12))));
  graceful_rm(runtime(), "/orchestrator2", 5);
  EXPECT_TRUE(names(c).empty());
}

TEST_F(EngineRuntimeTest, PushedEnvironmentValuesArriveUnchanged) {
  platform::WslPlatform wsl(rec_.runtime);
  for (const auto& value : kHostile) {
    auto got = wsl.exec_in_runtime({{"NAME", value}, {"OTHER", "x"}}, "printenv", {"NAME"});
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, value + "\n");
  }
  // Arguments stay single words, whatever they hold.
  const std::string arg = "$(id) 'q' `x` a;b";
  auto echoed = wsl.exec_in_runtime({{"A", "1"}}, "printf", {"%s", arg});
  ASSERT_TRUE(echoed.ok()) << echoed.error().display();
  EXPECT_EQ(*echoed, arg + "\n");  // the runner keeps output as whole lines
  // The file with the token is its owner's alone, in a folder only root enters, and nothing hostile ran.
  auto mode = wsl.exec_in_runtime({}, "stat", {"-c", "%a %U", wsl::kVmEnvFile, platform::kVmEnvFolder});
  ASSERT_TRUE(mode.ok()) << mode.error().display();
  EXPECT_EQ(*mode, "600 root\n700 root\n");
  auto pwned = wsl.exec_in_runtime({}, "test", {"-e", "/tmp/PWNED"});
  ASSERT_FALSE(pwned.ok());
  EXPECT_EQ(pwned.error().exit_code(), 1);
  // A failing program that echoes the token: the failure line keeps it out.
  auto echoed_token = wsl.exec_in_runtime({{"CONNECTION_TOKEN", "tok-sekrit-9"}}, "sh",
                                          {"-c", "echo \"bad $CONNECTION_TOKEN\" >&2; exit 3"});
  ASSERT_FALSE(echoed_token.ok());
  EXPECT_TRUE(cap_.sink().contains("[exec_in_runtime] failed: cmd=\"sh -c"));
  EXPECT_TRUE(cap_.sink().contains("stderr=\"bad <redacted>\""));
  for (const auto& line : cap_.sink().messages()) EXPECT_EQ(line.find("tok-sekrit-9"), std::string::npos) << line;
  auto refused = wsl.exec_in_runtime({{"BAD-KEY", "v"}}, "true", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "VM error: Refusing environment variable with an invalid name: BAD-KEY");

  // The same values through docker compose, read back inside a container.
  auto c = client();
  pull(c);
  // The image's busybox has no printenv applet; printf prints the value as it is ($$ escapes compose's own
  // interpolation).
  const std::string compose = "services:\n  probe:\n    image: " + image() +
                              "\n    network_mode: none\n"
                              R"(    entrypoint: ["/bin/sh", "-c", "printf '%s\\n' \"$$NAME\""])"
                              "\n    environment:\n      - NAME\n";
  auto written = wsl::bash_with_stdin("cp \"$VARNEX_STDIN_FILE\" /root/probe-compose.yml", compose);
  ASSERT_TRUE(written.ok() && written->success());
  for (const auto& value : {kHostile[0], kHostile[2], kHostile[4], kHostile[5]}) {
    auto out = platform::docker_compose_via_wsl({{"NAME", value}},
                                                {"-f", "/root/probe-compose.yml", "run", "--rm", "-T", "probe"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, 0u) << out->stderr << out->stdout;
    EXPECT_EQ(out->stdout, value + "\n");
  }
  auto down = platform::docker_compose_via_wsl({}, {"-f", "/root/probe-compose.yml", "down"});
  ASSERT_TRUE(down.ok()) << down.error();
  pwned = wsl.exec_in_runtime({}, "test", {"-e", "/tmp/PWNED"});
  EXPECT_FALSE(pwned.ok());
}

}  // namespace
}  // namespace varnex::desktop::services
