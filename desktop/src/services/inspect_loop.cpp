/*
 * Polls the container engine tick by tick, boiling each container's inspect record down to a
 * four-part signature and logging the full record when that signature is new or has changed. The
 * remembered signatures, the tick count and the forensics flag live in a struct local to one run,
 * so a new run starts with no memory. Starting goes through a claim on the run state, which the
 * spawned task holds while its body runs; stopping goes through the task handle stored beside it.
 * A failed listing or inspect is logged and tried again on a later tick, while a missing client, a
 * phase other than DockerReady, a closed project, the backstop or a stop request ends the run.
 */
#include "desktop/src/services/inspect_loop.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/strings.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/utils/secret_redaction.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using std::chrono::duration_cast;
using std::chrono::seconds;

// A signed 64-bit decimal with an optional leading "+" or "-" and at least one digit, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The number is rebuilt without a "+", because std::from_chars accepts a leading minus but not a
  // plus: "+2" is parsed as "2".
  std::string digits;
  if (text.front() == '+' || text.front() == '-') {
    if (text.front() == '-') digits = "-";
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checking for digits after the sign is gone rejects "+-1", which from_chars would otherwise see
  // as a valid "-1".
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  digits += text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value beyond 64 bits sets ec and yields no number instead of a clamped one.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Whole seconds followed by "s" (5s, 3600s).
std::string short_duration(std::chrono::milliseconds d) { return fmt::format("{}s", duration_cast<seconds>(d).count()); }

// Owned by one run and dropped with it.
struct InspectLoopState {
  std::chrono::steady_clock::time_point started_at;
  std::uint64_t ticks = 0;
  // Keyed by label, not ID, so a container recreated under the same name is compared with its
  // predecessor.
  std::map<std::string, std::string> last_signature;
  bool forensics_done = false;
  // Describes the latest successful listing, unlike forensics_done, which stays set for the rest
  // of the run.
  bool workload_down = false;
};

}  // namespace

std::string state_word(std::string_view word) { return word.empty() ? "EMPTY" : text::to_upper_ascii(word); }

std::string container_label(const docker::ContainerSummary& entry) {
  if (entry.names && !entry.names->empty()) {
    std::string_view name = entry.names->front();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return std::string(name);
  }
  // substr stops at the end of a shorter ID, so "abc" comes back whole.
  if (entry.id) return entry.id->substr(0, 12);
  return {};
}

WatchedState watched_state(const std::optional<docker::ContainerState>& state) {
  WatchedState w;
  // Set before the early return, so that an absent State still reads "false" and not an empty
  // word.
  w.oom_killed = "false";
  if (!state) return w;
  if (state->status) w.status = state_word(*state->status);
  if (state->exit_code) w.exit_code = std::to_string(*state->exit_code);
  w.oom_killed = state->oom_killed.value_or(false) ? "true" : "false";
  if (state->health && state->health->status) w.health = state_word(*state->health->status);
  return w;
}

std::string container_signature(const WatchedState& s) {
  return fmt::format("{}|{}|{}|{}", s.status, s.exit_code, s.oom_killed, s.health);
}

bool is_workload_down(const WatchedState& s) {
  if (s.oom_killed == "true") return true;
  // An absent or unreadable code parses to nothing and counts as no evidence, leaving the decision
  // to the status.
  if (const auto code = parse_i64(s.exit_code); code && *code != 0) return true;
  return text::to_lower_ascii(s.status).find("exited") != std::string::npos;
}

std::string redact_inspect_json(const docker::ContainerInspect& record) {
  // The edits below go to a local copy; the caller's record keeps its values.
  nlohmann::json value = record.raw.value();
  if (value.is_object()) {
    auto config = value.find("Config");
    if (config != value.end() && config->is_object()) {
      auto env = config->find("Env");
      if (env != config->end() && env->is_array()) {
        for (auto& element : *env) {
          if (!element.is_string()) continue;
          const std::string& entry = element.get_ref<const std::string&>();
          // The key ends at the first "=", so "A=B=C" becomes "A=<redacted>". Without any "=",
          // find returns npos and the whole text is kept as the key: "FLAG" becomes
          // "FLAG=<redacted>".
          element = fmt::format("{}=<redacted>", entry.substr(0, entry.find('=')));
        }
      }
    }
  }
  // dump() throws on a string that is not valid UTF-8; the placeholder keeps such a record from
  // ending the loop.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("<inspect serialize failed: {}>", e.what());
  }
}

