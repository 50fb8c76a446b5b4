/*
 * Moves the workspace container to another project folder by taking the compose project down and
 * bringing it up again with a new WORKSPACE_HOST_PATH. The checks that can refuse the change
 * (distribution, Docker, .env, path conversion, folder visibility) run before anything is stopped;
 * stop, down, clean-up, image pull, start with retries and a look at the real mount follow. One
 * environment map is filled along the way and handed to each compose command, so its entries must
 * be complete before the first of them. Sleeping, the phase query and the clean-up can be replaced
 * through the options. A separate decision function tells whether a reported container error
 * justifies a compose start.
 */
#include "desktop/src/local_runtime/workspace_mount.h"

#include <cmath>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/power/types.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/orchestrator_log_tail.h"
#include "desktop/src/services/image_manager.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/ssh/ssh_runtime.h"
#include "common/app_folders/paths.h"
#include "desktop/src/utils/secret_redaction.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime {
namespace {

using utils::AppHandle;

constexpr const char* IMG = services::kImageManagerLogTarget;

using Clock = std::chrono::steady_clock;

// Uses the caller's sleep function when one is given, so that the waiting loops can run without
// real delays.
void sleep_with(const SleepFn& sleep, std::chrono::milliseconds d) {
  if (sleep) sleep(d);
  else std::this_thread::sleep_for(d);
}

// The first line of an error text, or "(empty)" when that line is empty.
std::vector<std::string> compose_args(std::initializer_list<const char*> tail) {
  std::vector<std::string> args = {"compose", "-f", platform::kVmComposeFile};
  // Each pointer is copied into a string here, so the arguments need to live only until this call
  // returns; a `c_str()` of a temporary is therefore fine.
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// The keep-awake held while the orchestrator image is pulled; none when no power actor is registered or it
// cannot give one (the pull goes on either way).
std::optional<power::PowerGuard> keep_awake_for_orchestrator_pull(const AppHandle& app, const std::string& image) {
  auto power = power::power_actor_handle(app);
  if (!power) {
    VLOG_DEBUG(IMG, "[power.wire.orchestrator_pull] PowerActorHandle not in state — skipping keep-awake");
    return std::nullopt;
  }
  auto guard = power->acquire(power::AcquireReason::ImagePull, "orchestrator=" + image);
  if (!guard) {
    VLOG_WARN(IMG, "[power.wire.orchestrator_pull] acquire failed (continuing without keep-awake): err={} image={}",
              power::acquire_error_text(guard.error()), image);
    return std::nullopt;
  }
  VLOG_INFO(IMG, "[power.wire.orchestrator_pull] acquired handle={} image={}", guard->handle(), image);
  // Moved out only after the log line has read the handle. The caller has to keep the returned
  // guard for as long as the machine should stay awake.
  return std::move(guard).value();
}

// Diagnostic only: a failed connection or listing becomes the logged text and does not affect the
// caller's result.
void log_post_compose_state(const platform::RuntimeState& runtime) {
  auto client = platform::docker_client(runtime);
  std::string text;
  if (!client) {
    text = fmt::format("<docker connect failed: {}>", client.error());
  } else {
    docker::ListContainersOptions list;
    // Stopped containers are listed too, since one that exited right after the start is what this
    // log should reveal.
    list.all = true;
    list.size = false;
    list.filters = {{"name", {"varnex"}}};
    auto listed = client->list_containers(list);
    if (!listed) {
      text = fmt::format("<list_containers failed: {}>", listed.error());
    } else if (listed->empty()) {
      VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] Post-compose container state: no varnex* containers found");
      return;
    } else {
      for (std::size_t i = 0; i < listed->size(); ++i) text += (i ? "\n" : "") + post_compose_line((*listed)[i]);
    }
  }
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Post-compose container state:\n{}", text);
}

}  // namespace

// Compares whole trimmed lines, so a longer name that merely contains the distribution's name does
// not match. The text must already be decoded.
bool distro_listed(std::string_view decoded) {
  std::size_t pos = 0;
  // `<=` together with the step past the line feed ends the loop after the last line, with or
  // without a final line feed. For "a\nb" (size 3) `pos` goes 0, 2, 4 and stops; an empty text
  // gets one empty line, which does not match.
  while (pos <= decoded.size()) {
    auto lf = decoded.find('\n', pos);
    if (lf == std::string_view::npos) lf = decoded.size();
    if (text::trim_ascii_space(decoded.substr(pos, lf - pos)) == wsl::kDistroName) return true;
    pos = lf + 1;
  }
  return false;
}

