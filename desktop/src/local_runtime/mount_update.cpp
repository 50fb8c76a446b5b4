/*
 * Carries out a change of the workspace mount and reports its end to the log, telemetry and the
 * web interface. Both ways in, spawn_mount_update on a task and restart_orchestrator_with_mount on
 * the caller's thread, meet in run_mount_update, which differs only in the operation it is given.
 * Success sends the done signal and then follows the image pull; failure goes through
 * probe_oom_suspected to find an exit code and signs of memory shortage before the error event is
 * sent. The project-open permit is held throughout, and container work goes through the
 * RuntimeState kept in the app.
 */
#include "desktop/src/local_runtime/mount_update.h"

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/services/image_pull.h"
#include "common/app_folders/paths.h"
#include "common/telemetry/events.h"
#include "desktop/src/services/exit_error_payload.h"

namespace varnex::desktop::local_runtime {
namespace {

using utils::AppHandle;

constexpr const char* CM = services::kContainerManagerLogTarget;
// Serves both as the telemetry event's name and as the failure reason, so changing it changes
// both.
constexpr const char* kMountUpdateFailed = "mount_update_failed";

}  // namespace

// Reads the code out of error text, ignoring case: "container exited Some(137)" gives 137. Only
// one match is examined, with the "exited" form preferred, and anything other than a whole 32-bit
// number in the parentheses gives nothing.
std::optional<std::int32_t> exit_code_from_error(std::string_view text) {
  const std::string l = text::to_lower_ascii(text);
  auto at = l.find("exited some(");
  if (at == std::string::npos) at = l.find("exit some(");
  if (at == std::string::npos) return std::nullopt;
  // The search cannot fail, since the match at this position contains "some("; 5 is that token's
  // length. For "exit some(1)" the match is at 0, open is 10 and close is 11.
  const auto open = l.find("some(", at) + 5;
  const auto close = l.find(')', open);
  if (close == std::string::npos) return std::nullopt;
  std::string_view number = text::trim_ascii_space(std::string_view(l).substr(open, close - open));
  // from_chars accepts a minus sign but not a plus, so the plus is dropped here.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  const bool negative = !number.empty() && number.front() == '-';
  if (number.empty() || (negative && number.size() == 1)) return std::nullopt;
  // Digits only after the sign: from_chars would stop quietly at the first other character.
  for (std::size_t i = negative ? 1 : 0; i < number.size(); ++i)
    if (number[i] < '0' || number[i] > '9') return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Catches values the digit check lets through but 32 bits cannot hold, such as 3000000000.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Starts from the error text and adds what the containers show. A code found in the text is kept,
// and the suspicion can only go from false to true. If the engine cannot be reached or listed, the
// findings from the text are returned as they are.
OomDiagnosis probe_oom_suspected(const platform::RuntimeState& runtime, const std::string& error) {
  const std::string l = text::to_lower_ascii(error);
  OomDiagnosis d;
  d.exit_code = exit_code_from_error(error);
  // 137 is 128 + 9, the code of a process ended by SIGKILL, which is how the kernel stops one when
  // memory runs out. Other kills give it too, so this is a suspicion and not proof.
  d.oom_suspected = l.find("oom") != std::string::npos || l.find("out of memory") != std::string::npos ||
                    d.exit_code == 137;
  auto client = platform::docker_client(runtime);
  if (!client) return d;
  docker::ListContainersOptions list;
  // By default the engine lists running containers only, and the ones that matter here have
  // exited.
  list.all = true;
  // The orchestrator's name does not hold "varnex", yet its exit is the one that fails the update: it is asked
  // too (the engine's name filter takes regular expressions and joins the values with "or").
  list.filters = {{"name", {"varnex", "^/orchestrator$"}}};
  auto listed = client->list_containers(list);
  if (!listed) return d;
  for (const auto& c : *listed) {
    if (!c.id) continue;
    auto inspected = client->inspect_container(*c.id);
    if (!inspected || !inspected->state) continue;
    const auto& state = *inspected->state;
    if (state.oom_killed.value_or(false)) d.oom_suspected = true;
    if (state.exit_code && *state.exit_code != 0) {
      const std::int64_t code = *state.exit_code;
      // The first non-zero code in list order is taken and later ones do not replace it, though a
      // later 137 still sets the suspicion: codes 1 then 137 give exit code 1 with oom_suspected
      // true. The range test comes before the cast because the engine's code is 64-bit.
      if (!d.exit_code && code >= std::numeric_limits<std::int32_t>::min() &&
          code <= std::numeric_limits<std::int32_t>::max())
        d.exit_code = static_cast<std::int32_t>(code);
      if (code == 137) d.oom_suspected = true;
    }
  }
  return d;
}

// Called after the mount update has succeeded, so a missing setting or a failed pull is only
// logged and does not change the reported result.
void stream_mount_pull_progress(const AppHandle& app) {
  const auto path = app_folders::path_join(app_folders::app_data_dir(), ".env");
  auto env = utils::read_env_file(path);
  if (!env) {
    VLOG_DEBUG(kLocalRuntimeLogTarget, "[mount-pull-progress] Skipping pull-progress: cannot read .env: {}",
               env.error());
    return;
  }
  const auto image = env->find("VARNEX_LOCAL_RUNTIME_IMAGE");
  if (image == env->end() || image->second.empty()) {
    VLOG_DEBUG(kLocalRuntimeLogTarget,
               "[mount-pull-progress] Skipping pull-progress: VARNEX_LOCAL_RUNTIME_IMAGE not set");
    return;
  }
  // Only an absent entry selects the default registry; one that is present but empty is passed on
  // unchanged.
  const auto registry_entry = env->find("IMAGE_REGISTRY");
  const std::string registry =
      registry_entry == env->end() ? std::string(services::DEFAULT_PUBLIC_REGISTRY) : registry_entry->second;
  VLOG_INFO(kLocalRuntimeLogTarget,
            "[mount-pull-progress] Joining image pull for '{}' (registry: {}) to emit progress events", image->second,
            registry);
  // The pull itself runs on its own task; its progress and outcome reach the web interface as events.
  if (auto pulled = services::pull_image(app, image->second, registry, "mount_update", std::nullopt))
    VLOG_INFO(kLocalRuntimeLogTarget, "[mount-pull-progress] Pull-progress streaming completed");
  else
    VLOG_WARN(kLocalRuntimeLogTarget, "[mount-pull-progress] Pull-progress streaming failed: {}", pulled.error());
}

// The interface receives the exit code and the message; the memory suspicion goes to the log line
// alone.
void emit_update_mount_error(const AppHandle& app, const std::string& platform_name, const std::string& message,
                             std::optional<std::int32_t> exit_code, bool oom_suspected) {
  VLOG_ERROR(kLocalRuntimeLogTarget, "[{}] Workspace mount update failed (exit={} oom_suspected={}): {}", platform_name,
             text::optional_form(exit_code), oom_suspected, message);
  ipc_emit(app, "update-mount-error", services::ExitErrorPayload{exit_code, message});
}

void run_mount_update(const AppHandle& app, const std::string& platform_name, services::ProjectOpenPermit permit,
                      const MountUpdateOperation& operation) {
  // Held to the end of this call, the pull relay included, so no other project opens meanwhile.
  const services::ProjectOpenPermit held = std::move(permit);
  auto timer = telemetry::EventTimer::start("mount_update", {telemetry::attr("platform", platform_name)});
  services::spawn_inspect_loop(app);
  const Status outcome = operation();
  if (outcome) {
    VLOG_INFO(kLocalRuntimeLogTarget, "[{}] Workspace mount update completed successfully", platform_name);
    // Finished before the pull is joined, so the measured duration covers the operation and not
    // the download. The done signal likewise goes out first, and the interface need not wait for
    // the pull.
    std::move(timer).finish(telemetry::EventResult::ok());
    ipc_emit_signal(app, "update-mount-done");
    stream_mount_pull_progress(app);
    return;
  }
  const std::string& e = outcome.error();
  std::move(timer).finish(telemetry::EventResult::error(kMountUpdateFailed));
  // Runs after the timer is finished, which keeps the container inspection out of the measured
  // time.
  const OomDiagnosis d = probe_oom_suspected(*platform::runtime_state(app), e);
  VLOG_ERROR(kLocalRuntimeLogTarget,
             "[ComposeUpFailure] phase=mount_update platform={} exit={} oom_suspected={} err={}", platform_name,
             text::optional_form(d.exit_code), d.oom_suspected, text::first_line_or_empty(e));
  // A separate event from the timed one above, carrying the diagnosis; a missing exit code is sent
  // as the text "unknown".
  telemetry::emit_event(kMountUpdateFailed,
                        {telemetry::attr("platform", platform_name), telemetry::attr("oom_suspected", d.oom_suspected),
                         telemetry::attr("exit_code", d.exit_code ? std::to_string(*d.exit_code) : "unknown")},
                        telemetry::EventResult::error(kMountUpdateFailed));
  emit_update_mount_error(app, platform_name, fmt::format("Mount update failed: {}", e), d.exit_code,
                          d.oom_suspected);
}

void mount_update_task(AppHandle app, std::string platform_name, std::string host_path,
                       std::shared_ptr<platform::Platform> platform, services::ProjectOpenPermit permit) {
  // Capturing by reference works because run_mount_update calls the operation before it returns,
  // while host_path and platform are still alive.
  run_mount_update(app, platform_name, std::move(permit),
                   [&] { return platform->update_workspace_mount(host_path); });
}

void spawn_mount_update(AppHandle app, std::string platform_name, std::string host_path,
                        std::shared_ptr<platform::Platform> platform, services::ProjectOpenPermit permit) {
  // The task body must be copyable; the permit itself moves only, so it travels in a shared holder.
  auto held = std::make_shared<std::optional<services::ProjectOpenPermit>>(std::move(permit));
  // Meant to run once: the body moves its captures out, hence mutable, and a second call would
  // find the holder empty.
  tasks::spawn("mount-update", [app = std::move(app), platform_name = std::move(platform_name),
                                host_path = std::move(host_path), platform = std::move(platform),
                                held](std::stop_token) mutable {
    mount_update_task(std::move(app), std::move(platform_name), std::move(host_path), std::move(platform),
                      std::move(**held));
    // Moving the permit out leaves the optional filled with a moved-from value; this clears it.
    held->reset();
  });
}

void restart_orchestrator_with_mount(AppHandle app, std::shared_ptr<platform::Platform> platform,
                                     std::string platform_name, std::string project_path, services::ProjectOpenPermit permit) {
  // Blocks the caller until the update and any pull have ended. The work gets a copy of app, since
  // the same call also passes app by reference and a move could empty it first.
  run_mount_update(app, platform_name, std::move(permit), orchestrator_restart_work(app, platform, project_path));
}

// Nothing happens until the returned operation is called. It owns its copies, so it may outlive
// this call. The order is fixed: orchestrator cleanup, sandbox removal, then the mount update,
// whose status alone decides the outcome.
MountUpdateOperation orchestrator_restart_work(AppHandle app, std::shared_ptr<platform::Platform> platform,
                                               std::string project_path) {
  return [app = std::move(app), platform = std::move(platform), project_path = std::move(project_path)]() -> Status {
    const auto runtime = platform::runtime_state(app);
    services::pre_clean_orchestrator(*runtime);
    remove_sandbox_containers(*runtime, kSandboxStopTimeoutSecs);
    return platform->update_workspace_mount(project_path);
  };
}

// The engine's name filter matches anywhere in a name, so the prefix test narrows its answer. A
// container with several matching names adds each of them, and one without names is skipped.
std::vector<std::string> collect_sandbox_names(const std::vector<docker::ContainerSummary>& containers) {
  std::vector<std::string> out;
  for (const auto& c : containers) {
    if (!c.names) continue;
    for (const auto& name : *c.names)
      if (name.starts_with(kSandboxNamePrefix)) out.push_back(name);
  }
  return out;
}

// Best effort: a failed connection or listing is logged as a warning and the caller carries on
// with the sandboxes still in place.
void remove_sandbox_containers(const platform::RuntimeState& runtime, int stop_timeout_secs) {
  auto client = platform::docker_client(runtime);
  if (!client) {
    VLOG_WARN(CM, "[GracefulRm] Skipping sandbox cleanup — docker connect failed: {}", client.error());
    return;
  }
  docker::ListContainersOptions list;
  // Stopped sandboxes are included, as they too are to be removed.
  list.all = true;
  list.size = false;
  list.filters = {{"name", {"varnex_sandbox"}}};
  auto listed = client->list_containers(list);
  if (!listed) {
    VLOG_WARN(CM, "[GracefulRm] list_containers failed for sandboxes: {}", listed.error());
    return;
  }
  const auto names = collect_sandbox_names(*listed);
  if (names.empty()) {
    VLOG_INFO(CM, "[GracefulRm] No varnex_sandbox_* containers to remove");
    return;
  }
  VLOG_INFO(CM, "[GracefulRm] Removing {} sandbox container(s): {}", names.size(), text::quoted_list(names));
  // One after another, each with its own stop timeout, so the total wait can grow with the number
  // of sandboxes.
  for (const auto& name : names) services::graceful_rm(runtime, name, stop_timeout_secs);
}

}  // namespace varnex::desktop::local_runtime
