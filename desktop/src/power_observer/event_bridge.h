// The single consumer of the machine's sleep and wake notices. Before a sleep it records which keep-awake
// assertions are still held and tells the web interface; after a wake it measures the time asleep, logs the
// runtime's state as it finds it, tells the web interface, refreshes the power context and starts the
// post-resume repairs. It informs and repairs; it never holds the sleep up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tasks/tasks.h"
#include "desktop/src/power/recovery.h"
#include "desktop/src/power/types.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::power_observer {

inline constexpr const char* kPowerObserverLogTarget = "varnex_desktop_lib::utils::power::observer::windows";
inline constexpr const char* kSystemSuspendingEvent = "power.system-suspending";
inline constexpr const char* kSystemResumedEvent = "power.system-resumed";

enum class PowerEvent : std::uint8_t { ResumedAutomatic = 0, ResumedByUser = 1, Suspending = 2 };

// The notices travel on an unbounded queue: the observer never blocks on it. Closing it ends the bridge.
using PowerEventChannel = tasks::Queue<PowerEvent>;

// "unknown", "lt_1min", "lt_5min", "lt_1h", "lt_4h", "ge_4h".
std::string_view suspended_bucket(std::optional<std::uint64_t> suspended_ms);
// "automatic" or "user" ("automatic" for anything that is not a wake by the user).
std::string_view wake_reason(PowerEvent event);

// {"handle", "reason", "custom_detail", "age_ms"}
nlohmann::ordered_json held_assertion_json(const power::HeldAssertionInfo& info);
// {"platform", "when_unix_ms", "in_flight_assertions"}
nlohmann::ordered_json suspending_payload(std::uint64_t when_unix_ms, const std::vector<power::HeldAssertionInfo>& held);
// {"platform", "suspended_ms", "wake_reason"}
nlohmann::ordered_json resumed_payload(std::optional<std::uint64_t> suspended_ms, std::string_view reason);

// Whether the program has a web-view window open now; the shell registers one in the application's state.
struct WebViewPresence {
  std::function<bool()> any_window;
};

struct BridgeOptions {
  // Time asleep is measured on this clock; it must keep counting while the machine sleeps.
  power::SleepClock sleep_clock = power::sleep_clock_ms;
  // The names in the post-resume state line; the process-wide VM phase and the app's container phase.
  std::function<std::string(const utils::AppHandle&)> vm_phase_name;
  std::function<std::string(const utils::AppHandle&)> container_phase_name;
  std::function<void()> refresh_power_context;
  // The web-view presence in the post-resume state line: the registered WebViewPresence, false without one.
  std::function<bool(const utils::AppHandle&)> webview_present;
  // Starts the repairs for one wake without waiting for them.
  std::function<void(const utils::AppHandle&, std::optional<std::uint64_t> suspended_ms)> start_post_resume_hooks;
};
// The program's: every member filled with the real source.
BridgeOptions default_bridge_options();

class PowerEventBridge {
 public:
  PowerEventBridge(utils::AppHandle app, power::PowerActorHandle actor, BridgeOptions options = default_bridge_options());
  void handle(PowerEvent event);
  bool suspend_pending() const { return suspended_at_.has_value(); }

 private:
  void suspending();
  void resumed(PowerEvent event);

  utils::AppHandle app_;
  power::PowerActorHandle actor_;
  BridgeOptions options_;
  std::optional<std::uint64_t> suspended_at_;  // on the sleep clock
};

// The bridge task's body: handles the notices in arrival order until the channel is closed and empty (or
// `stop`).
void power_event_bridge(const utils::AppHandle& app, const power::PowerActorHandle& actor, std::shared_ptr<PowerEventChannel> rx,
                        std::stop_token stop = {}, BridgeOptions options = default_bridge_options());

}  // namespace varnex::desktop::power_observer
