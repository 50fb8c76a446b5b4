/*
 * Checks how an engine listing becomes a phase, how the engine's status texts are read, and when a
 * phase change reaches the web interface. The first two tests call pure functions on hand-made
 * listings and texts. The setter tests use a recording web view: they set phases, then compare the
 * delivered events and the captured log lines. Whether a call announces anything depends on the
 * phase and detail stored by the calls before it, so the order of calls within a setter test is
 * part of what it checks.
 */
#include "desktop/src/services/container_phase.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {
namespace {

using docker::ContainerSummary;
using P = platform::ContainerPhase;

// Builds a listing entry with just the fields the derivation is tested on. The cases pass names
// with a leading slash; a state or status given as nullopt stays absent, which is not the same as
// empty text.
ContainerSummary c(std::string name, std::optional<std::string> state, std::optional<std::string> status) {
  ContainerSummary s;
  s.names = std::vector<std::string>{std::move(name)};
  s.state = std::move(state);
  s.status = std::move(status);
  return s;
}

// Each row is one listing with the phase and error detail it must give. The sandbox moves the
// phase on only when the orchestrator is healthy: a healthy sandbox beside an orchestrator that is
// merely "Up 1 minute" still gives OrchestratorStarting.
TEST(DeriveContainerPhase, DecisionTable) {
  const auto orch_healthy = c("/orchestrator", "running", "Up 2 minutes (healthy)");
  struct Case {
    const char* what;
    std::vector<ContainerSummary> list;
    P phase;
    std::optional<std::string> detail;
  };
  // An exited orchestrator gives DockerReady whatever its code, but the code decides the detail:
  // 137 and 143 give none, while 1, 0 and an unreadable code are reported. "Running" with a
  // capital letter must count as running too.
  const std::vector<Case> cases = {
      {"nothing", {}, P::DockerReady, std::nullopt},
      {"both healthy", {orch_healthy, c("/varnex_sandbox_ws", "running", "Up 1 minute (healthy)")}, P::SandboxReady,
       std::nullopt},
      {"sandbox starting",
       {orch_healthy, c("/varnex_sandbox_ws", "running", "Up 5 seconds (health: starting)")},
       P::SandboxStarting,
       std::nullopt},
      {"sandbox exited", {orch_healthy, c("/varnex_sandbox_ws", "exited", "Exited (0) 1 second ago")},
       P::OrchestratorHealthy, "Sandbox container exited"},
      {"sandbox created", {orch_healthy, c("/varnex_sandbox_ws", "created", "Created")}, P::OrchestratorHealthy,
       std::nullopt},
      {"orchestrator unhealthy", {c("/orchestrator", "running", "Up 1 minute (unhealthy)")}, P::OrchestratorStarting,
       std::nullopt},
      {"sandbox healthy, orchestrator only running",
       {c("/orchestrator", "Running", "Up 1 minute"), c("/varnex_sandbox_ws", "running", "Up (healthy)")},
       P::OrchestratorStarting,
       std::nullopt},
      {"stopped by us (143)", {c("/orchestrator", "exited", "Exited (143) 1 second ago")}, P::DockerReady,
       std::nullopt},
      {"killed by us (137)", {c("/orchestrator", "exited", "Exited (137) 1 second ago")}, P::DockerReady,
       std::nullopt},
      {"crashed", {c("/orchestrator", "exited", "Exited (1) 1 second ago")}, P::DockerReady,
       "Orchestrator container exited (code: 1)"},
      {"clean exit still reported", {c("/orchestrator", "exited", "Exited (0) 1 second ago")}, P::DockerReady,
       "Orchestrator container exited (code: 0)"},
      {"no code", {c("/orchestrator", "exited", "Exited")}, P::DockerReady,
       "Orchestrator container exited (code: unknown)"},
      {"a name with both words is never the orchestrator",
       {c("/orchestrator_varnex_sandbox", "running", "Up (healthy)")}, P::DockerReady, std::nullopt},
      {"orchestrator without a state", {c("/orchestrator", std::nullopt, "Up (healthy)")}, P::DockerReady,
       std::nullopt},
  };
  for (const auto& k : cases) {
    const DerivedPhase d = derive_phase_from_containers(k.list);
    EXPECT_EQ(d.phase, k.phase) << k.what;
    EXPECT_EQ(d.error_detail, k.detail) << k.what;
  }
  // The status text joins state and status as "state (status)", and a container missing from the
  // listing leaves its status absent instead of "unknown".
  const auto d = derive_phase_from_containers({orch_healthy});
  EXPECT_EQ(d.orchestrator_status, "running (Up 2 minutes (healthy))");
  EXPECT_EQ(d.sandbox_status, std::nullopt);
}

TEST(ContainerStatusText, ExitCodesHealthAndDescriptions) {
  // The number must fill the parentheses apart from surrounding spaces, so "12abc" gives nothing
  // rather than 12. A sign is accepted but needs digits after it, and twenty nines exceed 64 bits
  // and give no code instead of a wrapped one.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> codes = {
      {"Exited (137) 3 seconds ago", 137}, {"exited ( -2 )", -2}, {"exited (+)", std::nullopt},
      {"Exited (12abc)", std::nullopt},    {std::nullopt, std::nullopt}, {"Up 2 minutes", std::nullopt},
      {"exited (+7)", 7},                  {"exited ()", std::nullopt},  {"exited (99999999999999999999)", std::nullopt},
  };
  for (const auto& [text, code] : codes) EXPECT_EQ(parse_exit_code(text), code) << text.value_or("<none>");

