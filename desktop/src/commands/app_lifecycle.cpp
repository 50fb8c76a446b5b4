#include "desktop/src/commands/app_lifecycle.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/telemetry/events.h"
#include "common/telemetry/otlp.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using Clock = std::chrono::steady_clock;
using services::VmPhase;

constexpr const char* kCommandsLogTarget = kLifecycleCommandsLogTarget;

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The lifecycle guard and runtime stop both clean-ups share; `tag` and `target` name the caller in the log.
// The guard, when granted, is handed back so the caller decides when the phase returns to Idle.
std::optional<services::VmOperationGuard> stop_local_runtime(const LifecycleSteps& steps, const char* tag,
                                                             const char* target) {
  std::optional<services::VmOperationGuard> guard;
  auto begun = steps.try_begin_operation(VmPhase::ShuttingDown);
  if (begun) {
    VLOG_INFO(target, "[{}] Acquired VmLifecycle ShuttingDown guard — health monitor will skip recovery", tag);
    guard.emplace(std::move(begun).take_guard());
  } else {
    VLOG_WARN(target, "[{}] VmLifecycle guard NOT acquired ({}) — cleanup may race with health monitor; continuing",
              tag, begun.busy().message());
  }

  const auto started = Clock::now();
  auto cleaned = steps.cleanup_local_compute();
  if (cleaned) {
    VLOG_INFO(target, "[{}] cleanup_local_compute completed successfully in {} ms", tag, elapsed_ms(started));
  } else {
    VLOG_ERROR(target, "[{}] cleanup_local_compute failed after {} ms: {}", tag, elapsed_ms(started), cleaned.error());
  }
  return guard;
}

}  // namespace

LifecycleSteps LifecycleSteps::program(const AppHandle& app) {
  LifecycleSteps steps;
  const auto runtime = platform::runtime_state(app);
  const auto lifecycle = services::vm_lifecycle(app);
  steps.try_begin_operation = [lifecycle](VmPhase phase) { return lifecycle->try_begin_operation(phase); };
  steps.cleanup_local_compute = [runtime]() -> Status {
    local_runtime::windows::cleanup_local_runtime(*runtime);  // passes over every failure itself
    return {};
  };
  steps.request_health_monitor_stop = [lifecycle] { lifecycle->request_health_monitor_stop(); };
  steps.shutdown_otlp_logs = telemetry::shutdown_otlp_logs;
  steps.shutdown_otlp_metrics = telemetry::shutdown_otlp_metrics;
  steps.shutdown_otlp_traces = telemetry::shutdown_otlp_traces;
  return steps;
}

void on_window_event(const AppHandle& app, CloseRequest& request) {
  on_window_event(app, request, LifecycleSteps::program(app));
}

