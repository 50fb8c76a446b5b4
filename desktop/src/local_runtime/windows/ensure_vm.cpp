/*
 * Brings the container runtime up in one blocking pass and then starts its background watchers. A
 * runtime that answers and whose dockerd this process owns is reused; otherwise it is started,
 * waited for in two stages (Docker API, then containerd) and, if only containerd stays away,
 * repaired with a single dockerd restart. The steps run through a table of replaceable operations
 * whose empty slots are filled with the real ones first. Ownership and the expected-stop mark live
 * in the shared runtime state, so the order of marking, killing and restarting matters. A failed
 * start or wait returns before the watchers are spawned.
 */
#include "desktop/src/local_runtime/windows/ensure_vm.h"

#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/formats.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/local_runtime/windows/distro_maintenance.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;

// The step's own decisions are logged under the pipeline target, while the containerd repair logs
// under the Windows target.
constexpr const char* kPipelineTarget = services::kSetupPipelineLogTarget;
constexpr const char* kWindowsTarget = platform::kWindowsLogTarget;

// Returned as it stands, with no inner error appended, because the last probe answers only yes or
// no.
constexpr const char* kContainerdUnrepairable =
    "Docker started but containerd is unreachable — the container runtime socket was corrupted and could not be "
    "repaired automatically. Please restart the app; if this persists, restart your computer.";

// A registered shared platform wins. Without one, or with an empty one, each call builds a new
// WslPlatform over the app's runtime state, so the default operations work either way.
std::shared_ptr<platform::Platform> platform_of(const AppHandle& app) {
  if (auto shared = app.state().try_get<platform::SharedPlatform>(); shared && shared->platform)
    return shared->platform;
  return std::make_shared<platform::WslPlatform>(platform::runtime_state(app));
}

// The repair: one fresh dockerd after a start whose containerd never showed up.
Status heal_containerd_after_startup(const AppHandle& app, const EnsureVmOps& ops) {
  VLOG_WARN(kWindowsTarget,
            "[Windows] Docker API is up but containerd is unreachable after startup — attempting one fresh dockerd "
            "restart (stale/poisoned containerd socket). Without this every container start would fail with 'dial "
            "unix /run/containerd/containerd.sock: connect: connection refused'.");
  // Sent before the repair begins, so it counts the runs that needed one, whether or not the
  // repair then works.
  telemetry::emit_event("vm_containerd_unreachable",
                        {telemetry::attr("platform", "windows"), telemetry::attr("stage", "startup_gate")},
                        telemetry::EventResult::warning("containerd_unreachable_startup"));
  const auto runtime = platform::runtime_state(app);
  // Must come before the kill: the exit of the old dockerd then reads as expected instead of as a
  // crash. The kill's own result is dropped, since the steps below reap and clean up again.
  runtime->expect_dockerd_stop();
  (void)ops.run_wsl({"-d", wsl::kDistroName, "--", "bash", "-lc", containerd_repair_kill_script()});
  ops.sleep(kRepairKillSettle);
  // A failed reap is only logged; the repair goes on, and the readiness waits below decide whether
  // it worked.
  if (auto reaped = ops.stop_stale_dockerd(); !reaped) {
    VLOG_WARN(kWindowsTarget, "[Windows] containerd self-heal: stop_stale_dockerd failed (continuing): {}",
              reaped.error().display());
  }
  // Runs after the old daemon was told to stop and before the new one starts, so that the new
  // dockerd does not meet the old containerd's leftovers.
  ops.cleanup_stale_containerd();
  auto restarted = ops.restart_dockerd();
  if (!restarted) {
    // No new daemon took over the mark, so it is taken back here; left set, it would make a later
    // unplanned exit look expected.
    runtime->withdraw_expected_stop();
    return err(fmt::format("failed to restart dockerd during containerd self-heal: {}", restarted.error()));
  }
  VLOG_INFO(kWindowsTarget, "[Windows] containerd self-heal: dockerd restarted (PID: {}) on port {}",
            text::optional_form(restarted->pid), restarted->port);
  if (auto ready = ops.wait_until_ready(kRepairReadyLimitSecs); !ready) {
    return err(fmt::format("Docker daemon did not become ready after containerd self-heal: {}",
                           ready.error().display()));
  }
  // The second negative probe ends the step. Nothing loops back, so one run restarts dockerd here
  // at most once.
  if (!ops.wait_for_docker_ready()) return err(kContainerdUnrepairable);
  VLOG_INFO(kWindowsTarget, "[Windows] containerd self-heal succeeded — runtime reachable after restart");
  return {};
}

// Waits for the freshly started daemon and, once, repairs a containerd that never shows up.
Status wait_for_runtime(const AppHandle& app, const EnsureVmOps& ops) {
  // A daemon that never answers within 120 seconds is an error at once. The repair is kept for the
  // narrower case where the API answers but containerd does not.
  if (auto ready = ops.wait_until_ready(kFirstReadyLimitSecs); !ready) {
    return err(fmt::format("Docker daemon did not become ready after {}s: {}", kFirstReadyLimitSecs,
                           ready.error().display()));
  }
  if (ops.wait_for_docker_ready()) return {};
  return heal_containerd_after_startup(app, ops);
}

}  // namespace

std::string containerd_repair_kill_script() {
  // The -x limits the first kill to processes named exactly dockerd, and the semicolon lets the
  // containerd cleanup run even when there was none to kill.
  return std::string("pkill -x dockerd || true; ") + local_runtime::windows::kContainerdCleanupText;
}

