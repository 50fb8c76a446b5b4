// The background work after a project is opened (or its SSH wiring changed): re-create the runtime's containers
// with the project folder mounted, tell the web interface how it went, diagnose a failure for an
// out-of-memory kill, and afterwards relay the workspace image's pull progress.
#pragma once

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
#include "desktop/src/services/project_gate.h"

namespace varnex::desktop::local_runtime {

inline constexpr const char* kLocalRuntimeLogTarget = "varnex_desktop_lib::utils::local_runtime::all";

inline constexpr int kSandboxStopTimeoutSecs = 30;
inline constexpr std::string_view kSandboxNamePrefix = "/varnex_sandbox_";

struct OomDiagnosis {
  bool oom_suspected = false;
  std::optional<std::int32_t> exit_code;
};

// The exit code a failed command's text states after "exited Some(" or "exit Some(" (any letter case), e.g.
// "VM command exited Some(137): ..." -> 137; nothing without such a marker or a signed 32-bit number in it.
std::optional<std::int32_t> exit_code_from_error(std::string_view text);

// Out-of-memory suspicion from the text ("oom", "out of memory", exit code 137) and, when the engine answers,
// from the orchestrator and the containers whose names hold "varnex" (OOMKilled, exit code 137; the first
// non-zero exit code when the text gave none). Never fails.
OomDiagnosis probe_oom_suspected(const platform::RuntimeState& runtime, const std::string& error);

// After a successful update: joins the pull of the workspace image named in the runtime environment file so
// that its `pull-progress` reaches the web interface. Logs and ends when there is nothing to join.
void stream_mount_pull_progress(const utils::AppHandle& app);

// Logs the failure and emits `update-mount-error` {exit_code, error_message}.
void emit_update_mount_error(const utils::AppHandle& app, const std::string& platform_name, const std::string& message,
                             std::optional<std::int32_t> exit_code, bool oom_suspected);

using MountUpdateOperation = std::function<Status()>;

// Runs the operation with the inspect loop watching, then reports: telemetry `mount_update` (and
// `mount_update_failed`), `update-mount-done` and the pull relay, or the diagnosed `update-mount-error`. The
// permit is released when this returns.
void run_mount_update(const utils::AppHandle& app, const std::string& platform_name, services::ProjectOpenPermit permit,
                      const MountUpdateOperation& operation);

// The task body started by opening a project: the platform's update_workspace_mount, reported.
void mount_update_task(utils::AppHandle app, std::string platform_name, std::string host_path,
                       std::shared_ptr<platform::Platform> platform, services::ProjectOpenPermit permit);

// Starts mount_update_task on the task runtime and returns at once; nobody waits for it.
void spawn_mount_update(utils::AppHandle app, std::string platform_name, std::string host_path,
                        std::shared_ptr<platform::Platform> platform, services::ProjectOpenPermit permit);

// The task body that re-creates the containers for new SSH settings: removes the orchestrator and every sandbox
// container, then runs the mount update for the open project, reported as run_mount_update does.
void restart_orchestrator_with_mount(utils::AppHandle app, std::shared_ptr<platform::Platform> platform,
                                     std::string platform_name, std::string project_path, services::ProjectOpenPermit permit);

// The work of restart_orchestrator_with_mount: remove the orchestrator and every sandbox container, then update
// the workspace mount for the project.
MountUpdateOperation orchestrator_restart_work(utils::AppHandle app, std::shared_ptr<platform::Platform> platform,
                                               std::string project_path);

// Stops (grace `stop_timeout_secs`) and removes every "/varnex_sandbox_" container one after the other. Never
// fails.
void remove_sandbox_containers(const platform::RuntimeState& runtime, int stop_timeout_secs);

// Every name beginning with "/varnex_sandbox_", containers in list order, each container's names in order.
std::vector<std::string> collect_sandbox_names(const std::vector<docker::ContainerSummary>& containers);

}  // namespace varnex::desktop::local_runtime