// Polls the list of distributions until the name appears. A command that fails counts as "not
// there yet". The limit is tested after each probe, so at least one probe runs even with a limit
// of 0, and the call can last longer than the limit by one pause and one command.
Status wait_for_distro(const DistroWaitOptions& options) {
  const auto started = Clock::now();
  const double limit = static_cast<double>(options.limit.count());
  for (;;) {
    auto run = wsl::wsl_with_recovery({"--list", "--quiet"});
    // Measured after the command returns, so a slow wsl.exe uses up the limit as well.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (run && distro_listed(text::decode_wsl_output(run->stdout))) {
      VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] {} found after {}s", wsl::kDistroName,
                static_cast<std::uint64_t>(elapsed));
      return {};
    }
    if (elapsed >= limit) {
      const auto vm = wsl::PlatformError::vm(fmt::format("{} not found after {}s", wsl::kDistroName, options.limit.count()));
      return err(fmt::format("WSL distro not ready: {}", vm.display()));
    }
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Waiting for {} ({}s/{}s)...", wsl::kDistroName, std::llround(elapsed),
              options.limit.count());
    sleep_with(options.sleep, options.pause);
  }
}

// Exit code 0 alone is not success: the orchestrator must also have reached at least the
// OrchestratorStarting phase. This relies on the order of the enum values, so a new phase has to
// be placed with these comparisons in mind. Each failure is then either final or followed by a
// pause, a clean-up and another attempt.
Status compose_up_with_retry(const platform::RuntimeState& runtime, const platform::Platform& platform, const utils::EnvMap& env,
                             const ComposeUpHooks& hooks) {
  // Compose may repeat parts of its environment in its errors; these texts reach logs and the web interface.
  const utils::SecretRedactor redactor(env);
  std::uint32_t attempt = 1;
  for (;;) {
    std::string error;
    std::optional<std::int32_t> exit_code;
    bool retryable = false;
    auto up = platform.exec_in_runtime(env, "docker", compose_args({"up", "-d", "--remove-orphans"}));
    if (up) {
      const platform::ContainerPhase phase =
          hooks.orchestrator_phase ? hooks.orchestrator_phase() : services::derive_container_phase(runtime).phase;
      if (phase >= platform::ContainerPhase::OrchestratorStarting) {
        VLOG_INFO(wsl::kWslLogTarget, "[ComposeUpRetry] attempt={} exit=0 result=ok orchestrator_up=true", attempt);
        return {};
      }
      // Compose itself succeeded here, so `exit_code` stays empty and the retry does not depend on
      // the classification of error texts.
      error = kOrchestratorNotRunning;
      retryable = true;
    } else {
      // Redacted at the source: the log line, the returned error and the transient check all see
      // only this text.
      error = redactor.redact(up.error().display());
      if (up.error().kind() == wsl::PlatformError::Kind::CommandFailed) exit_code = up.error().exit_code();
      retryable = wsl::is_transient_compose_error(exit_code, error);
    }
    VLOG_WARN(wsl::kWslLogTarget, "[ComposeUpRetry] attempt={}/{} exit={} err={}", attempt, kComposeUpAttempts,
              text::optional_form(exit_code), text::first_line_or_empty(error));
    // Tested before the pause, so the last attempt returns at once and leaves the containers as
    // they are for inspection.
    if (!retryable || attempt >= kComposeUpAttempts) return err(fmt::format("Compose up failed: {}", error));
    // The first failure waits for entry 0 and later ones for entry 1, so the index stays within
    // two entries whatever the number of attempts.
    const auto delay = COMPOSE_UP_BACKOFF_MS[attempt == 1 ? 0 : 1];
    VLOG_INFO(wsl::kWslLogTarget, "[ComposeUpRetry] retryable — sleeping {}ms, force-removing orchestrator, retrying",
              delay.count());
    sleep_with(hooks.sleep, delay);
    if (hooks.pre_clean) hooks.pre_clean();
    else services::pre_clean_orchestrator(runtime);
    ++attempt;
  }
}

// True means that the stop command ended within the limit, not that it succeeded, because its
// result is dropped. On false the command is still running in its task.
bool run_compose_stop(std::shared_ptr<const platform::Platform> platform, const utils::EnvMap& env,
                      std::chrono::milliseconds limit) {
  tasks::OneShot<bool> ended;
  // The task owns copies of what it uses: it may outlive this call (and the caller's map) when the stop is slow.
  tasks::spawn("compose-stop", [platform, env, ended](std::stop_token) {
    (void)platform->exec_in_runtime(env, "docker",
                                    compose_args({"stop", "-t", std::to_string(kComposeStopGraceSecs).c_str()}));
    ended.set(true);
  });
  return ended.wait_for(limit).has_value();
}

