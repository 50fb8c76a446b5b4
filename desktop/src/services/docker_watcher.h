// The container event watcher: one long-lived task that follows the engine's container events, keeps the
// container phase current, notices a lost engine (stream end, stream error, failed heartbeat ping) and
// reconnects with back-off; its heartbeat also notices that the computer slept (wall clock ran ahead).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/docker/engine_models.h"
#include "desktop/src/power/context.h"
#include "desktop/src/power/recovery.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/services/snapshot_loop.h"

namespace varnex::desktop::services {

inline constexpr std::uint32_t kWatcherGraceAttempts = 30;
inline constexpr const char* kResumedViaHeartbeatEvent = "power.system-resumed-via-heartbeat";

struct WatcherOptions {
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds heartbeat_period{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_limit{std::chrono::seconds(5)};
  // After an exit event (die, kill, stop, oom) the engine may still list the container as running for a
  // moment: the phase is derived again every `exit_follow_up_period` until it no longer does, at most
  // `exit_follow_up_limit` after the event.
  std::chrono::milliseconds exit_follow_up_period{250};
  std::chrono::milliseconds exit_follow_up_limit{std::chrono::seconds(10)};
  // Wall-clock progress beyond monotonic progress above this means the computer was asleep.
  std::chrono::milliseconds clock_skew_threshold{std::chrono::seconds(10)};
  std::function<std::chrono::steady_clock::time_point()> mono_now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  // The power subsystem's hooks for a detected sleep: its context refresh, and its post-resume recovery (run as
  // a task of its own with the suspended milliseconds). Absent hooks are skipped. A wake the sleep observer
  // missed is repaired this way; one it saw is not repaired twice (the recovery skips a run within 5 seconds of
  // the last).
  std::function<void()> refresh_power_context = power::refresh_power_context_after_resume;
  std::function<void(const utils::AppHandle&, std::uint64_t suspended_ms)> run_post_resume_hooks =
      [](const utils::AppHandle& app, std::uint64_t suspended_ms) { power::run_post_resume_hooks(app, suspended_ms); };
  SnapshotLoopOptions snapshot;
};

// The next wait after `current_ms`: doubled, never above `max_ms`.
std::uint64_t next_backoff_ms(std::uint64_t current_ms, std::uint64_t max_ms = 30000);
// A run of `attempt` consecutive failures is still within the grace period (no error detail announced).
bool in_grace_period(std::uint32_t attempt);

// A detected sleep between two heartbeats.
struct ClockSkew {
  std::uint64_t suspended_ms = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t mono_ms = 0;
};
// Compares the progress of both clocks since the previous heartbeat; a wall clock set back counts as no
// progress. Skew only when the wall clock ran ahead by strictly more than `threshold`.
std::optional<ClockSkew> detect_clock_skew(std::chrono::steady_clock::duration mono_elapsed,
                                           std::chrono::system_clock::time_point last_wall,
                                           std::chrono::system_clock::time_point now_wall,
                                           std::chrono::milliseconds threshold = std::chrono::seconds(10));

// The event's container name (its actor's `name` attribute, empty when absent).
std::string event_container_name(const docker::EventMessage& event);
// Events on the orchestrator or the sandbox lead to a new derivation of the phase.
bool is_relevant_container(const std::string& name);
// A container event after which the container may be gone: die, kill, stop, oom.
bool is_exit_action(const std::string& action);

// Starts the event watcher and the snapshot loop, each only when it is not running yet (the app's run state
// holds one claim for each) and the close has not begun (RuntimeState::distro_closed); returns at once.
void spawn_docker_watcher(utils::AppHandle app, WatcherOptions options = {});

// Asks the running watcher and snapshot loop to stop and waits for them (at most `timeout`); true when both
// have ended (or none ran).
bool stop_docker_watcher(platform::RuntimeState& runtime, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The watcher task's body; runs until `stop`. `flag` holds the run state's watcher claim; the task keeps it (as
// its WatcherGuard) until it ends.
void run_docker_watcher(const utils::AppHandle& app, std::stop_token stop, tasks::FlagGuard flag,
                        const WatcherOptions& options = {});

// Runs the post-resume recovery hook once with the suspended time, as a detached task.
void run_power_recovery_task(const utils::AppHandle& app, std::uint64_t suspended_ms, const WatcherOptions& options);

}  // namespace varnex::desktop::services
