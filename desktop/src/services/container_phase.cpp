/*
 * Works out how far the containers have come, stores that phase and reports changes to the
 * interface and to telemetry. derive_container_phase asks the engine and leaves the decision to
 * derive_phase_from_containers, which looks only at the listing. set_phase_and_emit compares a
 * phase with the one held in the shared RuntimeState, stores it and sends the events. The
 * workspace is announced once the phase is SandboxReady and the image is present; if the image
 * comes later, try_emit_workspace_ready makes the announcement.
 */
#include "desktop/src/services/container_phase.h"

#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/utils/app_state.h"
#include "common/telemetry/events.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0 and not a huge unsigned number; the code below treats a start
  // time of 0 as not recorded.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t now_unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool any_name_contains(const docker::ContainerSummary& c, std::string_view part, std::string_view but_not = {}) {
  if (!c.names) return false;
  // Both conditions apply to the same name, so one name of a container can match although another
  // holds the excluded text. The test for an empty `but_not` is needed because an empty text is
  // found in every string and would exclude them all.
  for (const auto& n : *c.names)
    if (n.find(part) != std::string::npos && (but_not.empty() || n.find(but_not) == std::string::npos)) return true;
  return false;
}

}  // namespace

std::optional<std::string> last_error_detail(const platform::RuntimeState& runtime) {
  return runtime.phase_error_detail();
}

platform::ContainerPhase current_container_phase(const platform::RuntimeState& runtime) {
  const std::uint8_t v = runtime.container_phase_value();
  // A stored number above 5 reads as DockerUnavailable, so the cast only sees values up to 5. A
  // new phase with a higher number needs this limit raised, or it would read as DockerUnavailable
  // too.
  return v > 5 ? platform::ContainerPhase::DockerUnavailable : static_cast<platform::ContainerPhase>(v);
}

bool is_status_healthy(const std::optional<std::string>& status) {
  if (!status) return false;
  const std::string s = text::to_lower_ascii(*status);
  // "unhealthy" contains "healthy", hence the second search. "Up 2 minutes (healthy)" passes; "Up
  // 5 seconds (health: starting)" and a plain "Up 2 minutes" do not.
  return s.find("healthy") != std::string::npos && s.find("unhealthy") == std::string::npos;
}