// Works on a copy and fills only the empty slots, so an operation the caller supplied is kept. The
// defaults capture what they need by value and stay usable after this function returns.
EnsureVmOps EnsureVmOps::with_defaults(const AppHandle& app) const {
  EnsureVmOps o = *this;
  const auto runtime = platform::runtime_state(app);
  if (!o.is_running) o.is_running = [platform = platform_of(app)] { return platform->is_running(); };
  if (!o.set_shared_mount_propagation) o.set_shared_mount_propagation = [] {
    return local_runtime::windows::set_shared_mount_propagation();
  };
  if (!o.start_vm_setup) o.start_vm_setup = [](const AppHandle& a) { return local_runtime::windows::start_vm_setup(a); };
  if (!o.wait_until_ready) o.wait_until_ready = [platform = platform_of(app)](std::uint64_t limit) {
    return platform->wait_until_ready(limit);
  };
  if (!o.wait_for_docker_ready) o.wait_for_docker_ready = [runtime] {
    // Hands over a function that makes a client, not a client, so a failure to connect reaches the
    // wait as an error result.
    return local_runtime::windows::wait_for_docker_ready([runtime]() -> Result<std::shared_ptr<local_runtime::windows::EngineVersionSource>> {
      auto client = platform::docker_client(*runtime);
      if (!client) return err(client.error());
      return std::shared_ptr<local_runtime::windows::EngineVersionSource>(std::make_shared<local_runtime::windows::DockerVersionSource>(std::move(client).value()));
    });
  };
  if (!o.run_wsl) o.run_wsl = [](const std::vector<std::string>& args) { return wsl::run_wsl(args); };
  if (!o.sleep) o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!o.stop_stale_dockerd) o.stop_stale_dockerd = [] { return local_runtime::windows::stop_stale_dockerd(); };
  if (!o.cleanup_stale_containerd) o.cleanup_stale_containerd = [] { local_runtime::windows::cleanup_stale_containerd(); };
  if (!o.restart_dockerd) o.restart_dockerd = [app, runtime]() -> Result<RestartedDockerd> {
    auto started = local_runtime::windows::start_dockerd_with_port(*runtime);
    if (!started) return err(started.error());
    RestartedDockerd out;
    out.port = started->port;
    // A child without a positive id leaves pid unset, and the watcher and the log then receive an
    // empty value.
    if (started->child.id() > 0) out.pid = static_cast<std::uint32_t>(started->child.id());
    runtime->mark_dockerd_owned();
    // Tracking it clears the expected stop and marks the runtime up, in one step no exit watcher interleaves.
    const auto started_at = std::chrono::steady_clock::now();
    // Moves the child into the runtime state, so its id has to be read before this line. The
    // returned generation goes to the exit watcher together with the pid.
    const std::uint64_t generation = runtime->track_started_dockerd(std::move(started->child));
    tasks::spawn("dockerd-exit-watch",
                 [app, pid = out.pid, started_at, lines = started->stderr_lines, generation](std::stop_token) {
                   local_runtime::windows::watch_dockerd_exit(app, pid, started_at, lines, generation);
                 });
    return out;
  };
  if (!o.pre_clean_orchestrator) o.pre_clean_orchestrator = [runtime] { services::pre_clean_orchestrator(*runtime); };
  if (!o.spawn_docker_watcher) o.spawn_docker_watcher = [](const AppHandle& a) { services::spawn_docker_watcher(a); };
  if (!o.spawn_health_monitor) o.spawn_health_monitor = [](const AppHandle& a) { local_runtime::windows::spawn_health_monitor(a); };
  return o;
}

Status ensure_vm_running_windows(const AppHandle& app, const EnsureVmOps& given) {
  const EnsureVmOps ops = given.with_defaults(app);
  const auto runtime = platform::runtime_state(app);

  VLOG_INFO(kPipelineTarget, "[SetupPipeline] Windows — checking if WSL + dockerd are already running");
  // Read once before anything is started, so the choice below rests on who owned dockerd when the
  // step began.
  const bool session_owned = runtime->dockerd_owned_by_app();

  // Both conditions are needed: an answering dockerd that this process did not start still goes
  // through a full start.
  if (ops.is_running() && session_owned) {
    VLOG_INFO(kPipelineTarget,
              "[SetupPipeline] Windows — WSL distro + session-owned dockerd already running, skipping re-start");
    if (auto shared = ops.set_shared_mount_propagation(); !shared) {
      VLOG_WARN(kPipelineTarget, "[SetupPipeline] Windows — failed to set shared mount propagation (non-fatal): {}",
                shared.error().display());
    }
  } else {
    // Asks a second time, but only to choose the log line; both branches lead to the same start.
    if (ops.is_running() && !session_owned) {
      VLOG_INFO(kPipelineTarget,
                "[SetupPipeline] Windows — dockerd is running but NOT owned by this session (stale daemon predates "
                "our daemon.json) — restarting fresh so host-gateway-ip takes effect");
    } else {
      VLOG_INFO(kPipelineTarget, "[SetupPipeline] Windows — Docker not responsive, starting WSL + dockerd");
    }
    if (auto started = ops.start_vm_setup(app); !started) {
      return err(fmt::format("Failed to ensure WSL VM: {}", started.error()));
    }
    VLOG_INFO(kPipelineTarget, "[SetupPipeline] Windows — waiting for Docker daemon + containerd to become responsive");
    if (auto ready = wait_for_runtime(app, ops); !ready) {
      VLOG_ERROR(kPipelineTarget, "[SetupPipeline] Windows — Docker/containerd did not become ready: {}", ready.error());
      return ready;
    }
    // Done only after a fresh start has proved ready, and before the watcher is spawned; a reused
    // runtime skips it.
    ops.pre_clean_orchestrator();
  }
  // Reached by reuse and by fresh start alike.
  ops.spawn_docker_watcher(app);
  ops.spawn_health_monitor(app);
  return {};
}

}  // namespace varnex::desktop::local_runtime::windows
