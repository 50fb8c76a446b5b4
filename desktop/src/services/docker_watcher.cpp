/*
 * Keeps the container phase in step with the engine from a background task. Each pass connects,
 * opens the event stream and serves it until the stream or a heartbeat ping fails, then reports
 * docker_unavailable, waits with a growing delay and starts again. Events and follow-ups serve
 * only as triggers: the phase itself is derived anew from the engine and handed to the setter,
 * which drops unchanged results. Flags in the run state allow one watcher and one snapshot loop at
 * a time, and each flag travels into its task so that it is held for as long as the task runs.
 */
#include "desktop/src/services/docker_watcher.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/platform/docker_connection.h"
#include "common/telemetry/events.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
namespace tm = telemetry;

// Move-only guards travel into copyable task bodies through a shared holder.
using FlagHolder = std::shared_ptr<std::optional<tasks::FlagGuard>>;
FlagHolder hold(tasks::FlagGuard flag) { return std::make_shared<std::optional<tasks::FlagGuard>>(std::move(flag)); }
// Moves the guard out and empties the holder, so that the flag now lives exactly as long as the
// returned guard and not as long as some copy of the task body. Call it once per holder: a second
// call would find no guard to move.
tasks::FlagGuard take(const FlagHolder& holder) {
  tasks::FlagGuard flag = std::move(**holder);
  holder->reset();
  return flag;
}

// One entry of the queue between reader and watcher. `event` is filled only for Event and `error`
// only for Error; End means the engine closed the stream without an error.
struct StreamItem {
  enum class Kind { Event, End, Error } kind = Kind::End;
  docker::EventMessage event;
  std::string error;
};

// The engine's event stream read on a task of its own, so that the watcher can wait for an event or the next
// heartbeat, whichever comes first.
class EventStream {
 public:
  explicit EventStream(const docker::DockerClient& client) : queue_(std::make_shared<tasks::Queue<StreamItem>>()) {
    docker::EventsOptions options;
    // health_status is needed because a container becomes healthy some time after its start event;
    // without it that step would go unnoticed.
    options.filters = {{"type", {"container"}},
                       {"event", {"start", "die", "stop", "kill", "oom", "health_status", "create"}}};
    // The task owns a copy of the client and a share of the queue and touches no member of this
    // object, so it may outlive the object when the destructor's wait runs out.
    reader_ = tasks::spawn("docker-events", [client, options, queue = queue_](std::stop_token stop) {
      docker::CallOptions call;
      call.stop = stop;
      auto status = client.events(
          options,
          [&](docker::EventMessage&& event) {
            queue->push({StreamItem::Kind::Event, std::move(event), {}});
            return !stop.stop_requested();
          },
          call);
      // After a requested stop the call's result says nothing about the engine, so neither End nor
      // Error is queued for it.
      if (stop.stop_requested()) return;
      if (status.ok())
        queue->push({StreamItem::Kind::End, {}, {}});
      else
        queue->push({StreamItem::Kind::Error, {}, status.error()});
    });
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    reader_.request_stop();
    reader_.wait_for(5s);
  }
  // An empty result means that nothing came in time or that a stop was requested; the caller tells
  // the two apart by asking the token.
  std::optional<StreamItem> next(std::stop_token stop, std::chrono::steady_clock::duration timeout) {
    return queue_->pop(std::move(stop), timeout);
  }

 private:
  std::shared_ptr<tasks::Queue<StreamItem>> queue_;
  tasks::TaskHandle reader_;
};

void announce(const AppHandle& app, const DerivedPhase& d) {
  set_phase_and_emit(app, d.phase, d.orchestrator_status, d.sandbox_status, d.error_detail);
}

// Failures within the grace period are recorded as warnings and later ones as errors, with the
// same reason text.
tm::EventResult failure(bool warn_level, const char* reason) {
  return warn_level ? tm::EventResult::warning(reason) : tm::EventResult::error(reason);
}

