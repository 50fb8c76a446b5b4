// The inspect loop and the workload-down forensics against the real dockerd in `varnex-vm` (the wsl.exe
// stand-in), with the busybox test images from a local registry. Slow: labelled `runtime`. Needs root, docker.io,
// docker-registry and busybox-static.
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;

constexpr const char* kToken = "rt-token-5678-secret";

class InspectForensicsRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  // Creates and starts a container of the sandbox image running `script`; answers its ID.
  std::string start(const docker::DockerClient& c, const std::string& name, const std::string& script,
                    json host_config) {
    host_config["NetworkMode"] = "none";
    return create_and_start(c, name,
                            {{"Image", image()},
                             {"Entrypoint", {"/bin/sh", "-c"}},
                             {"Cmd", {script}},
                             {"Env", {fmt::format("CONNECTION_TOKEN={}", kToken), "MODE=runtime-test"}},
                             {"HostConfig", host_config}});
  }

  bool seen(const std::string& text, std::chrono::seconds limit) {
    return testing_support::eventually([&] { return cap_.sink().contains(text); }, limit, 200ms);
  }
};

// The orchestrator dies at start, killed by the engine for going over its memory limit (exit 137, OOMKilled):
// the loop logs it in full with its environment hidden, dumps the forensics exactly once, keeps watching, and
// ends with success once a new orchestrator runs.
TEST_F(InspectForensicsRuntimeTest, OrchestratorKilledForMemoryProducesTheForensicsOnce) {
  const auto level = log::level();
  log::set_level(log::Level::Debug);
  ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), {{"CONNECTION_TOKEN", kToken}}).ok());
  auto c = client();
  pull(c);
  // A sandbox beside it: the summary lists the containers named varnex (the orchestrator is not one).
  ASSERT_FALSE(run(c, "varnex_sandbox_ws", 0).empty());

  const std::string dying = start(
      c, "orchestrator",
      fmt::format("echo starting with {}; x=$(head -c 200000000 /dev/zero | tr '\\0' a); echo survived", kToken),
      {{"Memory", 16 * 1024 * 1024}, {"MemorySwap", 16 * 1024 * 1024}});
  ASSERT_FALSE(dying.empty());
  std::optional<docker::ContainerState> ended;
  Result<docker::ContainerInspect> in = err("not inspected");
  // The engine handles the kernel's out-of-memory event apart from the exit: on a busy machine the container
  // can show "exited" a moment before it shows OOMKilled, so the wait is for both.
  (void)testing_support::eventually(
      [&] {
        in = c.inspect_container(dying);
        if (in.ok() && in->state && in->state->status == "exited") ended = in->state;
        return !in.ok() || (ended.has_value() && ended->oom_killed == true);
      },
      60s, 200ms);
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->exit_code, 137);
  ASSERT_EQ(ended->oom_killed, true);

  InspectLoopOptions options;
  options.tick = 500ms;
  options.is_project_open = [](const AppHandle&) { return true; };
  spawn_inspect_loop(rec_.app, options);
  ASSERT_TRUE(seen("[InspectLoop] vm-oom", 60s)) << fmt::format("{}", fmt::join(cap_.sink().messages(), "\n"));
  ASSERT_TRUE(seen("[InspectLoop] tick=3 orchestrator: unchanged (EXITED|137|", 60s));

  // A new orchestrator that stays up: the next tick's phase ends the run.
  graceful_rm(runtime(), kOrchestratorContainerName, 5);
  ASSERT_FALSE(start(c, "orchestrator", "trap 'exit 0' TERM; while :; do sleep 1; done", json::object()).empty());
  EXPECT_TRUE(seen("[InspectLoop] result=success", 60s));
  EXPECT_TRUE(stop_inspect_loop(runtime(), 30s));
  log::set_level(level);

  std::vector<log::Record> mine;
  for (const auto& r : cap_.sink().records())
    if (r.target == kInspectLoopLogTarget) mine.push_back(r);
  auto starting = [&](const std::string& prefix) {
    return std::count_if(mine.begin(), mine.end(), [&](const auto& r) { return r.message.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(starting("[InspectLoop] workload-down forensics:\n  name=/varnex_sandbox_ws state=running status=\"Up "), 1)
      << fmt::format("{}", fmt::join(cap_.sink().messages(), "\n"));
  EXPECT_EQ(starting("[InspectLoop] workload-down forensics"), 1);
  EXPECT_EQ(starting("[InspectLoop] orchestrator-logs (tail 50):\nstarting with <redacted>"), 1);
  EXPECT_EQ(starting("[InspectLoop] varnex_sandbox_ws-logs"), 1);
  EXPECT_EQ(starting("[InspectLoop] vm-mem:\nMemTotal:"), 1);
  EXPECT_EQ(starting("[InspectLoop] tick=1 orchestrator: state=EXITED exit_code=137 oom_killed="), 1);
  const auto full = std::find_if(mine.begin(), mine.end(), [](const auto& r) {
    return r.message.rfind("[InspectLoop] tick=1 orchestrator:", 0) == 0;
  });
  ASSERT_NE(full, mine.end());
  EXPECT_NE(full->message.find(R"("Env":["CONNECTION_TOKEN=<redacted>","MODE=<redacted>")"), std::string::npos)
      << full->message;
  EXPECT_NE(full->message.find("starting with <redacted>"), std::string::npos) << full->message;  // the command line
  EXPECT_EQ(starting("[InspectLoop] result=success ticks="), 1);
  for (const auto& r : cap_.sink().records())
    EXPECT_EQ(r.formatted.find(kToken), std::string::npos) << r.target << ": " << r.message;
  graceful_rm(runtime(), kOrchestratorContainerName, 5);
  graceful_rm(runtime(), "/varnex_sandbox_ws", 5);
}

}  // namespace
}  // namespace varnex::desktop::services