void run_inspect_loop(const AppHandle& app, std::stop_token stop, const InspectLoopOptions& o) {
  const auto runtime = platform::runtime_state(app);
  InspectLoopState s;
  s.started_at = o.mono_now();
  VLOG_INFO(kInspectLoopLogTarget, "[InspectLoop] started (tick={})", short_duration(o.tick));
  while (true) {
    ++s.ticks;
    // Read each tick: the environment file (and the token in it) may be rewritten while the loop runs.
    const utils::SecretRedactor redactor =
        o.forensics.redactor ? *o.forensics.redactor : utils::SecretRedactor::from_env_file();

    // Obtained again on each tick, so an engine address that stops working ends the run here.
    auto client = o.connect ? o.connect() : docker_client(*runtime);
    if (!client) {
      VLOG_INFO(kInspectLoopLogTarget, "{}",
                redactor.redact(fmt::format("[InspectLoop] result=aborted reason=docker_down ticks={} ({})", s.ticks,
                                            client.error())));
      return;
    }
    const platform::ContainerPhase phase = o.phase ? o.phase() : derive_container_phase(*runtime).phase;
    if (phase == platform::ContainerPhase::DockerUnavailable) {
      VLOG_INFO(kInspectLoopLogTarget, "[InspectLoop] result=aborted reason=docker_down ticks={}", s.ticks);
      return;
    }
    // Every phase left at this point counts as success, including one where the orchestrator is
    // still starting.
    if (phase != platform::ContainerPhase::DockerReady) {
      VLOG_INFO(kInspectLoopLogTarget, "[InspectLoop] result=success ticks={} phase={}", s.ticks,
                container_phase_name(phase));
      return;
    }
    if (!(o.is_project_open ? o.is_project_open(app) : services::is_project_open(app))) {
      VLOG_INFO(kInspectLoopLogTarget, "[InspectLoop] result=aborted reason=project_closed ticks={}", s.ticks);
      return;
    }
    // Tested after the phase and the project, so those results win when several apply. Time is
    // compared once per tick, so a run can overshoot the limit by the length of a tick.
    if (o.mono_now() - s.started_at >= o.backstop) {
      VLOG_WARN(kInspectLoopLogTarget, "[InspectLoop] result=backstop ticks={} (exceeded {})", s.ticks,
                short_duration(o.backstop));
      return;
    }

    docker::ListContainersOptions list;
    // Stopped containers must be listed too, or an exited one would drop out of sight instead of
    // being found down.
    list.all = true;
    list.size = false;
    list.filters = {{"name", {"orchestrator", "varnex_sandbox"}}};
    docker::CallOptions call;
    // The limit covers each request separately, so a tick with several slow inspects can last much
    // longer than one request limit.
    call.timeout = o.request_limit;
    call.stop = stop;
    auto listed = client->list_containers(list, call);
    if (!listed) {
      if (docker::is_timeout_error(listed.error()))
        VLOG_DEBUG(kInspectLoopLogTarget, "[InspectLoop] tick={} list_containers timed out", s.ticks);
      else
        VLOG_DEBUG(kInspectLoopLogTarget, "{}",
                   redactor.redact(
                       fmt::format("[InspectLoop] tick={} list_containers failed: {}", s.ticks, listed.error())));
      // A false return means stop was requested during the wait. The remembered signatures are
      // untouched by a failed listing.
      if (!tasks::sleep_for(stop, o.tick)) return;
      continue;
    }
    s.workload_down = false;

    for (const auto& entry : *listed) {
      if (!entry.id) continue;
      const std::string label = container_label(entry);
      auto inspected = client->inspect_container(*entry.id, {}, call);
      if (!inspected) {
        if (docker::is_timeout_error(inspected.error()))
          VLOG_DEBUG(kInspectLoopLogTarget, "{}",
                     redactor.redact(fmt::format("[InspectLoop] tick={} inspect {} timed out", s.ticks, label)));
        else
          VLOG_DEBUG(kInspectLoopLogTarget, "{}",
                     redactor.redact(fmt::format("[InspectLoop] tick={} inspect {} failed: {}", s.ticks, label,
                                                 inspected.error())));
        // The old signature stays, so the next successful inspect is compared with the last state
        // really seen.
        continue;
      }
      const WatchedState w = watched_state(inspected->state);
      const std::string signature = container_signature(w);
      if (is_workload_down(w)) s.workload_down = true;
      // Inserts only when the label is new; otherwise the stored signature is left in place for
      // the comparison, which must come before the overwrite two lines down.
      auto [it, fresh] = s.last_signature.try_emplace(label, signature);
      const bool changed = fresh || it->second != signature;
      it->second = signature;
      if (changed || s.ticks == 1) {
        // Only a logged line reads the whole document: an unchanged container costs no more than its state.
        const std::string json = redact_inspect_json(*inspected);
        VLOG_INFO(kInspectLoopLogTarget, "{}",
                  redactor.redact(fmt::format(
                      "[InspectLoop] tick={} {}: state={} exit_code={} oom_killed={} health={}\n  inspect={}", s.ticks,
                      label, w.status, w.exit_code, w.oom_killed, w.health, json)));
      } else {
        VLOG_DEBUG(kInspectLoopLogTarget, "{}",
                   redactor.redact(fmt::format("[InspectLoop] tick={} {}: unchanged ({})", s.ticks, label, signature)));
      }
    }

    // Runs after the whole listing has been inspected, so the state lines of this tick precede the
    // dump.
    if (s.workload_down && !s.forensics_done) {
      s.forensics_done = true;
      ForensicsOptions forensics = o.forensics;
      // A runtime supplied in the options is kept, whereas the redactor and the stop token are
      // replaced by those of this run.
      if (!forensics.runtime) forensics.runtime = runtime;
      forensics.redactor = redactor;
      forensics.stop = stop;
      dump_workload_down_forensics(*client, *listed, forensics);
    }
    if (!tasks::sleep_for(stop, o.tick)) return;
  }
}