// Returns the registry that served the image. It needs the global app handle, and fails before any
// network work when that is not set.
Result<std::string> pull_orchestrator_image(const std::string& reference) {
  const auto started = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  auto app = services::image_service_app_handle();
  if (!app) return err("Global AppHandle not initialised — orchestrator pull requires init_app_handle to have run");
  // Not read again, but it must stay a named local: the guard lives until the function returns and
  // so covers the whole pull.
  const auto keep_awake = keep_awake_for_orchestrator_pull(*app, reference);
  // The registry is split off so that the bare reference can be tried against one tier after
  // another; the reference's own registry goes into the building of that list.
  auto [gateway_registry, bare_ref] = platform::split_image_reference(reference);
  VLOG_INFO(IMG, "[ImageManager] Orchestrator pull starting: input='{}' → gateway_registry='{}' bare_ref='{}'",
            reference, gateway_registry, bare_ref);
  const auto tiers = services::build_ordered_registry_list(*app, std::optional<std::string>(gateway_registry));
  VLOG_INFO(IMG, "[ImageManager] Orchestrator sequential tiers ({}): {}", tiers.size(), text::quoted_list(tiers));
  auto served = services::sequential_pull(*app, bare_ref, tiers, "orchestrator", gateway_registry);
  if (!served) {
    VLOG_ERROR(IMG, "[ImageManager] Orchestrator pull FAILED after {:.1f}s: {}", seconds(), served.error());
    return err(served.error());
  }
  VLOG_INFO(IMG, "[ImageManager] Orchestrator pull COMPLETE via '{}' in {:.1f}s", *served, seconds());
  return served;
}

Status check_folder_in_runtime(const platform::Platform& platform, const std::string& vm_path) {
  // The path goes to wsl.exe as one argument of an argument list: no shell reads it.
  auto seen = platform.exec_in_runtime({}, "test", {"-d", vm_path});
  if (seen) return {};
  const auto& error = seen.error();
  // `test -d` exits with 1 when the path is no directory, so the plain message says enough. Any
  // other failure, such as wsl.exe not running, adds its own error text.
  if (error.kind() == wsl::PlatformError::Kind::CommandFailed && error.exit_code() == 1)
    return err(fmt::format("Project folder is not visible in the runtime: {}", vm_path));
  return err(fmt::format("Project folder is not visible in the runtime: {}: {}", vm_path, error.display()));
}

// Asks Docker what is really mounted, because a successful compose start does not prove that the
// container uses the new folder.
Status check_workspace_container(const platform::RuntimeState& runtime, const std::string& vm_path) {
  const auto failed = [&](const std::string& why) {
    return err(fmt::format("Workspace container does not see the project folder {}: {}", vm_path, why));
  };
  auto client = platform::docker_client(runtime);
  if (!client) return failed(client.error());
  auto inspected = client->inspect_container(kWorkspaceContainer);
  if (!inspected) return failed(inspected.error());
  // A report without a state, or without a running flag, counts as not running.
  if (!inspected->state || !inspected->state->running.value_or(false)) return failed("it is not running");
  for (const auto& mount : inspected->mounts.value_or(std::vector<docker::MountPoint>{})) {
    if (mount.destination.value_or("") != kWorkspaceMountPoint) continue;
    // An exact text comparison: the same folder written with a trailing slash would be reported as
    // a mismatch. The first mount at the expected destination decides, and later ones are not
    // looked at.
    if (mount.source.value_or("") == vm_path) return {};
    return failed(fmt::format("{} holds {}", kWorkspaceMountPoint, mount.source.value_or("(nothing)")));
  }
  return failed(fmt::format("nothing is mounted at {}", kWorkspaceMountPoint));
}

