/*
 * Takes the runtime down in one fixed order: mark the stop as expected, close the distribution to
 * new uses, stop the tasks that follow the engine, signal the daemons, terminate the distribution,
 * then kill the tracked dockerd child. The order matters because a command run inside the
 * distribution would start it again. No step returns early, so the runtime is marked stopped
 * whatever failed before. The health monitor's start relies on a claim kept in the same
 * RuntimeState.
 */
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"

#include <string>
#include <thread>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/formats.h"
#include "desktop/src/local_runtime/windows/distro_maintenance.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/local_runtime/windows/health_monitor.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/services/orchestrator_log_tail.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;

}  // namespace

// pkill exits with 1 when no process matches; `|| true` absorbs that, and the `;` runs the
// containerd part in either case, so the last part decides the script's exit status.
std::string runtime_cleanup_script() { return std::string("pkill -x dockerd || true; ") + kContainerdCleanupText; }

// The longest wait adds up from the limits: 15 s for the drain, three task stops of 10 s, two
// wsl.exe runs of 15 s and twenty lock pauses of 100 ms, 77 s together.
void cleanup_local_runtime(platform::RuntimeState& state) {
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Cleaning up: stopping dockerd and terminating WSL");
  // Set before any step that can end dockerd, so its exit is already marked as expected when it
  // happens.
  state.expect_dockerd_stop();

  // Any command inside the distribution starts it again, so everything that may run one (the engine's address
  // look-up of the watcher and the loops, a dockerd start, a repair) is refused from here on and, with the
  // tasks that follow the engine, has ended before the distribution is terminated.
  if (!state.close_distro(kDistroUseDrainLimit)) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] A use of the distribution was still running after {}s (continuing)",
              std::chrono::duration_cast<std::chrono::seconds>(kDistroUseDrainLimit).count());
  }
  // Each result has its own variable instead of one `&&` chain, so a task that overruns its limit
  // does not keep the next from being stopped.
  const bool watcher_stopped = services::stop_docker_watcher(state, kTaskStopLimit);
  const bool inspect_stopped = services::stop_inspect_loop(state, kTaskStopLimit);
  const bool tail_stopped = services::stop_orchestrator_log_tail(state, kTaskStopLimit);
  if (watcher_stopped && inspect_stopped && tail_stopped) {
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Engine watcher, snapshot, inspect and log tasks stopped");
  } else {
    // The flags are inverted for the message: `watcher=true` means the watcher is still running.
    VLOG_WARN(platform::kWindowsLogTarget,
              "[Windows] Engine tasks still running after {}s (continuing): watcher={} inspect={} logs={}",
              std::chrono::duration_cast<std::chrono::seconds>(kTaskStopLimit).count(), !watcher_stopped,
              !inspect_stopped, !tail_stopped);
  }

  // A run with `-d` starts a stopped distribution, so this one has to come before `--terminate`.
  auto stopped =
      wsl::wsl_sync_with_timeout({"-d", wsl::kDistroName, "--", "bash", "-lc", runtime_cleanup_script()}, kCleanupRunLimit);
  if (!stopped) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] dockerd stop failed (continuing): {}", stopped.error());
  } else {
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] dockerd + containerd stop signal sent");
  }
  auto terminated = wsl::wsl_sync_with_timeout({"--terminate", wsl::kDistroName}, kCleanupRunLimit);
  if (!terminated) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] WSL terminate failed (continuing): {}", terminated.error());
  } else {
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] WSL distro terminated");
  }

  // Tells a lock that was never obtained from one that was obtained with nothing tracked under it;
  // both leave the loop without a kill.
  bool took = false;
  for (int attempt = 0; attempt < kCleanupLockAttempts; ++attempt) {
    auto slot = state.dockerd_process().try_take();
    if (!slot.locked) {
      VLOG_DEBUG(platform::kWindowsLogTarget, "[Windows] DOCKERD_PROCESS lock busy (attempt {}), retrying...", attempt);
      // The pause follows the last failed try too, so twenty tries take 20 × 100 ms = 2 s. The
      // warning below has that figure as fixed text and must change with the constants.
      std::this_thread::sleep_for(kCleanupLockPause);
      continue;
    }
    took = true;
    if (!slot.tracked) {
      VLOG_INFO(platform::kWindowsLogTarget, "[Windows] No dockerd process to kill");
      break;
    }
    process::Child& child = slot.tracked->child;
    const std::optional<std::uint32_t> pid =
        child.id() > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(child.id())) : std::nullopt;
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Killing dockerd process (PID: {})", text::optional_form(pid));
    // A failed kill is only logged; the child goes to the background reaper either way.
    if (auto killed = child.kill(); !killed) {
      VLOG_WARN(platform::kWindowsLogTarget, "[Windows] Failed to kill dockerd process: {}", killed.error());
    } else {
      VLOG_INFO(platform::kWindowsLogTarget, "[Windows] dockerd process kill signal sent");
    }
    // Reaped on the pool so the killed child does not linger as a zombie.
    platform::reap_in_background(std::move(child));
    break;
  }
  if (!took)
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] Could not acquire DOCKERD_PROCESS lock after 2s, skipping process kill");

  state.mark_vm_stopped();
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Cleanup completed");
}

void spawn_health_monitor(const AppHandle& app, HealthMonitorLoop monitor) {
  // The claim is taken before the task starts, so a second caller is turned away even if the first
  // monitor has not begun to run. It is not given back here: a `monitor` that ends without
  // releasing it blocks later starts.
  if (!platform::runtime_state(app)->claim_health_monitor()) {
    VLOG_DEBUG(platform::kWindowsLogTarget, "[Windows] Health monitor already spawned, skipping");
    return;
  }
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Spawning Docker health monitor");
  // The task outlives this call, so it owns its copies of the handle and the loop. The stop token
  // is not passed on; the loop ends by its own check of the runtime.
  tasks::spawn("docker-health-monitor", [app, monitor = std::move(monitor)](std::stop_token) { monitor(app); });
}

void spawn_health_monitor(const AppHandle& app) {
  spawn_health_monitor(app, [](AppHandle handle) { local_runtime::windows::run_health_monitor(handle); });
}

}  // namespace varnex::desktop::local_runtime::windows