void spawn_inspect_loop(const AppHandle& app) { spawn_inspect_loop(app, InspectLoopOptions{}); }

void spawn_inspect_loop(const AppHandle& app, InspectLoopOptions options) {
  if (platform::runtime_state(app)->distro_closed()) {
    VLOG_INFO(kInspectLoopLogTarget, "[InspectLoop] The local runtime is being stopped, not spawning");
    return;
  }
  // An empty claim means that another run still holds it.
  auto claim = platform::runtime_state(app)->claim_inspect_loop();
  if (!claim) {
    VLOG_DEBUG(kInspectLoopLogTarget, "[InspectLoop] already running — not spawning a second loop");
    return;
  }
  // The claim rides in the task for its whole life, so it is released however the body ends.
  auto guard = std::make_shared<std::optional<tasks::FlagGuard>>(std::move(claim));
  platform::runtime_state(app)->monitor_tasks().update([&](platform::MonitorTasks::Handles& h) {
    h.inspect_loop = tasks::spawn("inspect-loop", [app, guard, options = std::move(options)](std::stop_token stop) {
      // Moving the claim into a local ties its release to the end of this body, even if the
      // closure itself lives on in the task.
      const tasks::FlagGuard held = std::move(**guard);
      guard->reset();
      run_inspect_loop(app, stop, options);
    });
  });
}

bool stop_inspect_loop(platform::RuntimeState& runtime, std::chrono::milliseconds timeout) {
  tasks::TaskHandle task = runtime.monitor_tasks().get().inspect_loop;
  // With no stored task the claim decides, so a start that has its claim but has not stored its
  // handle yet gives false.
  if (!task.valid()) return !runtime.inspect_loop_running();
  task.request_stop();
  return task.wait_for(timeout);
}

}  // namespace varnex::desktop::services
