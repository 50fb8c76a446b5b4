// The wire names of the container phase, as the events about it carry them.
#include "desktop/src/platform/runtime_state.h"

#include <gtest/gtest.h>

namespace varnex::desktop::platform {
namespace {

TEST(ContainerPhasePayload, WireNames) {
  const std::pair<ContainerPhase, const char*> phases[] = {
      {ContainerPhase::DockerUnavailable, "docker_unavailable"},
      {ContainerPhase::DockerReady, "docker_ready"},
      {ContainerPhase::OrchestratorStarting, "orchestrator_starting"},
      {ContainerPhase::OrchestratorHealthy, "orchestrator_healthy"},
      {ContainerPhase::SandboxStarting, "sandbox_starting"},
      {ContainerPhase::SandboxReady, "sandbox_ready"},
  };
  for (auto [phase, name] : phases) {
    EXPECT_EQ(container_phase_name(phase), name);
    nlohmann::ordered_json j;
    to_json(j, phase);
    EXPECT_EQ(j, name);
  }
}

}  // namespace
}  // namespace varnex::desktop::platform