void on_window_event(const AppHandle& app, CloseRequest& request, const LifecycleSteps& steps) {
  // Every request, the first and all later ones: only the clean-up ends the program.
  request.keep_open = true;
  const std::string label = request.webview_label.value_or("<unknown>");

  if (!app_state(app)->begin_close()) {
    VLOG_INFO(kLifecycleLogTarget,
              "[app-close] CloseRequested fired again on window='{}' — cleanup already in progress, ignoring "
              "(Windows fires this repeatedly while WSL terminates)",
              label);
    return;
  }

  const auto close_start = Clock::now();
  VLOG_INFO(kLifecycleLogTarget, "[app-close] CloseRequested received on window='{}' — starting cleanup pipeline",
            label);
  telemetry::emit_event("app_shutdown", {telemetry::attr("path", "close")}, telemetry::EventResult::ok());
  ipc_emit_signal(app, "cleanup-started");

  // The stop of the distribution and the telemetry flush take seconds; the window's thread must not wait.
  try {
    std::thread([app, close_start, steps] { close_cleanup(app, close_start, steps); }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

void close_cleanup(AppHandle app, Clock::time_point close_start, const LifecycleSteps& steps) {
  auto guard = stop_local_runtime(steps, "app-close", kLifecycleLogTarget);

  VLOG_INFO(kLifecycleLogTarget, "[app-close] Flushing OTLP telemetry batches (logs+metrics+traces)");
  const auto flush_started = Clock::now();
  steps.shutdown_otlp_logs();
  steps.shutdown_otlp_metrics();
  steps.shutdown_otlp_traces();
  VLOG_INFO(kLifecycleLogTarget, "[app-close] Telemetry flush completed in {} ms", elapsed_ms(flush_started));

  ipc_emit_signal(app, "cleanup-finished");
  VLOG_INFO(kLifecycleLogTarget, "[app-close] Calling app_handle.exit(0) — total close-to-exit elapsed: {} ms",
            elapsed_ms(close_start));
  if (auto control = app.state().try_get<AppControl>(); control && control->exit) control->exit(0);
  // The guard goes with this scope: the phase returns to Idle after the exit was asked.
}

void on_run_event(const AppHandle& app) {
  auto drain = app.state().try_get<PowerActorDrain>();
  if (!drain || !drain->shutdown_and_join) return;
  VLOG_INFO(kLifecycleLogTarget, "[lib] RunEvent::ExitRequested — draining PowerActor with 2s timeout");
  drain->shutdown_and_join(std::chrono::duration_cast<std::chrono::milliseconds>(kPowerDrainLimit));
}

Status pre_relaunch_cleanup(const AppHandle& app) { return pre_relaunch_cleanup(LifecycleSteps::program(app)); }

Status pre_relaunch_cleanup(const LifecycleSteps& steps) {
  const auto started = Clock::now();
  VLOG_INFO(kCommandsLogTarget, "[pre_relaunch_cleanup] Starting pre-relaunch cleanup (path=update-relaunch)");
  telemetry::emit_event("app_shutdown", {telemetry::attr("path", "pre_relaunch")}, telemetry::EventResult::ok());
  VLOG_INFO(kCommandsLogTarget, "[pre_relaunch_cleanup] Requesting health monitor stop");
  steps.request_health_monitor_stop();

  // The runtime stop blocks on external programs; the command already runs on a worker of the pool, so it runs
  // here (waiting for a second job of the bounded pool could wait for ever once the pool is full). A step that
  // throws counts as a failed task, not as a failed clean-up; the guard is dropped before the answer, so the
  // caller may start the next operation as soon as it has it.
  Status task;
  try {
    (void)stop_local_runtime(steps, "pre_relaunch_cleanup", kCommandsLogTarget);
  } catch (const std::exception& e) {
    task = err(e.what());
  } catch (...) {
    task = err("unknown error");
  }
  if (!task) return err("Cleanup task panicked: " + task.error());

  VLOG_INFO(kCommandsLogTarget, "[pre_relaunch_cleanup] Pre-relaunch cleanup total elapsed: {} ms", elapsed_ms(started));
  return {};
}

void relaunch_app(const AppHandle& app) { relaunch_app(app, LifecycleSteps::program(app)); }

void relaunch_app(const AppHandle& app, const LifecycleSteps& steps) {
  const auto started = Clock::now();
  VLOG_INFO(kCommandsLogTarget, "[relaunch_app] Invoked from webview — running pre-relaunch cleanup then restarting");
  if (auto cleaned = pre_relaunch_cleanup(steps); !cleaned)
    VLOG_WARN(kCommandsLogTarget, "[relaunch_app] Pre-relaunch cleanup returned error (non-fatal): {}", cleaned.error());
  VLOG_INFO(kCommandsLogTarget, "[relaunch_app] Calling app.restart() — total elapsed since invoke: {} ms",
            elapsed_ms(started));
  if (auto control = app.state().try_get<AppControl>(); control && control->restart) control->restart();
}

}  // namespace varnex::desktop::commands
