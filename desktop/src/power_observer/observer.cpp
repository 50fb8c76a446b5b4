/*
 * Runs a thread that listens for sleep and wake notices on the system bus and pushes them as
 * PowerEvents into a shared channel, which a bridge task reads. The thread answers once, through a
 * one-shot, whether its first subscription worked; the starter waits a limited time for that
 * answer, then starts the bridge on success or closes the channel on failure. After a good start
 * the thread subscribes again by itself when its connection ends, without touching the recorded
 * status. Process-wide cells behind one mutex keep the channel and the status, so a second start
 * is refused before it makes a thread.
 */
#include "desktop/src/power_observer/observer.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/telemetry/events.h"
#include "common/winapi/sleep_notices.h"

namespace varnex::desktop::power_observer {
namespace {

using utils::AppHandle;
namespace tm = telemetry;
constexpr const char* kLibLogTarget = "varnex_desktop_lib";

// The observer's one answer: no reason for success.
using StartupAnswer = tasks::OneShot<std::optional<const char*>>;

// The waits before each new subscription after the bus connection ended: doubling from the first, capped.
std::chrono::milliseconds resubscribe_pause(int attempt, std::chrono::milliseconds first,
                                            std::chrono::milliseconds cap) {
  // Attempt 1 returns the first pause unchanged. With 1000 ms and a cap of 60000 ms, attempt 6
  // gives 32000; attempt 7 doubles that to 64000 and is cut to 60000. Doubling stops at the cap,
  // so a high attempt number does not keep growing the value.
  auto pause = first;
  for (int i = 1; i < attempt && pause < cap; ++i) pause *= 2;
  return std::min(pause, cap);
}

// Everything comes in by value, because the starter may give up at its boot limit and return while
// this thread is still running.
void observer_body(std::shared_ptr<PowerEventChannel> tx, StartupAnswer answer, ObserverOptions options,
                   std::stop_token stop) {
  const auto limit = options.bus_call_limit;
  auto subscription = winapi::SleepNoticeSubscription::open(limit);
  // A first subscription that fails ends the thread without a retry: the starter closes the
  // channel on such an answer, so nobody would read later notices.
  if (!subscription) {
    const auto& error = subscription.error();
    VLOG_WARN(kPowerObserverLogTarget, "[power.observer.windows] {}: {}",
              error.step == winapi::SleepNoticeStep::Connect ? "system bus unreachable" : "subscription refused",
              error.text);
    answer.set(error.step == winapi::SleepNoticeStep::Connect ? kRegisterClassFailed : kCreateWindowFailed);
    return;
  }
  // Must come before the pump, which blocks for as long as the connection lasts; the starter would
  // otherwise run into its boot limit.
  answer.set(std::nullopt);
  VLOG_INFO(kPowerObserverLogTarget, "[power.observer.windows] hidden window created + registered for suspend/resume");
  winapi::SleepNoticeSubscription::Handlers handlers;
  // Capturing tx by reference holds because both tx and the handlers live until this function
  // returns.
  handlers.notice = [&tx](bool going_to_sleep) {
    VLOG_TRACE(kPowerObserverLogTarget, "[power.observer.windows] PrepareForSleep start={}", going_to_sleep);
    // A closed channel (no bridge) drops the notice.
    (void)tx->push(power_event_for_prepare_for_sleep(going_to_sleep));
  };
  // Only logs and pushes nothing, so a signal from another sender cannot become an event.
  handlers.ignored = [](const std::string& sender, const std::string& owner) {
    VLOG_WARN(kPowerObserverLogTarget, "[power.observer.windows] ignored PrepareForSleep from {} (logind is {})",
              sender, owner.empty() ? "not running" : owner);
  };
  auto current = std::move(subscription).value();
  for (;;) {
    const int pumped = current->pump(stop, handlers);
    VLOG_INFO(kPowerObserverLogTarget, "[power.observer.windows] pump exiting (GetMessageW returned {})", pumped);
    // Lets go of the ended connection before waiting; the empty pointer is also what makes the
    // inner loop run.
    current.reset();
    // Zero or a requested stop ends the thread for good. Other results, such as -1 after the bus
    // has stopped, lead to a new subscription.
    if (pumped == 0 || stop.stop_requested()) return;
    // The system bus went away (restarted, or the session lost it): subscribe again once it is back, waiting
    // longer after each failed attempt so a bus that stays away costs next to nothing.
    for (int attempt = 1; !current; ++attempt) {
      const auto pause = resubscribe_pause(attempt, options.resubscribe_first, options.resubscribe_cap);
      // The wait comes before the open even on attempt 1, so a bus that has just gone is not
      // called at once.
      if (!tasks::sleep_for(stop, pause)) return;
      auto again = winapi::SleepNoticeSubscription::open(limit);
      // The number of attempts has no limit, so failures stay at debug level instead of filling
      // the log with warnings.
      if (!again) {
        VLOG_DEBUG(kPowerObserverLogTarget, "[power.observer.windows] resubscribe attempt {} failed: {}", attempt,
                   again.error().text);
        continue;
      }
      current = std::move(again).value();
      VLOG_INFO(kPowerObserverLogTarget, "[power.observer.windows] resubscribed for suspend/resume after {} attempt(s)",
                attempt);
    }
  }
}

// While a start waits for its answer, the channel is already set and the status still empty, so
// readers have to allow for that pair.
struct Cells {
  std::mutex mutex;
  std::shared_ptr<PowerEventChannel> event_tx;
  std::optional<ObserverStatus> status;
};
Cells& cells() {
  static Cells* c = new Cells;  // never destroyed: the observer thread outlives main
  return *c;
}

void report(const ObserverStatus& status) {
  VLOG_INFO(kPowerObserverLogTarget, "[power.observer] platform={} outcome={}", power::kPowerPlatform,
            observer_status_debug(status));
  switch (status.kind) {
    case ObserverStatus::Kind::Registered:
      tm::emit_event("power_observer_registered", {tm::attr("platform", power::kPowerPlatform)}, tm::EventResult::ok());
      break;
    case ObserverStatus::Kind::Failed:
      // Two reasons go out: "primary_failed" is the fixed one of the result, while the attribute
      // carries the actual cause, such as "boot_timeout".
      tm::emit_event("power_observer_degraded",
                     {tm::attr("platform", power::kPowerPlatform), tm::attr("reason", std::string(status.reason))},
                     tm::EventResult::warning("primary_failed"));
      break;
    case ObserverStatus::Kind::Skipped:
      break;
  }
}

}  // namespace

bool ObserverStatus::operator==(const ObserverStatus& other) const {
  // The reason is a raw pointer, so it is compared as text; a plain == would compare addresses.
  // For the other kinds the reason does not count.
  return kind == other.kind && (kind != Kind::Failed || std::string_view(reason) == other.reason);
}

std::string observer_status_debug(const ObserverStatus& status) {
  switch (status.kind) {
    case ObserverStatus::Kind::Registered: return "Registered";
    case ObserverStatus::Kind::Failed: return fmt::format("Failed(\"{}\")", status.reason);
    case ObserverStatus::Kind::Skipped: break;
  }
  return "Skipped";
}

std::string observer_status_debug(const std::optional<ObserverStatus>& status) {
  return status ? fmt::format("Some({})", observer_status_debug(*status)) : "None";
}

PowerEvent power_event_for_prepare_for_sleep(bool start) {
  return start ? PowerEvent::Suspending : PowerEvent::ResumedAutomatic;
}

ObserverStatus start_observer_on(const AppHandle& app, const power::PowerActorHandle& actor,
                                 std::shared_ptr<PowerEventChannel> tx, const ObserverOptions& options) {
  ObserverStatus status;
  StartupAnswer answer;
  bool spawned = false;
  try {
    tasks::spawn(kObserverThreadName, [tx, answer, options](std::stop_token stop) {
      observer_body(tx, answer, options, stop);
    });
    // Without a thread nobody would answer, and waiting would replace "thread_spawn_failed" with
    // "boot_timeout" after the whole limit.
    spawned = true;
  } catch (const std::exception&) {
    status = ObserverStatus::failed(kThreadSpawnFailed);
  }
  if (spawned) {
    // Two optionals are nested here: an empty outer one means no answer in time, an empty inner
    // one means success, and a filled inner one holds the failure's reason.
    auto answered = answer.wait_for(options.boot_limit);
    if (!answered)
      status = ObserverStatus::failed(kBootTimeout);
    else if (*answered)
      status = ObserverStatus::failed(**answered);
    else
      status = ObserverStatus::registered();
  }
  if (status.kind == ObserverStatus::Kind::Registered) {
    tasks::spawn("power-event-bridge", [app, actor, tx, bridge = options.bridge](std::stop_token stop) {
      power_event_bridge(app, actor, tx, stop, bridge);
    });
  } else {
    tx->close();  // the receiving end is gone: whatever a late observer sends is dropped
  }
  report(status);
  return status;
}

void start_power_observer(const AppHandle& app, const power::PowerActorHandle& actor, const ObserverOptions& options) {
  auto tx = std::make_shared<PowerEventChannel>();
  bool first = false;
  {
    // Check and set share one lock, so of two simultaneous starts only one finds the cell empty.
    // The lock ends before the start itself, which can wait for the whole boot limit, so the
    // getters stay usable meanwhile.
    std::lock_guard lock(cells().mutex);
    if (!cells().event_tx) {
      // The channel stays here even if the start then fails, so the process gets no second try.
      cells().event_tx = tx;
      first = true;
    }
  }
  ObserverStatus status;
  if (!first) {
    VLOG_WARN(kPowerObserverLogTarget,
              "[power.observer.windows] EVENT_TX already set — observer spawned twice? Ignoring.");
    status = ObserverStatus::failed(kAlreadySpawned);
    report(status);
  } else {
    status = start_observer_on(app, actor, tx, options);
  }
  std::lock_guard lock(cells().mutex);
  if (!cells().status) cells().status = status;
}

// Null until the first start; after a failed start it is a closed channel.
std::shared_ptr<PowerEventChannel> event_tx() {
  std::lock_guard lock(cells().mutex);
  return cells().event_tx;
}

std::optional<ObserverStatus> observer_status() {
  std::lock_guard lock(cells().mutex);
  return cells().status;
}

void log_observer_health() {
  // The fallback is fixed text, printed whatever the status is; nothing is checked here.
  VLOG_INFO(kLibLogTarget, "[power.observer.health] platform={} primary_outcome={} fallback=docker_watcher_heartbeat",
            power::kPowerPlatform, observer_status_debug(observer_status()));
}

}  // namespace varnex::desktop::power_observer
