// How far the orchestrator and sandbox containers have come (the container phase), worked out from the
// engine, kept in the app's run state and announced to the web interface on every change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/docker/engine_models.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::services {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct WorkspaceStatus {
  std::int64_t timestamp = 0;  // Unix time in seconds
  bool vm_running = false;
  bool containers_running = false;
  bool workspace_ready = false;
  std::string error;            // empty when there is none
  std::string container_phase;  // a container_phase_name()
  std::string error_detail;     // empty when there is none
};

struct ContainerStatusPayload {
  platform::ContainerPhase phase = platform::ContainerPhase::DockerUnavailable;
  std::optional<std::string> orchestrator_status;
  std::optional<std::string> sandbox_status;
  std::optional<std::string> error_detail;
  std::int64_t timestamp = 0;  // Unix time in seconds
};

void to_json(nlohmann::ordered_json& j, const WorkspaceStatus& p);
void to_json(nlohmann::ordered_json& j, const ContainerStatusPayload& p);

inline constexpr const char* kDockerWatcherLogTarget = "varnex_desktop_lib::services::docker_watcher";

// The phase and its error detail live in the app's run state (RuntimeState), written only here; the time the
// phase was entered and the application start time in the app state (AppState).

// The error detail of the last container-status-changed (absent when it had none).
std::optional<std::string> last_error_detail(const platform::RuntimeState& runtime);

struct DerivedPhase {
  platform::ContainerPhase phase = platform::ContainerPhase::DockerUnavailable;
  std::optional<std::string> orchestrator_status;
  std::optional<std::string> sandbox_status;
  std::optional<std::string> error_detail;
  // Whether the engine still reported each container as running (not announced; the watcher's follow-up
  // after an exit event waits on them).
  bool orchestrator_running = false;
  bool sandbox_running = false;
};

// The stored phase, a stored value above 5 reading as docker_unavailable.
platform::ContainerPhase current_container_phase(const platform::RuntimeState& runtime);

// Asks the engine (ping within 5 s, list within 10 s); engine failures become docker_unavailable / docker_ready.
DerivedPhase derive_container_phase(const platform::RuntimeState& runtime);
// The decision from an engine listing (in the engine's order), without asking the engine.
DerivedPhase derive_phase_from_containers(const std::vector<docker::ContainerSummary>& containers);

// Stores the phase and detail; when either changed, records the phase telemetry and emits
// `container-status-changed`; on the step into sandbox_ready with the runtime image present also
// `workspace-ready`.
void set_phase_and_emit(const utils::AppHandle& app, platform::ContainerPhase phase, std::optional<std::string> orchestrator_status,
                        std::optional<std::string> sandbox_status, std::optional<std::string> error_detail);

// Re-announces the current phase with a new error detail.
void emit_container_error_detail(const utils::AppHandle& app, const std::string& detail);

// Records `time_to_workspace_ready` once per run state.
void record_time_to_workspace_ready(const utils::AppHandle& app);

std::optional<std::int64_t> parse_exit_code(const std::optional<std::string>& status);
std::string describe_container_state(const std::optional<std::string>& state, const std::optional<std::string>& status);
bool is_status_healthy(const std::optional<std::string>& status);
std::string format_exit_code(std::optional<std::int64_t> code);

}  // namespace varnex::desktop::services

namespace varnex::desktop::services {

// After an image pull: when the phase already is sandbox_ready and the runtime image is now in the engine,
// emits `workspace-ready` (and records the time to ready once); otherwise only logs.
void try_emit_workspace_ready(const utils::AppHandle& app);

}  // namespace varnex::desktop::services
