// Keeps the computer awake while a whole-VM operation runs: a task polls the VM lifecycle's phase and holds one
// keep-awake guard, with the operation's reason, for as long as the phase is not Idle. The lifecycle service
// knows nothing of power; this task watches it from outside.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/tasks/tasks.h"
#include "desktop/src/power/types.h"
#include "desktop/src/services/vm_lifecycle.h"

namespace varnex::desktop::power_observer {

inline constexpr const char* kLifecycleHookLogTarget = "varnex_desktop_lib::utils::power::lifecycle_hook";
inline constexpr std::chrono::milliseconds kLifecycleHookPollInterval{200};

struct LifecycleHookOptions {
  // The phase read on every tick; start_vm_lifecycle_hook reads the application's VM lifecycle when none is given.
  std::function<services::VmPhase()> current_phase;
  std::chrono::milliseconds poll_interval = kLifecycleHookPollInterval;
};

// The reason held for a phase: the five non-idle phases in their order map onto the first five reasons; none
// for Idle.
std::optional<power::AcquireReason> vm_phase_reason(services::VmPhase phase);

// The task body: runs until `stop` (the program never stops it). The phase found at the start counts as
// handled; only the next change acts.
void vm_lifecycle_hook(const power::PowerActorHandle& actor, std::stop_token stop = {},
                       const LifecycleHookOptions& options = {});

// Starts the body as the detached task "power-vm-lifecycle-hook".
tasks::TaskHandle start_vm_lifecycle_hook(const utils::AppHandle& app, power::PowerActorHandle actor,
                                          LifecycleHookOptions options = {});

}  // namespace varnex::desktop::power_observer