  EXPECT_TRUE(is_status_healthy("Up 2 minutes (healthy)"));
  // "unhealthy" contains "healthy", so a plain search for the word would wrongly pass here.
  EXPECT_FALSE(is_status_healthy("Up 2 minutes (unhealthy)"));
  EXPECT_FALSE(is_status_healthy("Up 5 seconds (health: starting)"));
  EXPECT_FALSE(is_status_healthy("Up 2 minutes"));
  EXPECT_FALSE(is_status_healthy(std::nullopt));

  EXPECT_EQ(describe_container_state("running", "Up 2 minutes (healthy)"), "running (Up 2 minutes (healthy))");
  // With no state and an empty status the result is the bare word, without empty parentheses.
  EXPECT_EQ(describe_container_state(std::nullopt, ""), "unknown");
  EXPECT_EQ(format_exit_code(std::nullopt), "unknown");
}

// The phase setter against a recording web view; the runtime image question is answered "yes" because the data
// folder holds no environment file.
class SetPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start every test from docker_unavailable with no detail.
    rec_.runtime->set_container_phase_value(1);
    // Going through the setter resets the stored detail along with the phase. Whatever this call
    // announces is cleared on the next line, so the event counts in the tests start at zero.
    set_phase_and_emit(rec_.app, P::DockerUnavailable, std::nullopt, std::nullopt, std::nullopt);
    rec_.webview->clear();
  }
  // The order of these members matters: the directory must exist before LOCALAPPDATA points to it,
  // and the variable must be set before the app is built. Destruction runs the other way round.
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv appdata_{"LOCALAPPDATA", dir_.path().string()};
  platform::testing::RuntimeApp rec_;
  log::ScopedCapture cap_;
};

TEST_F(SetPhaseTest, UnchangedCallsEmitNothingAndDetailChangesEmitWithoutTransition) {
  set_phase_and_emit(rec_.app, P::OrchestratorHealthy, "running (a)", std::nullopt, std::nullopt);
  // Both status texts differ from the call before, but phase and detail do not, so this call is
  // only logged and the count stays at 1.
  set_phase_and_emit(rec_.app, P::OrchestratorHealthy, "running (b)", "x", std::nullopt);
  EXPECT_EQ(rec_.webview->count("container-status-changed"), 1u);
  EXPECT_TRUE(cap_.sink().contains(
      "[DockerWatcher] set_phase_and_emit unchanged: phase=orchestrator_healthy orchestrator=Some(\"running (b)\") "
      "sandbox=Some(\"x\") error=None"));

  // The phase stays the same and only the detail is new, which is enough for a second event.
  set_phase_and_emit(rec_.app, P::OrchestratorHealthy, std::nullopt, std::nullopt, "Sandbox container exited");
  EXPECT_EQ(rec_.webview->count("container-status-changed"), 2u);
  EXPECT_TRUE(cap_.sink().contains("[DockerWatcher] Phase: orchestrator_healthy (was: orchestrator_healthy)"));
  const auto last = rec_.webview->deliveries().back();
  EXPECT_EQ(last.payload["phase"], "orchestrator_healthy");
  EXPECT_EQ(last.payload["error_detail"], "Sandbox container exited");
  // An absent status is sent as an explicit null, so the key is still there for the receiver.
  EXPECT_TRUE(last.payload["orchestrator_status"].is_null());
  // Looks at the raw text because the field order is part of the wire form and a lookup by key
  // would not notice a change in it.
  EXPECT_EQ(last.text.find("{\"phase\":"), 0u) << last.text;
  EXPECT_EQ(last_error_detail(*rec_.runtime), "Sandbox container exited");

  // The error-detail announcement keeps the phase, and a following identical set is unchanged.
  emit_container_error_detail(rec_.app, "boom");
  EXPECT_EQ(current_container_phase(*rec_.runtime), P::OrchestratorHealthy);
  // The announcement above has stored "boom", so this call finds nothing new: the count is 2 from
  // before plus 1 for that announcement.
  set_phase_and_emit(rec_.app, P::OrchestratorHealthy, std::nullopt, std::nullopt, "boom");
  EXPECT_EQ(rec_.webview->count("container-status-changed"), 3u);
}

TEST_F(SetPhaseTest, SteppingIntoSandboxReadyAnnouncesWorkspaceReadyOnce) {
  // Starts one phase below, so that the next call is a real step into sandbox_ready. The third
  // call stays in that phase with a new detail and must not repeat workspace-ready.
  set_phase_and_emit(rec_.app, P::SandboxStarting, std::nullopt, std::nullopt, std::nullopt);
  set_phase_and_emit(rec_.app, P::SandboxReady, "o", "s", std::nullopt);
  set_phase_and_emit(rec_.app, P::SandboxReady, "o", "s", "late detail");
  std::vector<std::string> events;
  for (const auto& d : rec_.webview->deliveries()) events.push_back(d.event);
  // Compares the whole sequence, not just counts: the status change must arrive before the
  // workspace-ready that follows from it.
  EXPECT_EQ(events, (std::vector<std::string>{"container-status-changed", "container-status-changed",
                                              "workspace-ready", "container-status-changed"}));
  const auto ready = rec_.webview->last_payload("workspace-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["container_phase"], "sandbox_ready");
  EXPECT_EQ((*ready)["workspace_ready"], true);
  EXPECT_EQ((*ready)["error"], "");
  EXPECT_TRUE(cap_.sink().contains("[DockerWatcher] SandboxReady + image present — emitting workspace-ready"));
}

TEST_F(SetPhaseTest, AStoredValueAboveFiveReadsAsUnavailable) {
  rec_.runtime->set_container_phase_value(9);
  EXPECT_EQ(current_container_phase(*rec_.runtime), P::DockerUnavailable);
}

}  // namespace
}  // namespace varnex::desktop::services
