// The machine's sleep and wake notices for the program. A thread, "varnex-power-win-observer", holds a
// system-bus connection subscribed to logind's PrepareForSleep and turns each notice from logind into a
// PowerEvent for the event bridge: true (about to sleep) gives Suspending, false (woken) ResumedAutomatic.
// logind tells no wake that the user caused apart from any other, so ResumedByUser never comes from it.
// `start_power_observer` starts it once, waits at most 2 seconds for its answer, then starts the bridge.
//
// What the statuses' reasons mean here: "register_class_failed" is a system bus that cannot be reached (the
// connection or its Hello fails), "create_window_failed" a bus that refuses the subscription (AddMatch or the
// owner query fails).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "desktop/src/power_observer/event_bridge.h"
#include "desktop/src/power/types.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::power_observer {

inline constexpr const char* kObserverThreadName = "varnex-power-win-observer";
inline constexpr std::chrono::seconds kObserverBootLimit{2};

inline constexpr const char* kAlreadySpawned = "already_spawned";
inline constexpr const char* kThreadSpawnFailed = "thread_spawn_failed";
inline constexpr const char* kBootTimeout = "boot_timeout";
inline constexpr const char* kRegisterClassFailed = "register_class_failed";
inline constexpr const char* kCreateWindowFailed = "create_window_failed";

struct ObserverStatus {
  enum class Kind { Registered, Failed, Skipped };
  Kind kind = Kind::Skipped;
  const char* reason = "";  // one of the texts above when Failed

  static ObserverStatus registered() { return {Kind::Registered, ""}; }
  static ObserverStatus failed(const char* why) { return {Kind::Failed, why}; }
  bool operator==(const ObserverStatus& other) const;
};
// Registered, Failed("boot_timeout"), Skipped.
std::string observer_status_debug(const ObserverStatus& status);
// Some(Registered), …, or None.
std::string observer_status_debug(const std::optional<ObserverStatus>& status);

// PrepareForSleep's argument as a PowerEvent.
PowerEvent power_event_for_prepare_for_sleep(bool start);

struct ObserverOptions {
  std::chrono::milliseconds boot_limit = kObserverBootLimit;
  // Each bus call of the start; below the boot limit, so a slow bus reports its own failure.
  std::chrono::milliseconds bus_call_limit{1500};
  // After the bus connection ends: the wait before the first new subscription, doubled after each failure up
  // to the cap.
  std::chrono::milliseconds resubscribe_first{1000};
  std::chrono::milliseconds resubscribe_cap{60000};
  BridgeOptions bridge = default_bridge_options();
};

// Starts an observer that sends on `tx`, waits for its answer and, once registered, the bridge reading `tx`;
// logs the outcome and records its telemetry. On failure `tx` is closed, so a late observer's notices are
// dropped. The process-wide cells are not touched (start_power_observer does that).
ObserverStatus start_observer_on(const utils::AppHandle& app, const power::PowerActorHandle& actor,
                                 std::shared_ptr<PowerEventChannel> tx, const ObserverOptions& options = {});

// The program's one start: sets EVENT_TX (once; a second start fails with "already_spawned" and leaves the
// first running), starts the observer and stores the first status in OBSERVER_STATUS.
void start_power_observer(const utils::AppHandle& app, const power::PowerActorHandle& actor, const ObserverOptions& options = {});

// The process-wide cells: the sending end, set once; the first status, set once.
std::shared_ptr<PowerEventChannel> event_tx();
std::optional<ObserverStatus> observer_status();

// The set-up step's health line after the start: "[power.observer.health] platform=windows primary_outcome=…
// fallback=docker_watcher_heartbeat".
void log_observer_health();

}  // namespace varnex::desktop::power_observer
