/*
 * Answers one readiness request by walking from the engine to the application's pages.
 * check_workspace_ready pings the engine, starts the watcher, lists the sandboxes, lets
 * first_ready_sandbox pick one and asks for the runtime image. The outcome is compared with the
 * one remembered for this application, and the difference decides what is logged, whether the
 * ready event goes out and whether a disk snapshot starts. An engine that does not answer gives a
 * status with an error text, while a failed listing gives an error result; both return before the
 * remembered outcome is touched.
 */
#include "desktop/src/commands/workspace_check.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/utils/disk_snapshot.h"
#include "common/telemetry/events.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
namespace tm = telemetry;
constexpr const char* CM = services::kContainerManagerLogTarget;

// The outcome of the application's last check: each application announces its own edges to its own pages.
struct RememberedWorkspaceCheck {
  // Held around both the comparison and the update of `value`, so two checks running at once
  // cannot both see the same step.
  std::mutex mutex;
  std::optional<LastWorkspaceCheck> value;
};

// The name list as an optional list in debug form: Some(["/a", "/b"]) or None.
std::string debug_names(const std::optional<std::vector<std::string>>& names) {
  if (!names) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i) out += ", ";
    out += text::debug_text((*names)[i]);
  }
  return out + "])";
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An ordinary status rather than an error result, so the page still gets a phase and a text. As
// the remembered outcome stays as it was, an outage between two identical ready checks causes no
// second ready event.
services::WorkspaceStatus unavailable(std::int64_t timestamp, std::string error) {
  services::WorkspaceStatus s;
  s.timestamp = timestamp;
  s.error = std::move(error);
  s.container_phase = std::string(container_phase_name(platform::ContainerPhase::DockerUnavailable));
  return s;
}

}  // namespace

WorkspaceEdge remember_workspace_check(std::optional<LastWorkspaceCheck>& remembered,
                                       const LastWorkspaceCheck& candidate) {
  WorkspaceEdge edge;
  // Has to be read before `remembered` is overwritten below, or a step to ready would look as if
  // it had been ready before.
  edge.previous_ready = remembered && remembered->workspace_ready;
  // Any differing field counts: going from one sandbox to two while ready gives changed=true with
  // previous_ready=true, which is logged but announces nothing.
  edge.changed = !remembered || !(*remembered == candidate);
  if (edge.changed) remembered = candidate;
  return edge;
}

std::optional<std::size_t> first_ready_sandbox(const std::vector<docker::ContainerSummary>& sandboxes) {
  for (std::size_t i = 0; i < sandboxes.size(); ++i) {
    const auto& c = sandboxes[i];
    // A missing state or status becomes an empty string, and an empty state does not equal
    // "running", so such a container is passed over. Lowering the case makes "Running" match as
    // well.
    const std::string state = text::to_lower_ascii(c.state.value_or(""));
    const std::string status = text::to_lower_ascii(c.status.value_or(""));
    const bool running = state == "running";
    const bool healthy = services::is_status_healthy(status);
    VLOG_DEBUG(CM, "[ContainerManager] Container {}: state={}, status={}, running={}, healthy={}",
               debug_names(c.names), state, status, running, healthy);
    if (running && healthy) return i;
  }
  return std::nullopt;
}