// Cuts off fractions of a millisecond, so 1.9 ms gives 1. The duration must not be negative, since
// it would turn into a huge unsigned number.
std::uint64_t ms_of(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count()); }

// Lost leads to a delay and a new connection, Stopped ends the watcher without touching the phase.
enum class WatchEnd { Lost, Stopped };

// The containers whose exit event has come while the engine still listed them as running: the phase is derived
// again every period until the engine no longer lists them as running, each at most until its own deadline.
class ExitFollowUp {
 public:
  explicit ExitFollowUp(const WatcherOptions& o) : o_(o) {}

  // Starts (or renews) the follow-up of the container `name` when `d` still shows it running.
  void begin(const std::string& name, const DerivedPhase& d) {
    const std::size_t k = slot(name);
    if (!running(k, d)) return;
    const auto now = std::chrono::steady_clock::now();
    // A further exit event moves the deadline out, but the next derivation is never moved later:
    // with one due in 200 ms and a period of 500 ms it stays at 200 ms. Otherwise a run of events
    // could keep putting it off.
    deadline_[k] = now + o_.exit_follow_up_limit;
    next_ = std::min(next_, now + o_.exit_follow_up_period);
  }
  // When the next derivation is due (the far future while nothing is followed).
  std::chrono::steady_clock::time_point next() const { return next_; }

  // Derives again when due; announces once a followed container is no longer running or its time is up.
  void run_if_due(const AppHandle& app) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    // One derivation covers both containers, so two follow-ups that finish together cost one
    // listing and one announcement.
    const DerivedPhase d = derive_container_phase(*platform::runtime_state(app));
    bool finished = false;
    for (std::size_t k = 0; k < deadline_.size(); ++k) {
      if (!deadline_[k]) continue;
      // At the deadline the follow-up is given up even if the engine still lists the container as
      // running, and that state is then announced as it is.
      if (!running(k, d) || now >= *deadline_[k]) {
        deadline_[k].reset();
        finished = true;
      }
    }
    if (finished) announce(app, d);
    next_ = deadline_[0] || deadline_[1] ? now + o_.exit_follow_up_period : kNothingDue;
  }

 private:
  // The same split as the derivation's: a name with "varnex_sandbox" is the sandbox, any other the orchestrator.
  static std::size_t slot(const std::string& name) { return name.find("varnex_sandbox") != std::string::npos ? 1 : 0; }
  static bool running(std::size_t k, const DerivedPhase& d) { return k == 0 ? d.orchestrator_running : d.sandbox_running; }

  // Only ever compared or passed to std::min; adding a duration to it would overflow.
  static constexpr auto kNothingDue = std::chrono::steady_clock::time_point::max();
  // A reference, so the options must outlive this object. They do in watch(), which holds it as a
  // local.
  const WatcherOptions& o_;
  // Index 0 is the orchestrator and 1 the sandbox, as slot() assigns them. An empty entry means
  // that container is not being followed.
  std::array<std::optional<std::chrono::steady_clock::time_point>, 2> deadline_;
  std::chrono::steady_clock::time_point next_ = kNothingDue;
};

