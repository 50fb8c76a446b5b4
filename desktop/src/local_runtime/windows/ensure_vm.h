// The setup pipeline's step that leaves the local runtime running: `varnex-vm` up, a dockerd that this process
// started answering with containerd behind it, the container watcher and the health monitor running. It reuses
// what already runs, starts what must be started, and repairs a fresh dockerd whose containerd socket is stale
// (one restart per run of the step).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/local_runtime/windows/health_monitor.h"

namespace varnex::desktop::local_runtime::windows {

inline constexpr std::uint64_t kFirstReadyLimitSecs = 120;
inline constexpr std::uint64_t kRepairReadyLimitSecs = 60;
inline constexpr std::chrono::seconds kRepairKillSettle{2};

// The repair's kill script: every dockerd, then containerd and its stale sockets.
std::string containerd_repair_kill_script();

// Everything the step calls; the program uses the real operations (with_defaults), tests replace some.
struct EnsureVmOps {
  std::function<bool()> is_running;
  std::function<wsl::PlatformStatus()> set_shared_mount_propagation;
  std::function<Status(const utils::AppHandle&)> start_vm_setup;
  std::function<wsl::PlatformStatus(std::uint64_t limit_secs)> wait_until_ready;
  std::function<bool()> wait_for_docker_ready;
  std::function<wsl::PlatformResult<wsl::CommandOutput>(const std::vector<std::string>&)> run_wsl;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<wsl::PlatformStatus()> stop_stale_dockerd;
  std::function<void()> cleanup_stale_containerd;
  // Starts dockerd on a fresh port; the step then tracks the child as the current dockerd.
  std::function<Result<RestartedDockerd>()> restart_dockerd;
  std::function<void()> pre_clean_orchestrator;
  std::function<void(const utils::AppHandle&)> spawn_docker_watcher;
  std::function<void(const utils::AppHandle&)> spawn_health_monitor;

  EnsureVmOps with_defaults(const utils::AppHandle& app) const;
};

// Success, or one of the step's error texts ("Failed to ensure WSL VM: …", "Docker daemon did not become ready
// after 120s: …", "failed to restart dockerd during containerd self-heal: …", "Docker daemon did not become
// ready after containerd self-heal: …", and the fixed text that asks the user to restart). Blocks the calling
// task (the pipeline's run) for as long as the start and the readiness waits take.
Status ensure_vm_running_windows(const utils::AppHandle& app, const EnsureVmOps& ops = {});

}  // namespace varnex::desktop::local_runtime::windows
