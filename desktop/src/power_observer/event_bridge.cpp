/*
 * Turns sleep and wake notices into log lines, telemetry events and messages for the web
 * interface. power_event_bridge pops the notices one by one and hands them to a PowerEventBridge,
 * which keeps a single piece of state between them: the sleep-clock reading taken at the last
 * suspend. A resume takes that reading away, so one sleep yields one measured duration and a
 * further wake reports an unknown one. The payload and bucket functions work from their arguments
 * alone, while default_bridge_options connects the bridge to the running program's services
 * through replaceable functions.
 */
#include "desktop/src/power_observer/event_bridge.h"

#include <fmt/format.h>

#include <chrono>

#include "common/log/log.h"
#include "common/telemetry/events.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/power/context.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::power_observer {
namespace {

using utils::AppHandle;
namespace tm = telemetry;

// Wall time only dates the notice; time asleep is measured on options_.sleep_clock. A system clock
// set before 1970 gives a negative count, which the unsigned cast would turn into a huge number,
// so it becomes 0.
std::uint64_t wall_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string debug_form(const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string debug_form(const std::optional<bool>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
// The {:?} form quotes and escapes the text, so a detail appears as Some("orchestrator:1.2") and
// cannot be confused with a bare None.
std::string debug_form(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

void log_held(std::string_view area, const std::vector<power::HeldAssertionInfo>& held) {
  for (const auto& h : held)
    VLOG_WARN(kPowerObserverLogTarget, "[{}] held_assertion handle={} reason={} age_ms={} detail={}", area, h.handle,
              h.reason, h.age_ms, debug_form(h.custom_detail));
}

}  // namespace

std::string_view suspended_bucket(std::optional<std::uint64_t> suspended_ms) {
  // No measurement is kept apart from a measured 0, which falls into "lt_1min".
  if (!suspended_ms) return "unknown";
  const std::uint64_t ms = *suspended_ms;
  // The upper bounds are exclusive and must be tested in rising order: 60'000 fails this test and
  // lands in "lt_5min".
  if (ms < 60'000) return "lt_1min";
  if (ms < 300'000) return "lt_5min";
  if (ms < 3'600'000) return "lt_1h";
  if (ms < 14'400'000) return "lt_4h";
  return "ge_4h";
}

std::string_view wake_reason(PowerEvent event) { return event == PowerEvent::ResumedByUser ? "user" : "automatic"; }

nlohmann::ordered_json held_assertion_json(const power::HeldAssertionInfo& info) {
  nlohmann::ordered_json j;
  j["handle"] = info.handle;
  j["reason"] = info.reason;
  // An absent detail is written as an explicit null, so the key is present in both cases.
  j["custom_detail"] = info.custom_detail ? nlohmann::ordered_json(*info.custom_detail) : nlohmann::ordered_json();
  j["age_ms"] = info.age_ms;
  return j;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the text sent to the page.
nlohmann::ordered_json suspending_payload(std::uint64_t when_unix_ms, const std::vector<power::HeldAssertionInfo>& held) {
  nlohmann::ordered_json j;
  j["platform"] = power::kPowerPlatform;
  j["when_unix_ms"] = when_unix_ms;
  // Set before the loop so that an empty list is sent as [] and not as null.
  j["in_flight_assertions"] = nlohmann::ordered_json::array();
  for (const auto& h : held) j["in_flight_assertions"].push_back(held_assertion_json(h));
  return j;
}

nlohmann::ordered_json resumed_payload(std::optional<std::uint64_t> suspended_ms, std::string_view reason) {
  nlohmann::ordered_json j;
  j["platform"] = power::kPowerPlatform;
  j["suspended_ms"] = suspended_ms ? nlohmann::ordered_json(*suspended_ms) : nlohmann::ordered_json();
  j["wake_reason"] = reason;
  return j;
}

BridgeOptions default_bridge_options() {
  BridgeOptions o;
  o.vm_phase_name = [](const AppHandle& app) {
    return std::string(services::vm_phase_name(services::vm_lifecycle(app)->current_phase()));
  };
  o.container_phase_name = [](const AppHandle& app) {
    // Without a registered RuntimeState there is nothing to ask, and the phase is reported as
    // DockerUnavailable.
    auto runtime = app.state().try_get<platform::RuntimeState>();
    const platform::ContainerPhase phase =
        runtime ? services::current_container_phase(*runtime) : platform::ContainerPhase::DockerUnavailable;
    return std::string(container_phase_name(phase));
  };
  o.refresh_power_context = power::refresh_power_context_after_resume;
  o.webview_present = [](const AppHandle& app) {
    auto presence = app.state().try_get<WebViewPresence>();
    // No registration, an empty function and no open window all give false.
    return presence && presence->any_window && presence->any_window();
  };
  o.start_post_resume_hooks = [](const AppHandle& app, std::optional<std::uint64_t> suspended_ms) {
    // Runs as its own task so the bridge can go on to the next notice; app and suspended_ms are
    // copied because the task can outlive this call.
    tasks::spawn("power-post-resume",
                 [app, suspended_ms](std::stop_token) { power::run_post_resume_hooks(app, suspended_ms); });
  };
  return o;
}

PowerEventBridge::PowerEventBridge(AppHandle app, power::PowerActorHandle actor, BridgeOptions options)
    : app_(std::move(app)), actor_(std::move(actor)), options_(std::move(options)) {}

void PowerEventBridge::handle(PowerEvent event) {
  if (event == PowerEvent::Suspending)
    suspending();
  else
    resumed(event);
}

void PowerEventBridge::suspending() {
  // Read before the snapshot and logging, so their cost is not lost from the measured time. A
  // second suspend without a wake overwrites the first reading.
  suspended_at_ = options_.sleep_clock();
  // One snapshot serves the log, the telemetry count and the payload, so the three agree.
  const auto held = actor_.snapshot();
  const std::uint64_t when = wall_unix_ms();
  VLOG_WARN(kPowerObserverLogTarget, "[power.system-suspending] platform={} when_unix_ms={} in_flight_count={}",
            power::kPowerPlatform, when, held.size());
  log_held("power.system-suspending", held);
  tm::emit_event("power_system_suspending",
                 {tm::attr("platform", power::kPowerPlatform), tm::attr("in_flight_count", std::uint64_t(held.size()))},
                 tm::EventResult::ok());
  app_.emit(kSystemSuspendingEvent, suspending_payload(when, held));
}

void PowerEventBridge::resumed(PowerEvent event) {
  std::optional<std::uint64_t> suspended_ms;
  // The exchange empties suspended_at_, so a second wake notice for the same sleep finds nothing
  // and reports null and "unknown".
  if (auto at = std::exchange(suspended_at_, std::nullopt)) {
    const std::uint64_t now = options_.sleep_clock();
    // Readings of 1'000'000 and 1'090'000 give 90'000. A clock that reads lower than before gives
    // 0, where the unsigned subtraction would wrap.
    suspended_ms = now > *at ? now - *at : 0;
  }
  const std::string_view reason = wake_reason(event);
  VLOG_WARN(kPowerObserverLogTarget, "[power.system-resumed] platform={} suspended_ms={} wake_reason={}",
            power::kPowerPlatform, debug_form(suspended_ms), reason);
  tm::emit_event("power_system_resumed",
                 {tm::attr("platform", power::kPowerPlatform), tm::attr("suspended_bucket", std::string(suspended_bucket(suspended_ms))),
                  tm::attr("wake_reason", std::string(reason))},
                 tm::EventResult::ok());
  // Called ahead of current_power_context() below, so the state line is composed after the
  // refresh.
  if (options_.refresh_power_context) options_.refresh_power_context();

  const auto held = actor_.snapshot();
  // An unset name function falls back to a fixed name; sleep_clock has no such fallback and must
  // be set.
  const std::string vm_phase = options_.vm_phase_name ? options_.vm_phase_name(app_) : "Idle";
  const std::string container_phase =
      options_.container_phase_name ? options_.container_phase_name(app_) : "docker_unavailable";
  const power::PowerContext context = power::current_power_context();
  VLOG_WARN(kPowerObserverLogTarget,
            "[power.post_resume_state] suspended_ms={} vm_phase={} container_phase={} on_ac={} lpm={} assertions={} "
            "webview_present={}",
            debug_form(suspended_ms), vm_phase, container_phase, debug_form(context.on_ac_power),
            debug_form(context.low_power_mode), held.size(),
            options_.webview_present ? options_.webview_present(app_) : false);
  log_held("power.post_resume_state", held);
  app_.emit(kSystemResumedEvent, resumed_payload(suspended_ms, reason));
  // Comes last, once the web interface has been told, and runs for each wake notice, including one
  // without a measured duration.
  if (options_.start_post_resume_hooks) options_.start_post_resume_hooks(app_, suspended_ms);
}

void power_event_bridge(const AppHandle& app, const power::PowerActorHandle& actor, std::shared_ptr<PowerEventChannel> rx,
                        std::stop_token stop, BridgeOptions options) {
  // One bridge lives for the whole loop, because the suspend reading must survive from one notice
  // to the next.
  PowerEventBridge bridge(app, actor, std::move(options));
  while (auto event = rx->pop(stop)) bridge.handle(*event);
  VLOG_WARN(kPowerObserverLogTarget, "[power.observer.windows] event bridge ended");
}

}  // namespace varnex::desktop::power_observer