// Serves events and heartbeats until the engine is lost or a stop is requested.
WatchEnd watch(const AppHandle& app, std::stop_token stop, const docker::DockerClient& client, EventStream& stream,
               std::uint64_t backoff_ms, const WatcherOptions& o) {
  // The heartbeat's first tick comes at once, on connect: it only sets the clocks' reference points.
  std::uint64_t heartbeat_cycle = 0;
  // Skew is measured with the clocks from the options, while waits and ticks use the real steady
  // clock. Replacing the option clocks therefore changes what is detected, not when the heartbeat
  // comes.
  auto last_tick = o.mono_now();
  auto last_wall = o.wall_now();
  auto next_tick = std::chrono::steady_clock::now() + o.heartbeat_period;
  ExitFollowUp follow_up(o);
  for (;;) {
    follow_up.run_if_due(app);
    // Sleeps until the earlier of heartbeat and follow-up. If that moment has passed, the wait is
    // cut to zero and the queue is merely polled.
    const auto wake = std::min(next_tick, follow_up.next());
    const auto remaining = std::max<std::chrono::steady_clock::duration>(
        wake - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    // Events waiting in the queue are served before a due heartbeat.
    auto item = stream.next(stop, remaining);
    // Must come before the item is looked at: a stop also wakes the wait, and events still queued
    // at that point are dropped.
    if (stop.stop_requested()) return WatchEnd::Stopped;
    if (item) {
      switch (item->kind) {
        case StreamItem::Kind::End:
          VLOG_WARN(kDockerWatcherLogTarget, "[DockerWatcher] Event stream returned None - forcing reconnect");
          return WatchEnd::Lost;
        case StreamItem::Kind::Error:
          VLOG_WARN(kDockerWatcherLogTarget, "[DockerWatcher] Event stream error: {}", item->error);
          return WatchEnd::Lost;
        case StreamItem::Kind::Event: {
          const std::string name = event_container_name(item->event);
          if (!is_relevant_container(name)) continue;
          const std::string action = item->event.action.value_or("");
          VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] Event: container={}, action={}", name, action);
          // The action does not decide the phase. Events may be old by the time they are read, so
          // the engine is asked for the present state.
          const DerivedPhase d = derive_container_phase(*platform::runtime_state(app));
          announce(app, d);
          // The engine can still list a container as running when its exit event arrives, in which
          // case the phase just announced is too good. The same derivation is passed on, so a
          // follow-up starts only in that case.
          if (is_exit_action(action)) follow_up.begin(name, d);
          continue;
        }
      }
    }
    // Woken for a follow-up, not for the heartbeat.
    if (std::chrono::steady_clock::now() < next_tick) continue;

    // Heartbeat. Ticks missed while an announcement ran are skipped, not made up.
    const auto now_steady = std::chrono::steady_clock::now();
    while (next_tick <= now_steady) next_tick += o.heartbeat_period;
    ++heartbeat_cycle;
    const auto mono_now = o.mono_now();
    const auto wall_now = o.wall_now();
    // Done before the ping, so that a resume is announced even when the engine does not answer
    // afterwards and this function returns.
    if (auto skew = detect_clock_skew(mono_now - last_tick, last_wall, wall_now, o.clock_skew_threshold)) {
      VLOG_WARN(kDockerWatcherLogTarget,
                "[DockerWatcher] clock-skew detected suspended_ms={} wall_dt_ms={} mono_dt_ms={} — emitting "
                "power.system-resumed-via-heartbeat",
                skew->suspended_ms, skew->wall_ms, skew->mono_ms);
      tm::emit_event("power_clock_skew",
                     {tm::attr("suspended_ms", std::to_string(skew->suspended_ms)), tm::attr("platform", "windows"),
                      tm::attr("source", "docker_watcher_heartbeat")},
                     tm::EventResult::ok());
      if (o.refresh_power_context) o.refresh_power_context();
      nlohmann::ordered_json payload;
      payload["platform"] = "windows";
      payload["suspended_ms"] = skew->suspended_ms;
      app.emit(kResumedViaHeartbeatEvent, payload);
      run_power_recovery_task(app, skew->suspended_ms, o);
    }
    // Moved on at every heartbeat, with or without skew, so that one suspension is reported once
    // and small drifts do not add up over many cycles.
    last_tick = mono_now;
    last_wall = wall_now;

    docker::CallOptions ping_call;
    ping_call.timeout = o.ping_limit;
    ping_call.stop = stop;
    const auto ping_started = std::chrono::steady_clock::now();
    auto ping = client.ping(ping_call);
    const auto latency = ms_of(std::chrono::steady_clock::now() - ping_started);
    // A ping cut short by the stop looks like a failed one; without this check a normal shutdown
    // would be recorded as a lost engine.
    if (stop.stop_requested()) return WatchEnd::Stopped;
    const bool timed_out = !ping.ok() && docker::is_timeout_error(ping.error());
    VLOG_INFO(kDockerWatcherLogTarget,
              "[DockerWatcher] heartbeat cycle={} ping_result={} ping_latency_ms={} current_phase={} "
              "stream_alive=true backoff_ms={}",
              heartbeat_cycle, ping.ok() ? "ok" : (timed_out ? "timeout" : "err"), latency,
              container_phase_name(current_container_phase(*platform::runtime_state(app))), backoff_ms);
    if (ping.ok()) continue;
    if (timed_out) {
      VLOG_WARN(kDockerWatcherLogTarget, "[DockerWatcher] Heartbeat ping timed out (>5s) - forcing reconnect");
      tm::emit_event("docker_watcher_heartbeat", {tm::attr("result", "ping_timeout")},
                     tm::EventResult::warning("ping_timeout"));
    } else {
      VLOG_WARN(kDockerWatcherLogTarget, "[DockerWatcher] Heartbeat ping failed: {} - forcing reconnect", ping.error());
      tm::emit_event("docker_watcher_heartbeat", {tm::attr("result", "ping_failed")},
                     tm::EventResult::warning("ping_failed"));
    }
    // A single failed ping is enough to give up the stream, because a dead connection may deliver
    // neither events nor an error.
    return WatchEnd::Lost;
  }
}

}  // namespace

