// The orchestrator log tail against the real dockerd in `varnex-vm` (the wsl.exe stand-in), with containers of
// the busybox sandbox test image named `orchestrator`. Slow: labelled `runtime`. Needs root, docker.io,
// docker-registry and busybox-static.
#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/services/orchestrator_log_tail.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::services {
namespace {

using namespace std::chrono_literals;

class LogTailRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  void TearDown() override {
    // The tailer must not outlive the engine it follows into the next test.
    EXPECT_TRUE(stop_orchestrator_log_tail(runtime(), 30s));
    EngineRuntimeFixture::TearDown();
  }

  // Creates and starts `orchestrator` running `script` under /bin/sh; its id.
  std::string start_orchestrator(const docker::DockerClient& c, const std::string& script) {
    return create_and_start(c, "orchestrator",
                            {{"Image", image()},
                             {"Entrypoint", {"/bin/sh", "-c"}},
                             {"Cmd", {script}},
                             {"HostConfig", {{"NetworkMode", "none"}}}});
  }

  void post(const docker::DockerClient& c, const std::string& path, docker::Query query = {}) {
    docker::DockerClient::Exchange e;
    e.method = "POST";
    e.path = path;
    e.query = std::move(query);
    auto r = c.send(e);
    EXPECT_TRUE(r.ok()) << path << ": " << r.error();
  }

  std::vector<std::string> tail_messages() {
    std::vector<std::string> out;
    for (auto& r : cap_.sink().records())
      if (r.target == kOrchestratorLogTailLogTarget) out.push_back(r.message);
    return out;
  }
  std::size_t count_of(const std::string& message) {
    const auto msgs = tail_messages();
    return std::count(msgs.begin(), msgs.end(), message);
  }
  // Bounded wait for the tailer's log to hold `message`.
  bool wait_for_message(const std::string& message, std::chrono::seconds limit = 60s) {
    return testing_support::eventually([&] { return count_of(message) > 0; }, limit, 100ms);
  }
  // The `since` of each "attaching follow stream" line for container `id`.
  std::vector<std::int64_t> attachments_of(const std::string& id) {
    std::vector<std::int64_t> out;
    const std::regex re("\\[OrchestratorLogs\\] attaching follow stream \\(id=" + id.substr(0, 12) +
                        ", since=(-?\\d+)\\)");
    for (const auto& m : tail_messages()) {
      std::smatch match;
      if (std::regex_match(m, match, re)) out.push_back(std::stoll(match[1]));
    }
    return out;
  }
};

TEST_F(LogTailRuntimeTest, AFloodIsLoggedAtTheBudgetWithTheDroppedCount) {
  auto c = client();
  pull(c);
  start_orchestrator(c, "i=1; while [ $i -le 2000 ]; do echo \"flood line $i\"; i=$((i+1)); done");

  OrchestratorTailOptions options;
  // The window is held still, so all 2,000 lines fall in one window however long attaching takes; the long
  // pause keeps the tailer from attaching a second time before it is stopped.
  const MonoTime frozen = std::chrono::steady_clock::now();
  options.mono_now = [frozen] { return frozen; };
  options.retry_pause = std::chrono::hours(1);
  spawn_orchestrator_log_tail(rec_.runtime, options);
  // The container ends after its last line, which ends the follow stream.
  ASSERT_TRUE(wait_for_message("[OrchestratorLogs] follow stream ended — re-attaching in 3600s"));

  std::vector<std::string> expected;
  for (int i = 1; i <= 500; ++i) expected.push_back(fmt::format("[OrchestratorLogs] flood line {}", i));
  expected.push_back("[OrchestratorLogs] rate limit: dropped=1500 lines (budget 500/10s)");
  expected.push_back("[OrchestratorLogs] follow stream ended — re-attaching in 3600s");
  std::vector<std::string> seen;
  for (const auto& m : tail_messages())
    if (m.find("flood line") != std::string::npos || m.find("rate limit") != std::string::npos ||
        m.find("follow stream ended") != std::string::npos)
      seen.push_back(m);
  EXPECT_EQ(seen, expected);

  EXPECT_TRUE(stop_orchestrator_log_tail(runtime(), 30s));
  EXPECT_FALSE(runtime().orchestrator_tail_running());
}

TEST_F(LogTailRuntimeTest, ARestartedOrRecreatedOrchestratorIsTailedAgainWithItsTokenHidden) {
  const std::string token = "tok-7Qm2xWv9pL4sKd8";
  auto written = utils::write_env_file(utils::env_file_path(), {{"CONNECTION_TOKEN", token}});
  ASSERT_TRUE(written.ok()) << written.error();
  auto c = client();
  pull(c);
  // Counts its lives in its own writable layer, which a restart keeps.
  const std::string first = start_orchestrator(
      c, fmt::format("trap 'exit 0' TERM; n=$(cat /tmp/lives 2>/dev/null || echo 0); n=$((n+1)); echo $n >/tmp/lives; "
                     "echo \"orchestrator life $n\"; echo \"registering with token {}\" >&2; "
                     "while :; do sleep 1; done",
                     token));
  ASSERT_FALSE(first.empty());

  OrchestratorTailOptions options;
  options.retry_pause = 500ms;
  spawn_orchestrator_log_tail(rec_.runtime, options);
  ASSERT_TRUE(wait_for_message("[OrchestratorLogs] orchestrator life 1"));
  // Standard error too, and the token as the engine hands it over is hidden.
  ASSERT_TRUE(wait_for_message("[OrchestratorLogs] registering with token <redacted>"));

  post(c, "/containers/" + first + "/restart", {{"t", "5"}});
  ASSERT_TRUE(wait_for_message("[OrchestratorLogs] orchestrator life 2"));
  EXPECT_GE(count_of("[OrchestratorLogs] follow stream ended — re-attaching in 0.5s"), 1u);
  const auto attachments = attachments_of(first);
  ASSERT_GE(attachments.size(), 2u);
  // The first attachment looks back a minute; the next resumes at the second of the last line read.
  EXPECT_GE(attachments[1], attachments[0] + 55);

  docker::RemoveContainerOptions remove;
  remove.force = true;
  auto removed = c.remove_container(first, remove);
  ASSERT_TRUE(removed.ok()) << removed.error();
  const std::string second = start_orchestrator(c, "trap 'exit 0' TERM; echo orchestrator reborn; while :; do sleep 1; done");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(wait_for_message("[OrchestratorLogs] orchestrator reborn"));
  EXPECT_GE(attachments_of(second).size(), 1u);

  for (const auto& r : cap_.sink().records())
    EXPECT_EQ(r.formatted.find(token), std::string::npos) << r.formatted;
  EXPECT_TRUE(runtime().orchestrator_tail_running());
  EXPECT_TRUE(stop_orchestrator_log_tail(runtime(), 30s));
  EXPECT_FALSE(runtime().orchestrator_tail_running());
}

}  // namespace
}  // namespace varnex::desktop::services
