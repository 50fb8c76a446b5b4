/*
 * Turns two readings of the system power status into a PowerContext and keeps one such context for
 * the whole process behind a shared mutex. The free functions at the end probe first and then hand
 * the result to the cache, so no lock is held during the system calls. A start-up refresh has to
 * come first, because the refresh after a wake only replaces a context that is already there.
 * Readers get a copy, which later refreshes do not change.
 */
#include "desktop/src/power/context.h"

#include <chrono>

#include "common/log/log.h"
#include "common/text/formats.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::power {
namespace {

std::uint64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned type, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The probe time counts too, so two probes with the same readings but taken at different
// milliseconds compare unequal.
bool operator==(const PowerContext& a, const PowerContext& b) {
  return a.on_ac_power == b.on_ac_power && a.low_power_mode == b.low_power_mode &&
         a.idle_sleep_timeout_secs == b.idle_sleep_timeout_secs && a.platform == b.platform &&
         a.probed_at_unix_ms == b.probed_at_unix_ms;
}

void to_json(nlohmann::ordered_json& j, const PowerContext& c) {
  j = nlohmann::ordered_json::object();
  j["on_ac_power"] = c.on_ac_power ? nlohmann::ordered_json(*c.on_ac_power) : nullptr;
  j["low_power_mode"] = c.low_power_mode ? nlohmann::ordered_json(*c.low_power_mode) : nullptr;
  j["idle_sleep_timeout_secs"] =
      c.idle_sleep_timeout_secs ? nlohmann::ordered_json(*c.idle_sleep_timeout_secs) : nullptr;
  j["platform"] = c.platform;
  j["probed_at_unix_ms"] = c.probed_at_unix_ms;
}

PowerContext read_power_status(const PowerStatusSource& status) {
  PowerContext context;
  context.probed_at_unix_ms = now_unix_ms();
  if (auto first = status()) {
    // Any value other than 0 or 1 leaves the field absent, as a failed call does.
    if (first->ac_line_status == 0) context.on_ac_power = false;
    else if (first->ac_line_status == 1) context.on_ac_power = true;
  }
  // Only the lowest bit counts: a flag of 1 gives true, 0 gives false.
  if (auto second = status()) context.low_power_mode = (second->system_status_flag & 1) != 0;
  return context;
}

void PowerContextCache::refresh(const PowerContext& probed) {
  const std::string on_ac = text::optional_form(probed.on_ac_power);
  const std::string lpm = text::optional_form(probed.low_power_mode);
  const std::string idle = text::optional_form(probed.idle_sleep_timeout_secs);
  VLOG_INFO(kPowerContextLogTarget,
            "[power.context] platform={} on_ac_power={} low_power_mode={} idle_sleep_timeout_secs={}",
            probed.platform, on_ac, lpm, idle);
  telemetry::emit_event("power_context",
                        {telemetry::attr("on_ac", on_ac), telemetry::attr("lpm", lpm),
                         telemetry::attr("idle_sleep_secs", idle), telemetry::attr("platform", probed.platform)},
                        telemetry::EventResult::ok());
  std::unique_lock lock(mutex_);
  // The first context stays; a later call still logs and emits its own probe but does not store
  // it.
  if (!cached_) cached_ = probed;
}

void PowerContextCache::refresh_after_resume(const PowerContext& probed) {
  std::unique_lock lock(mutex_);
  if (!cached_) return;
  cached_ = probed;
  VLOG_INFO(kPowerContextLogTarget, "[power.context] refreshed after resume: on_ac_power={} lpm={}",
            text::optional_form(probed.on_ac_power), text::optional_form(probed.low_power_mode));
}

PowerContext PowerContextCache::current() const {
  std::shared_lock lock(mutex_);
  return cached_ ? *cached_ : PowerContext{};
}

PowerContextCache& power_context_cache() {
  static PowerContextCache* cache = new PowerContextCache();  // never destroyed: threads read it up to the end
  return *cache;
}

void refresh_power_context() { power_context_cache().refresh(read_power_status()); }
void refresh_power_context_after_resume() { power_context_cache().refresh_after_resume(read_power_status()); }
PowerContext current_power_context() { return power_context_cache().current(); }

}  // namespace varnex::desktop::power