// Doubles up to the cap: with a cap of 30000, 8000 gives 16000 and then 30000 instead of 32000.
std::uint64_t next_backoff_ms(std::uint64_t current_ms, std::uint64_t max_ms) {
  return std::min(current_ms * 2, max_ms);
}

// Attempts are counted from 1 and the limit itself is outside: with a limit of 5, attempts 1 to 4
// are in the grace period and the fifth is reported.
bool in_grace_period(std::uint32_t attempt) { return attempt < kWatcherGraceAttempts; }

// Finds wall time that the monotonic reading did not see. With 65 s of wall time, 5 s monotonic
// and a threshold of 30 s, 65 exceeds 35 and the result is 60000 ms suspended. A difference equal
// to the threshold is no skew, and a wall clock set back counts as zero elapsed, so it gives none
// either.
std::optional<ClockSkew> detect_clock_skew(std::chrono::steady_clock::duration mono_elapsed,
                                           std::chrono::system_clock::time_point last_wall,
                                           std::chrono::system_clock::time_point now_wall,
                                           std::chrono::milliseconds threshold) {
  const auto wall_elapsed =
      now_wall < last_wall ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(now_wall - last_wall);
  const auto mono = std::max(std::chrono::nanoseconds(mono_elapsed), std::chrono::nanoseconds::zero());
  if (wall_elapsed <= mono + threshold) return std::nullopt;
  return ClockSkew{ms_of(wall_elapsed - mono), ms_of(wall_elapsed), ms_of(mono)};
}

// Gives an empty name when the event has no actor or no name attribute; is_relevant_container()
// refuses that, so such events are skipped.
std::string event_container_name(const docker::EventMessage& event) {
  if (!event.actor) return {};
  auto it = event.actor->attributes.find("name");
  return it == event.actor->attributes.end() ? std::string() : it->second;
}

// Matches anywhere in the name, so prefixes and suffixes added around these words do not matter.
bool is_relevant_container(const std::string& name) {
  return name.find("orchestrator") != std::string::npos || name.find("varnex_sandbox") != std::string::npos;
}

// A kill event reports a signal being sent, which a container may survive. The follow-up then
// simply runs to its deadline.
bool is_exit_action(const std::string& action) {
  return action == "die" || action == "kill" || action == "stop" || action == "oom";
}

void run_power_recovery_task(const AppHandle& app, std::uint64_t suspended_ms, const WatcherOptions& options) {
  if (!options.run_post_resume_hooks) return;
  // Runs on a task of its own so that slow hooks do not hold up the heartbeat. The hook and app
  // are copied in, so the task does not depend on the options staying alive; it ignores its stop
  // token.
  tasks::spawn("power-recovery", [app, suspended_ms, hook = options.run_post_resume_hooks](std::stop_token) {
    hook(app, suspended_ms);
  });
}