Result<services::WorkspaceStatus> check_workspace_ready(const AppHandle& app, const WorkspaceCheckDeps& deps) {
  // Taken once at the start, so a status built after slow engine calls still carries the time the
  // check began.
  const std::int64_t timestamp = unix_seconds_now();
  const auto runtime = platform::runtime_state(app);

  auto client = docker_client(*runtime);
  if (!client) {
    VLOG_WARN(CM, "[ContainerManager] Cannot connect to Docker: {}", client.error());
    return unavailable(timestamp, "Docker not reachable: " + client.error());
  }

  docker::CallOptions ping_call;
  ping_call.timeout = 5s;
  auto ping = client->ping(ping_call);
  if (!ping) {
    // The distinction goes to telemetry alone; the caller gets the same text for a timeout and for
    // any other failed ping.
    const bool timed_out = docker::is_timeout_error(ping.error());
    tm::emit_event("docker_ping", {}, tm::EventResult::error(timed_out ? "timeout" : "fail"));
    return unavailable(timestamp, "Docker daemon not responding");
  }
  tm::emit_event("docker_ping", {}, tm::EventResult::ok());

  // Reached only after the engine has answered the ping, so an unreachable engine starts no
  // watcher.
  if (deps.spawn_watcher)
    deps.spawn_watcher(app);
  else
    services::spawn_docker_watcher(app);

  docker::ListContainersOptions list;
  // Stopped containers are listed too; first_ready_sandbox sorts them out. One that merely exited
  // keeps the listing non-empty, so the image test below is skipped.
  list.all = true;
  list.filters = {{"name", {"varnex_sandbox"}}};
  docker::CallOptions list_call;
  list_call.timeout = 10s;
  auto listed = client->list_containers(list, list_call);
  if (!listed) {
    if (docker::is_timeout_error(listed.error())) {
      VLOG_WARN(CM, "[ContainerManager] list_containers timed out after 10s during workspace-ready probe");
      return err("list_containers timed out after 10s");
    }
    VLOG_WARN(CM, "[ContainerManager] list_containers failed during workspace-ready probe: {}", listed.error());
    return err("list_containers failed: " + listed.error());
  }

  bool ready = false;
  bool image_missing = false;
  const bool found = first_ready_sandbox(*listed).has_value();
  // With no sandbox at all the image test still runs, so that a missing image shows as a pull in progress.
  if (found || listed->empty()) {
    // A healthy sandbox without its image is turned back to not ready. An empty listing stays not
    // ready either way, and the image test decides just whether the status says a pull is in
    // progress.
    ready = found;
    const bool present = deps.image_present ? deps.image_present() : services::is_runtime_image_present(*runtime);
    if (!present) {
      VLOG_INFO(CM, "[ContainerManager] Runtime image not yet present — workspace not ready (pull in progress)");
      ready = false;
      image_missing = true;
    }
  }

  const LastWorkspaceCheck candidate{listed->size(), true, true, ready};
  WorkspaceEdge edge;
  {
    // The inner block releases the lock before the logging, the event and the snapshot, so none of
    // them runs while another check waits for it.
    const auto remembered = app.state().get_or_create<RememberedWorkspaceCheck>();
    std::lock_guard lock(remembered->mutex);
    edge = remember_workspace_check(remembered->value, candidate);
  }
  if (edge.changed) {
    VLOG_INFO(CM, "[ContainerManager] Lima VM pre-flight: exists={}, running={}", candidate.vm_exists,
              candidate.vm_running);
    VLOG_INFO(CM, "[ContainerManager] Found {} varnex_sandbox containers, workspace_ready={}", candidate.sandbox_count,
              ready);
  } else {
    VLOG_DEBUG(CM, "[ContainerManager] Workspace check unchanged (containers={}, ready={})", candidate.sandbox_count,
               ready);
  }

  services::WorkspaceStatus status;
  status.timestamp = timestamp;
  status.vm_running = true;
  status.containers_running = candidate.sandbox_count > 0;
  status.workspace_ready = ready;
  status.error = !ready && image_missing ? "Image pull in progress" : "";
  status.container_phase = std::string(container_phase_name(services::current_container_phase(*runtime)));
  status.error_detail = services::last_error_detail(*runtime).value_or("");

  // Uses the value from before this check: repeated ready checks stay silent, and the first one
  // after a not-ready outcome, or after the start, sends the event.
  if (ready && !edge.previous_ready) {
    VLOG_INFO(CM, "[ContainerManager] Workspace became ready — emitting workspace-ready event");
    nlohmann::ordered_json payload;
    to_json(payload, status);
    (void)app.emit(kWorkspaceReadyEvent, payload);  // a failed emit changes nothing for the caller
  }
  if (edge.previous_ready && !ready) {
    auto hook = deps.disk_snapshot ? deps.disk_snapshot
                                   : std::function<void(const std::string&)>(
                                         [](const std::string& reason) { utils::log_disk_snapshot(reason); });
    // The hook is copied out of `deps` and moved into the task, which may outlive the caller's
    // `deps`. The check returns without waiting for the snapshot.
    tasks::spawn("disk-snapshot", [hook = std::move(hook)](std::stop_token) { hook("workspace_not_ready"); });
  }
  return status;
}

}  // namespace varnex::desktop::commands
