// What sits around the distribution start at the ends of the program's life: stopping dockerd and the
// distribution when the program closes or restarts for an update, and starting the runtime's health monitor at
// most once at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::local_runtime::windows {

inline constexpr std::chrono::seconds kCleanupRunLimit{15};
inline constexpr int kCleanupLockAttempts = 20;
inline constexpr std::chrono::milliseconds kCleanupLockPause{100};
// How long the close waits for the uses of the distribution in flight, and for each task that follows the engine.
inline constexpr std::chrono::seconds kDistroUseDrainLimit{15};
inline constexpr std::chrono::seconds kTaskStopLimit{10};

// The script that stops dockerd and clears containerd inside the distribution at shutdown.
std::string runtime_cleanup_script();

// Blocking (up to about 77 s): closes the distribution to every other use (RuntimeState::close_distro) and stops
// the tasks that follow the engine (the watcher, the snapshot and inspect loops, the log tail), so that nothing
// starts the distribution again once it is down; then signals dockerd and containerd inside the distribution,
// terminates the distribution, kills the tracked dockerd child when the exit watcher has not taken it, and marks
// the runtime stopped. The stop stays expected. Never fails; every failure is logged and passed over.
void cleanup_local_runtime(platform::RuntimeState& state);

// The health monitor's loop; it runs until it finds the runtime stopped and then releases its claim
// (RuntimeState::release_health_monitor).
using HealthMonitorLoop = std::function<void(utils::AppHandle)>;

// Starts `monitor` as a detached task unless one is running already (RuntimeState::claim_health_monitor).
void spawn_health_monitor(const utils::AppHandle& app, HealthMonitorLoop monitor);
// The same with the runtime's health monitor (run_health_monitor); what the set-up calls once dockerd answers.
void spawn_health_monitor(const utils::AppHandle& app);

}  // namespace varnex::desktop::local_runtime::windows