// Errors up to the folder check leave the running project untouched; later ones can leave it
// stopped or only partly started. The new path goes into the map read from .env, and the file
// itself is not written here.
Status update_workspace_mount(std::shared_ptr<platform::RuntimeState> runtime, std::shared_ptr<const platform::Platform> platform,
                              const std::string& host_path, const WorkspaceMountOptions& options) {
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Updating workspace mount to: {}", host_path);
  if (auto ready = wait_for_distro(options.distro); !ready) return ready;
  if (auto docker = platform->wait_until_ready(kDockerReadyLimitSecs); !docker)
    return err(fmt::format("Docker not ready: {}", docker.error().display()));
  auto env = utils::read_env_file(app_folders::path_join(app_folders::app_data_dir(), ".env"));
  if (!env) return err(fmt::format("Failed to read .env: {}", env.error()));
  auto vm_path = platform::to_vm_mount_path(host_path);
  if (!vm_path) return err(vm_path.error());
  (*env)["WORKSPACE_HOST_PATH"] = *vm_path;
  // Before anything is stopped: a folder the runtime cannot see leaves the running project as it is.
  if (auto visible = check_folder_in_runtime(*platform, *vm_path); !visible) return visible;
  utils::apply_compose_overrides(*env);
  // Never fails: at worst the project comes up without SSH forwarding.
  ssh::prepare_ssh_forwarding(*platform, *env);

  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Stopping existing containers...");
  // A slow stop only causes a warning, since the `down` that follows removes the containers
  // anyway. The stop comes first to give them their grace period.
  if (!run_compose_stop(platform, *env, options.stop_step_limit))
    VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] Containers still stopping after {}s — taking the project down anyway",
              std::chrono::duration_cast<std::chrono::seconds>(options.stop_step_limit).count());
  (void)platform->exec_in_runtime(*env, "docker", compose_args({"down", "--remove-orphans"}));

  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Removing any stale conflicting orchestrator container...");
  if (options.compose_up.pre_clean) options.compose_up.pre_clean();
  else services::pre_clean_orchestrator(*runtime);

  // An absent or empty entry skips the pull. A failed pull is logged and the start is still tried,
  // so its outcome is decided by compose.
  if (auto image = env->find("ORCHESTRATOR_IMAGE"); image != env->end() && !image->second.empty()) {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Pulling orchestrator image before compose up: {}", image->second);
    if (auto pulled = pull_orchestrator_image(image->second))
      VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Orchestrator image pull complete");
    else
      VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] Orchestrator image pull failed (continuing): {}", pulled.error());
  }

  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Starting containers with new workspace mount...");
  // Returning here skips the log tail and the mount check, which make sense only for a started
  // project.
  if (auto up = compose_up_with_retry(*runtime, *platform, *env, options.compose_up); !up) return up;
  log_post_compose_state(*runtime);
  services::spawn_orchestrator_log_tail(runtime);
  // Runs last, against the live container. An error here is returned although the project is up,
  // and nothing is rolled back.
  if (auto seen = check_workspace_container(*runtime, *vm_path); !seen) return seen;
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Workspace mount update complete");
  return {};
}

std::shared_ptr<platform::WslPlatform> make_wsl_platform(std::shared_ptr<platform::RuntimeState> runtime) {
  // The callback shares ownership of the runtime state, so it stays valid for as long as the
  // platform keeps it. The platform comes in as an argument instead of being captured, as it would
  // otherwise own itself through its callback. The default options apply.
  return std::make_shared<platform::WslPlatform>(
      runtime, [runtime](std::shared_ptr<const platform::Platform> platform, const std::string& host_folder) {
        return update_workspace_mount(runtime, std::move(platform), host_folder);
      });
}

// Missing fields become empty text but keep their tabs, so the columns stay in place: a container
// with only a name and the state "exited" gives the name, a tab, "exited" and two more tabs.
std::string post_compose_line(const docker::ContainerSummary& c) {
  const std::string name = c.names && !c.names->empty() ? c.names->front() : "";
  return fmt::format("{}\t{}\t{}\t{}", name, c.state.value_or(""), c.status.value_or(""), c.image.value_or(""));
}

// Without an error there is nothing to repair, whatever the phase. With one, a phase from
// OrchestratorStarting on or an exited orchestrator is enough by itself. Otherwise a project must
// be open, the VM lifecycle idle and .env complete, so that no start interferes with a set-up in
// progress.
bool should_compose_up(const AppHandle& app, platform::ContainerPhase phase, const std::optional<std::string>& error_detail) {
  if (!error_detail) return false;
  if (phase >= platform::ContainerPhase::OrchestratorStarting) return true;
  // Matches the wording of the error, so a change to that message where it is produced has to be
  // repeated here.
  if (error_detail->find("Orchestrator container exited") != std::string::npos) return true;
  if (!services::is_project_open(app)) return false;
  if (services::vm_lifecycle(app)->current_phase() != services::VmPhase::Idle) return false;
  auto complete = utils::env_file_is_complete(app_folders::path_join(app_folders::app_data_dir(), ".env"));
  // A .env that cannot be checked counts as incomplete, and the answer is then no.
  return complete.ok() && *complete;
}

}  // namespace varnex::desktop::local_runtime
