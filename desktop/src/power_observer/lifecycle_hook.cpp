/*
 * Polls the VM lifecycle's phase and keeps a matching keep-awake guard for as long as an operation
 * runs. start_vm_lifecycle_hook supplies the phase source and spawns the task; vm_lifecycle_hook
 * compares each reading with the last one handled and, on a change, releases the old guard before
 * asking the actor for the next. The guard is local to the loop, so ending the task releases it as
 * well.
 */
#include "desktop/src/power_observer/lifecycle_hook.h"

#include "common/log/log.h"

namespace varnex::desktop::power_observer {
namespace {

using utils::AppHandle;
using services::VmPhase;
using services::vm_phase_name;

}  // namespace

// Idle and a value outside the enumerators both reach the final return and give no reason.
std::optional<power::AcquireReason> vm_phase_reason(VmPhase phase) {
  switch (phase) {
    case VmPhase::Setup: return power::AcquireReason::VmSetup;
    case VmPhase::MountUpdate: return power::AcquireReason::MountUpdate;
    case VmPhase::Recovery: return power::AcquireReason::Recovery;
    case VmPhase::EnsureRunning: return power::AcquireReason::EnsureRunning;
    case VmPhase::ShuttingDown: return power::AcquireReason::ShuttingDown;
    case VmPhase::Idle: break;
  }
  return std::nullopt;
}

// options.current_phase must be set here: calling an empty std::function throws, and only
// start_vm_lifecycle_hook fills in a default.
void vm_lifecycle_hook(const power::PowerActorHandle& actor, std::stop_token stop, const LifecycleHookOptions& options) {
  VLOG_INFO(kLifecycleHookLogTarget, "[power.vm_lifecycle_hook] starting (poll interval={}ms)",
            options.poll_interval.count());
  VmPhase last_phase = options.current_phase();
  // Only this task touches the held guard.
  std::optional<power::PowerGuard> held;
  auto next_tick = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    // sleep_for gives false when a stop cuts the wait short, so a stop need not wait out the
    // interval.
    if (next_tick > now && !tasks::sleep_for(stop, next_tick - now)) break;
    // Ticks missed while an acquire waited are skipped, not made up.
    next_tick += options.poll_interval;
    // With a 200 ms interval, a tick due at 0 whose acquire takes 500 ms is followed by a poll at
    // 500; the next tick would be 400, already past, and is moved to 700.
    if (next_tick < std::chrono::steady_clock::now()) next_tick = std::chrono::steady_clock::now() + options.poll_interval;

    const VmPhase phase = options.current_phase();
    // Changes that come and go between two polls are not seen: Setup, Idle, Setup within one
    // interval keeps the same guard.
    if (phase == last_phase) continue;
    VLOG_INFO(kLifecycleHookLogTarget, "[power.vm_lifecycle_hook] phase transition {} → {}", vm_phase_name(last_phase),
              vm_phase_name(phase));
    if (held) {
      VLOG_INFO(kLifecycleHookLogTarget, "[power.vm_lifecycle_hook] phase={} action=release prev_handle={}",
                vm_phase_name(last_phase), held->handle());
      // Released before the acquire below, so two guards never overlap and a failed acquire leaves
      // none from the earlier operation.
      held.reset();
    }
    const auto reason = vm_phase_reason(phase);
    if (!reason) {
      VLOG_INFO(kLifecycleHookLogTarget, "[power.vm_lifecycle_hook] phase={} action=idle_no_assertion",
                vm_phase_name(phase));
      last_phase = phase;
      continue;
    }
    const auto reason_text = power::acquire_reason_text(*reason);
    VLOG_INFO(kLifecycleHookLogTarget, "[power.vm_lifecycle_hook] phase={} action=acquire reason={}",
              vm_phase_name(phase), reason_text);
    auto guard = actor.acquire(*reason);
    if (!guard) {
      VLOG_WARN(kLifecycleHookLogTarget,
                "[power.vm_lifecycle_hook] phase={} action=acquire_failed reason={} err={} (VM operation will run "
                "without sleep prevention)",
                vm_phase_name(phase), reason_text, power::acquire_error_text(guard.error()));
      // The phase counts as handled despite the failure, so the acquire is not repeated on each
      // poll; the next attempt comes with the next non-idle phase.
      last_phase = phase;
      continue;
    }
    VLOG_INFO(kLifecycleHookLogTarget, "[power.vm_lifecycle_hook] phase={} action=acquired handle={} reason={}",
              vm_phase_name(phase), guard->handle(), reason_text);
    held.emplace(std::move(guard).value());
    last_phase = phase;
  }
}

tasks::TaskHandle start_vm_lifecycle_hook(const AppHandle& app, power::PowerActorHandle actor,
                                          LifecycleHookOptions options) {
  if (!options.current_phase)
    options.current_phase = [lifecycle = services::vm_lifecycle(app)] { return lifecycle->current_phase(); };
  // The closure owns the actor handle and the options, as the task runs on after this function
  // returns.
  return tasks::spawn("power-vm-lifecycle-hook", [actor = std::move(actor), options = std::move(options)](
                                                     std::stop_token stop) { vm_lifecycle_hook(actor, stop, options); });
}

}  // namespace varnex::desktop::power_observer
