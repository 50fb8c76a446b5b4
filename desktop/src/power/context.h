// The power context: a small snapshot of the computer's power situation (mains or battery, battery saver,
// idle-sleep time-out) probed at start-up and after every wake, cached for the whole process, and shown in log
// lines, telemetry and the `power_context` command. Nothing acts on it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/winapi/power_status.h"

namespace varnex::desktop::power {

inline constexpr const char* kPowerContextLogTarget = "varnex_desktop_lib::utils::power::context";

struct PowerContext {
  std::optional<bool> on_ac_power;
  std::optional<bool> low_power_mode;
  std::optional<std::uint64_t> idle_sleep_timeout_secs;  // always absent on this platform's Windows form
  std::string platform = "windows";
  std::uint64_t probed_at_unix_ms = 0;
};
bool operator==(const PowerContext& a, const PowerContext& b);

// {"on_ac_power", "low_power_mode", "idle_sleep_timeout_secs", "platform", "probed_at_unix_ms"}, in that order.
void to_json(nlohmann::ordered_json& j, const PowerContext& context);

// Probes now; never fails (what cannot be read is absent). `status` is the power-status call, asked twice.
using PowerStatusSource = std::function<Result<winapi::SystemPowerStatus>()>;
PowerContext read_power_status(const PowerStatusSource& status = winapi::get_system_power_status);

// The process-wide cache: empty until the start-up refresh fills it.
class PowerContextCache {
 public:
  // The start-up probe: logs the context, records `power_context`, fills the cache unless already filled.
  void refresh(const PowerContext& probed);
  // After a wake: replaces the cached context and logs it; does nothing while the cache is empty.
  void refresh_after_resume(const PowerContext& probed);
  // The cached context, or the default one while empty.
  PowerContext current() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<PowerContext> cached_;  // guarded by mutex_
};

PowerContextCache& power_context_cache();

void refresh_power_context();
void refresh_power_context_after_resume();
PowerContext current_power_context();

}  // namespace varnex::desktop::power
