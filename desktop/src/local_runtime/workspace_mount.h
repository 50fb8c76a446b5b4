// Re-creating the runtime's compose project with a new workspace folder: wait for the distribution and the
// engine, build compose's environment, stop and take the project down, pull the orchestrator image, bring the
// project up again (retrying transient failures) and check that the orchestrator really runs. Also the health
// monitor's test of whether the project should be brought up again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/docker/engine_models.h"
#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/local_runtime/windows/compose_recovery.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime {

inline constexpr std::chrono::seconds kDistroWaitLimit{300};
inline constexpr std::chrono::milliseconds kDistroWaitPause{2000};
inline constexpr std::uint64_t kDockerReadyLimitSecs = 120;
// Containers get this long to end on their own when the project is stopped (compose's -t).
inline constexpr int kComposeStopGraceSecs = 7200;
// How long the mount update waits for that stop before it takes the project down anyway. The caller holds the
// project-open permit meanwhile, so the two-hour grace must not become two hours of "A project is already being
// opened"; `down` removes whatever the stop has not ended yet.
inline constexpr std::chrono::milliseconds kComposeStopStepLimit = std::chrono::minutes(30);
inline constexpr std::uint32_t kComposeUpAttempts = 3;
// Pause before the second and before the third compose up.
inline constexpr std::array<std::chrono::milliseconds, 2> COMPOSE_UP_BACKOFF_MS = {std::chrono::milliseconds(1500),
                                                                             std::chrono::milliseconds(3000)};

// Compose reported success but the orchestrator did not stay up; the compose recovery words it the same way.
using local_runtime::windows::kOrchestratorNotRunning;

using SleepFn = std::function<void(std::chrono::milliseconds)>;

struct DistroWaitOptions {
  std::chrono::seconds limit = kDistroWaitLimit;
  std::chrono::milliseconds pause = kDistroWaitPause;
  SleepFn sleep;  // empty: really sleep
};

// Whether one line of decoded `wsl --list --quiet` output, trimmed, is `varnex-vm`.
bool distro_listed(std::string_view decoded_list_output);

// Polls `wsl.exe --list --quiet` until `varnex-vm` is listed; a failed run counts as not listed. After the
// limit: "WSL distro not ready: VM error: varnex-vm not found after {limit}s".
Status wait_for_distro(const DistroWaitOptions& options = {});

// What the compose-up step calls besides the platform; tests replace them.
struct ComposeUpHooks {
  SleepFn sleep;                                   // empty: really sleep
  std::function<platform::ContainerPhase()> orchestrator_phase;  // empty: derive_container_phase()
  std::function<void()> pre_clean;                 // empty: pre_clean_orchestrator()
};

// `docker compose ... up -d --remove-orphans`, at most three times: a run that exits 0 counts only when the
// orchestrator is then at least starting; a failure is retried when it looks transient. Error texts are
// "Compose up failed: {}" with the last attempt's text, the values of the map's secret keys hidden.
// `runtime` finds the engine for the default hooks.
Status compose_up_with_retry(const platform::RuntimeState& runtime, const platform::Platform& platform, const utils::EnvMap& env,
                             const ComposeUpHooks& hooks = {});

// Runs `docker compose ... stop -t 7200` on a task of its own and waits for it at most `limit`; true when it
// ended in time. Its outcome is not looked at either way; a stop still running is left to end by itself.
bool run_compose_stop(std::shared_ptr<const platform::Platform> platform, const utils::EnvMap& env,
                      std::chrono::milliseconds limit);

// Pulls the orchestrator image before compose needs it; the registry that served it, or the pull's error.
Result<std::string> pull_orchestrator_image(const std::string& reference);

// The compose project's container that works in the project folder (mounted at /workspace).
inline constexpr const char* kWorkspaceContainer = "varnex_sandbox_workspace";
inline constexpr const char* kWorkspaceMountPoint = "/workspace";

// Whether the distribution sees the project folder at `vm_path`. Where it does not (a drive that is not mounted
// there), compose would mount an empty folder that the engine makes in its place:
// "Project folder is not visible in the runtime: {vm_path}".
Status check_folder_in_runtime(const platform::Platform& platform, const std::string& vm_path);

// Whether the running workspace container has `vm_path` at /workspace: "Workspace container does not see the
// project folder {vm_path}: {why}".
Status check_workspace_container(const platform::RuntimeState& runtime, const std::string& vm_path);

struct WorkspaceMountOptions {
  DistroWaitOptions distro;
  std::chrono::milliseconds stop_step_limit = kComposeStopStepLimit;
  ComposeUpHooks compose_up;
};

// The whole re-creation for the Windows path of the project folder. Nothing on success, else the error text of
// the step that ended it ("WSL distro not ready: {}", "Docker not ready: {}", "Failed to read .env: {}", the
// path translation's text, the two checks' texts above, "Compose up failed: {}"). Success means the workspace
// container sees the project folder: the folder is checked in the distribution before anything is stopped, and
// in the container once the project is up.
// This is what start-up hands to the platform object as its workspace mount update (WorkspaceMountUpdate).
Status update_workspace_mount(std::shared_ptr<platform::RuntimeState> runtime, std::shared_ptr<const platform::Platform> platform,
                              const std::string& host_path, const WorkspaceMountOptions& options = {});

// The program's platform object: the WSL platform on `runtime`, with update_workspace_mount above as its
// workspace mount update.
std::shared_ptr<platform::WslPlatform> make_wsl_platform(std::shared_ptr<platform::RuntimeState> runtime);

// One line of the post-compose log: first name, state, status and image, separated by tabs.
std::string post_compose_line(const docker::ContainerSummary& container);

// Whether the health monitor should bring the compose project up again, given the phase and error detail it
// holds.
bool should_compose_up(const utils::AppHandle& app, platform::ContainerPhase phase, const std::optional<std::string>& error_detail);

}  // namespace varnex::desktop::local_runtime