void run_docker_watcher(const AppHandle& app, std::stop_token stop, tasks::FlagGuard flag, const WatcherOptions& o) {
  // Held to the end of the function, so the flag is released on every way out and a new watcher
  // can be claimed only once this one is done.
  const SpawnGuard guard(std::move(flag), kDockerWatcherLogTarget,
                         "[DockerWatcher] WATCHER_SPAWNED reset (guard dropped)");
  // Announces a first phase before any connection is made, so the interface does not have to wait
  // for the first event.
  announce(app, derive_container_phase(*platform::runtime_state(app)));
  const auto initial_ms = static_cast<std::uint64_t>(o.initial_backoff.count());
  const auto max_ms = static_cast<std::uint64_t>(o.max_backoff.count());
  std::uint64_t backoff_ms = initial_ms;
  std::uint32_t attempt = 0;

  while (!stop.stop_requested()) {
    auto client = docker_client(*platform::runtime_state(app));
    if (!client) {
      ++attempt;
      const bool grace = in_grace_period(attempt);
      tm::emit_event("docker_watcher_reconnect",
                     {tm::attr("in_grace_period", grace ? "true" : "false"), tm::attr("phase", "connect")},
                     failure(grace, "connect_failed"));
      // During the grace period the phase drops to docker_unavailable without a detail, so a short
      // outage shows no error text.
      std::optional<std::string> detail;
      if (grace) {
        VLOG_INFO(kDockerWatcherLogTarget,
                  "[DockerWatcher] Cannot connect to Docker: {}; retrying in {}ms (attempt {}/{})", client.error(),
                  backoff_ms, attempt, kWatcherGraceAttempts);
      } else {
        VLOG_WARN(kDockerWatcherLogTarget, "[DockerWatcher] Cannot connect to Docker: {}; retrying in {}ms",
                  client.error(), backoff_ms);
        detail = "Docker not reachable: " + client.error();
      }
      set_phase_and_emit(app, platform::ContainerPhase::DockerUnavailable, std::nullopt, std::nullopt, detail);
      // False means a stop came during the wait. The delay is doubled only after it was used, so
      // the first retry waits the initial time.
      if (!tasks::sleep_for(stop, milliseconds(backoff_ms))) break;
      backoff_ms = next_backoff_ms(backoff_ms, max_ms);
      continue;
    }

    // docker_client hands back an unverified client when nothing answers; counting that as a successful
    // connect would reset the back-off and the grace count on every pass, so a dead engine would be retried
    // every second forever and never reported. Only an engine that answers a ping resets them.
    docker::CallOptions verify;
    verify.timeout = o.ping_limit;
    verify.stop = stop;
    // A failed ping is not handled here: the pass goes on, and the stream or the first heartbeat
    // then fails and is counted below with the longer delay kept.
    if (client->ping(verify).ok()) {
      backoff_ms = initial_ms;
      attempt = 0;
    }
    WatchEnd end;
    {
      // Opened before the derivation below, so that changes from then on can queue up as events.
      // The inner scope ends the reader before the delay, so streams do not pile up across
      // reconnects.
      EventStream stream(*client);
      VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] Connected to Docker event stream");
      // An engine that came back finds its containers as they are: without a new derivation the phase would
      // stay docker_unavailable until the next container event, however healthy the containers are. A
      // derivation that cannot reach the engine announces nothing; the lost stream will.
      if (current_container_phase(*platform::runtime_state(app)) == platform::ContainerPhase::DockerUnavailable) {
        const DerivedPhase d = derive_container_phase(*platform::runtime_state(app));
        if (d.phase != platform::ContainerPhase::DockerUnavailable) announce(app, d);
      }
      end = watch(app, stop, *client, stream, backoff_ms, o);
    }
    if (end == WatchEnd::Stopped) break;

    // After a verified connection the count was set to 0, so this loss is attempt 1 and falls in
    // the grace period if the limit allows any. Without a verified one the count goes on from the
    // failures before.
    ++attempt;
    const bool grace = in_grace_period(attempt);
    tm::emit_event("docker_watcher_reconnect",
                   {tm::attr("in_grace_period", grace ? "true" : "false"), tm::attr("phase", "stream_ended")},
                   failure(grace, "stream_ended"));
    std::optional<std::string> detail;
    if (grace) {
      VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] Event stream ended; reconnecting in {}ms (attempt {}/{})",
                backoff_ms, attempt, kWatcherGraceAttempts);
    } else {
      VLOG_WARN(kDockerWatcherLogTarget, "[DockerWatcher] Event stream ended; reconnecting in {}ms", backoff_ms);
      detail = "Docker event stream disconnected";
    }
    set_phase_and_emit(app, platform::ContainerPhase::DockerUnavailable, std::nullopt, std::nullopt, detail);
    if (!tasks::sleep_for(stop, milliseconds(backoff_ms))) break;
    backoff_ms = next_backoff_ms(backoff_ms, max_ms);
  }
}