// Reads the number from a status such as "Exited (137) 2 minutes ago", in any letter case.
// Anything that is not a whole number within 64 bits gives no code, which is different from code
// 0.
std::optional<std::int64_t> parse_exit_code(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  const std::string s = text::to_lower_ascii(*status);
  const auto open = s.find("exited (");
  if (open == std::string::npos) return std::nullopt;
  // 8 is the length of "exited (", so `rest` begins at the number.
  const std::string_view rest = std::string_view(s).substr(open + 8);
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view number = text::trim_ascii_space(rest.substr(0, close));
  bool negative = false;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  // Catches both empty parentheses and a sign with no digits after it.
  if (number.empty()) return std::nullopt;
  std::int64_t value = 0;
  // Parsed as a negative accumulation so the most negative value fits.
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is subtracted: "137" goes through -1, -13 and -137, and the sign is turned at the
    // end. A number too large for 64 bits stops here and does not wrap.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (!negative) {
    // The most negative value has no positive counterpart, so "9223372036854775808" gives no code
    // while the same digits with a minus sign are accepted.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Gives "running (Up 2 minutes)", or the state alone when the status is absent or empty.
std::string describe_container_state(const std::optional<std::string>& state, const std::optional<std::string>& status) {
  const std::string base = state.value_or("unknown");
  if (status && !status->empty()) return fmt::format("{} ({})", base, *status);
  return base;
}

std::string format_exit_code(std::optional<std::int64_t> code) { return code ? std::to_string(*code) : "unknown"; }

// Makes no engine call, so the result depends on the listing alone. Of several matching containers
// the first in the listing counts.
DerivedPhase derive_phase_from_containers(const std::vector<docker::ContainerSummary>& containers) {
  const docker::ContainerSummary* orchestrator = nullptr;
  const docker::ContainerSummary* sandbox = nullptr;
  for (const auto& c : containers) {
    // The exclusion keeps a sandbox container whose name also contains "orchestrator" from being
    // taken for the orchestrator. Both pointers refer into `containers`, so they hold only while
    // that vector is unchanged.
    if (!orchestrator && any_name_contains(c, "orchestrator", "varnex_sandbox")) orchestrator = &c;
    if (!sandbox && any_name_contains(c, "varnex_sandbox")) sandbox = &c;
  }
  DerivedPhase out;
  if (orchestrator) out.orchestrator_status = describe_container_state(orchestrator->state, orchestrator->status);
  if (sandbox) out.sandbox_status = describe_container_state(sandbox->state, sandbox->status);

  bool running = false, healthy = false, exited = false;
  // Without a state the three flags stay false, and the container is then treated as if it were
  // not there, although its status text is still reported.
  if (orchestrator && orchestrator->state) {
    const std::string state = text::to_lower_ascii(*orchestrator->state);
    running = state == "running";
    healthy = running && is_status_healthy(orchestrator->status);
    exited = state == "exited";
  }
  bool sandbox_running = false, sandbox_healthy = false, sandbox_exited = false;
  if (sandbox && sandbox->state) {
    const std::string state = text::to_lower_ascii(*sandbox->state);
    sandbox_running = state == "running";
    sandbox_healthy = sandbox_running && is_status_healthy(sandbox->status);
    sandbox_exited = state == "exited";
  }

  out.orchestrator_running = running;
  out.sandbox_running = sandbox_running;
  // The branches go from the furthest phase down, and the first that fits wins. The sandbox counts
  // only behind a healthy orchestrator: a healthy sandbox beside an orchestrator that runs but is
  // not yet healthy still gives OrchestratorStarting.
  if (sandbox_healthy && healthy) {
    out.phase = platform::ContainerPhase::SandboxReady;
  } else if (healthy && sandbox_running) {
    out.phase = platform::ContainerPhase::SandboxStarting;
  } else if (healthy && sandbox_exited) {
    // The phase is the same as with no sandbox at all; only the error detail tells the two apart.
    out.phase = platform::ContainerPhase::OrchestratorHealthy;
    out.error_detail = "Sandbox container exited";
  } else if (healthy) {
    out.phase = platform::ContainerPhase::OrchestratorHealthy;
  } else if (running) {
    out.phase = platform::ContainerPhase::OrchestratorStarting;
  } else if (exited) {
    out.phase = platform::ContainerPhase::DockerReady;
    // `orchestrator` is not null here, because `exited` is set only after that check. Code 1 gives
    // the detail "Orchestrator container exited (code: 1)"; a status without a readable code is
    // reported as an error too, with "unknown".
    const auto code = parse_exit_code(orchestrator->status);
    // 137 and 143 are the kill and the stop the program itself sends; they are no error.
    if (!(code && (*code == 137 || *code == 143)))
      out.error_detail = fmt::format("Orchestrator container exited (code: {})", format_exit_code(code));
  } else {
    // Reached without an orchestrator, and also when it is in another state such as created,
    // paused or restarting.
    out.phase = platform::ContainerPhase::DockerReady;
  }
  return out;
}

DerivedPhase derive_container_phase(const platform::RuntimeState& runtime) {
  auto client = docker_client(runtime);
  // No client and a failed ping both return the default DerivedPhase, without looking for
  // containers.
  if (!client) return {};
  docker::CallOptions ping_call;
  ping_call.timeout = 5s;
  if (!client->ping(ping_call)) return {};
  docker::ListContainersOptions list;
  list.all = true;
  // Values under one filter key are alternatives, so a container with either name part is listed.
  list.filters = {{"name", {"orchestrator", "varnex_sandbox"}}};
  docker::CallOptions list_call;
  list_call.timeout = 10s;
  auto listed = client->list_containers(list, list_call);
  if (!listed) {
    DerivedPhase ready;
    // The ping has just succeeded, so a failed listing still means that the engine is up; it is
    // reported as DockerReady with nothing known about the containers.
    ready.phase = platform::ContainerPhase::DockerReady;
    return ready;
  }
  return derive_phase_from_containers(*listed);
}

void record_time_to_workspace_ready(const AppHandle& app) {
  // A refused claim ends the call without an event, so both places that announce the workspace can
  // call this without knowing which was first.
  if (!platform::runtime_state(app)->claim_time_to_ready()) return;
  const std::uint64_t start = app_state(app)->start_time_ms();
  if (start == 0) return;
  const std::uint64_t now = now_unix_ms();
  // The system clock can be set back during the start; the unsigned subtraction would then wrap to
  // an enormous duration.
  if (now < start) return;
  telemetry::emit_timed_event("time_to_workspace_ready", static_cast<double>(now - start), {},
                              telemetry::EventResult::ok());
}

void set_phase_and_emit(const AppHandle& app, platform::ContainerPhase phase, std::optional<std::string> orchestrator_status,
                        std::optional<std::string> sandbox_status, std::optional<std::string> error_detail) {
  const auto runtime = platform::runtime_state(app);
  // The old phase and detail are read before they are overwritten, since the comparison, the
  // transition event and the log line need them.
  const platform::ContainerPhase prev = current_container_phase(*runtime);
  const std::optional<std::string> previous_detail = last_error_detail(*runtime);
  // The status texts are left out of the comparison on purpose of quiet: "Up 2 minutes" turning
  // into "Up 3 minutes" sends no event. A new detail in the same phase does count as a change.
  if (prev == phase && previous_detail == error_detail) {
    VLOG_INFO(kDockerWatcherLogTarget,
              "[DockerWatcher] set_phase_and_emit unchanged: phase={} orchestrator={} sandbox={} error={}",
              container_phase_name(phase), text::debug_optional_text(orchestrator_status),
              text::debug_optional_text(sandbox_status), text::debug_optional_text(error_detail));
    return;
  }
  runtime->set_container_phase(phase);
  runtime->set_phase_error_detail(error_detail);

  // A change of the detail alone skips the transition telemetry and leaves the time of entry as it
  // was, so the duration of the phase is still measured from its real start.
  if (prev != phase) {
    const std::uint64_t now = now_unix_ms();
    const std::uint64_t old = app_state(app)->enter_container_phase(now);
    telemetry::emit_event("container_phase_transition",
                          {telemetry::attr("from", std::string(container_phase_name(prev))),
                           telemetry::attr("to", std::string(container_phase_name(phase)))},
                          telemetry::EventResult::ok());
    // 0 means that no earlier phase was timed, and a later `old` means that the clock went back;
    // neither gives a usable duration.
    if (old != 0 && old <= now) {
      telemetry::emit_timed_event("time_in_container_phase", static_cast<double>(now - old),
                                  {telemetry::attr("phase", std::string(container_phase_name(prev)))},
                                  telemetry::EventResult::ok());
    }
  }
  VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] Phase: {} (was: {})", container_phase_name(phase),
            container_phase_name(prev));
  // Sent after the runtime state has been updated, so a receiver that asks for the phase in
  // response gets the new one.
  ipc_emit(app, "container-status-changed",
           ContainerStatusPayload{phase, std::move(orchestrator_status), std::move(sandbox_status), error_detail,
                                  now_unix_secs()});

  // Holds only on entry into SandboxReady, so a later change of the detail does not announce the
  // workspace again. The image check may wait on the engine, which is why the status event is
  // already out by now.
  if (phase == platform::ContainerPhase::SandboxReady && prev != platform::ContainerPhase::SandboxReady) {
    if (is_runtime_image_present(*runtime)) {
      VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] SandboxReady + image present — emitting workspace-ready");
      ipc_emit(app, "workspace-ready",
               WorkspaceStatus{now_unix_secs(), true, true, true, "",
                               std::string(container_phase_name(platform::ContainerPhase::SandboxReady)), ""});
      record_time_to_workspace_ready(app);
    } else {
      VLOG_INFO(kDockerWatcherLogTarget,
                "[DockerWatcher] SandboxReady but image not yet present — deferring workspace-ready");
    }
  }
}