void spawn_docker_watcher(AppHandle app, WatcherOptions options) {
  const auto runtime = platform::runtime_state(app);
  if (runtime->distro_closed()) {
    VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] The local runtime is being stopped, not spawning");
    return;
  }
  // Empty when a watcher already holds the flag. Claiming before spawning means that two callers
  // cannot both start one.
  auto watcher_flag = runtime->claim_docker_watcher();
  if (!watcher_flag) {
    VLOG_DEBUG(kDockerWatcherLogTarget, "[DockerWatcher] Already spawned, skipping");
    return;
  }
  VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] Spawning background Docker event watcher");
  runtime->monitor_tasks().update([&](platform::MonitorTasks::Handles& h) {
    // The snapshot loop has its own flag because it may still be running from an earlier start;
    // its stored handle is then left alone. This part must come first, since it reads `options`,
    // which is moved into the watcher task below.
    if (auto snapshot_flag = runtime->claim_snapshot_loop()) {
      VLOG_INFO(kDockerWatcherLogTarget, "[ContainerSnapshot] Spawning periodic snapshot loop (interval={}s)",
                duration_cast<std::chrono::seconds>(options.snapshot.interval).count());
      h.snapshot_loop = tasks::spawn("container-snapshot", [holder = hold(std::move(*snapshot_flag)), runtime,
                                                            opts = options.snapshot](std::stop_token stop) {
        run_container_snapshot_loop(stop, take(holder), runtime, opts);
      });
    } else {
      VLOG_DEBUG(kDockerWatcherLogTarget, "[ContainerSnapshot] Already spawned, skipping");
    }
    h.docker_watcher = tasks::spawn("docker-watcher", [holder = hold(std::move(*watcher_flag)), app = std::move(app),
                                                       opts = std::move(options)](std::stop_token stop) {
      run_docker_watcher(app, stop, take(holder), opts);
    });
  });
}

// Returns true when both tasks have ended in time; a task that was never started counts as ended.
// Both are told to stop before either is waited for, so they wind down side by side.
bool stop_docker_watcher(platform::RuntimeState& runtime, std::chrono::milliseconds timeout) {
  const platform::MonitorTasks::Handles running = runtime.monitor_tasks().get();
  tasks::TaskHandle watcher = running.docker_watcher, snapshot = running.snapshot_loop;
  watcher.request_stop();
  snapshot.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both waits share one deadline: with a timeout of 3000 ms, a watcher that takes 2000 leaves
  // 1000 for the snapshot loop. Past the deadline the rest is 0, never negative.
  auto left = [&] {
    return std::max(milliseconds(0), duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  const bool w = !watcher.valid() || watcher.wait_for(left());
  // Evaluated separately from the watcher's result, so the snapshot loop is still checked when the
  // watcher has used up the time.
  const bool s = !snapshot.valid() || snapshot.wait_for(left());
  return w && s;
}

}  // namespace varnex::desktop::services