// Reports an error without changing the phase, and sends the event even if the detail is the same
// as before. The container statuses go out as absent, since no listing was made. Because the
// detail is stored, a later set_phase_and_emit with the same phase but no detail counts as a
// change and clears the error for the receiver.
void emit_container_error_detail(const AppHandle& app, const std::string& detail) {
  const auto runtime = platform::runtime_state(app);
  const platform::ContainerPhase phase = current_container_phase(*runtime);
  runtime->set_phase_error_detail(detail);
  ipc_emit(app, "container-status-changed",
           ContainerStatusPayload{phase, std::nullopt, std::nullopt, detail, now_unix_secs()});
}

}  // namespace varnex::desktop::services

namespace varnex::desktop::services {

using utils::AppHandle;

// For the case where the sandbox was ready before the image was there. It keeps no note of an
// earlier announcement, so each call that finds both conditions met sends workspace-ready again.
void try_emit_workspace_ready(const AppHandle& app) {
  const auto runtime = platform::runtime_state(app);
  const platform::ContainerPhase phase = current_container_phase(*runtime);
  VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] try_emit_workspace_ready called: current_phase={}",
            container_phase_name(phase));
  if (phase != platform::ContainerPhase::SandboxReady) return;
  if (!is_runtime_image_present(*runtime)) {
    VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] try_emit_workspace_ready: image still not present");
    return;
  }
  VLOG_INFO(kDockerWatcherLogTarget, "[DockerWatcher] Image now present at SandboxReady — emitting workspace-ready");
  ipc_emit(app, "workspace-ready",
           WorkspaceStatus{now_unix_secs(), true, true, true, "",
                           std::string(container_phase_name(platform::ContainerPhase::SandboxReady)), ""});
  record_time_to_workspace_ready(app);
}

// Builds the payload of "workspace-ready". `error` and `error_detail` are plain strings, so having
// no error is sent as "" and not as null.
void to_json(nlohmann::ordered_json& j, const WorkspaceStatus& p) {
  j = nlohmann::ordered_json::object();
  j["timestamp"] = p.timestamp;
  j["vm_running"] = p.vm_running;
  j["containers_running"] = p.containers_running;
  j["workspace_ready"] = p.workspace_ready;
  j["error"] = p.error;
  j["container_phase"] = p.container_phase;
  j["error_detail"] = p.error_detail;
}

// The phase is sent by name and not by number. Absent texts become null, so a receiver finds all
// five keys in every event.
void to_json(nlohmann::ordered_json& j, const ContainerStatusPayload& p) {
  j = nlohmann::ordered_json::object();
  j["phase"] = std::string(container_phase_name(p.phase));
  j["orchestrator_status"] = utils::value_or_null(p.orchestrator_status);
  j["sandbox_status"] = utils::value_or_null(p.sandbox_status);
  j["error_detail"] = utils::value_or_null(p.error_detail);
  j["timestamp"] = p.timestamp;
}

}  // namespace varnex::desktop::services
