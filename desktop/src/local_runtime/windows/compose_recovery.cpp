/*
 * Brings the compose services in the Windows runtime back up without restarting WSL, and tells the
 * webview and telemetry how it went. A run first claims the recovery phase of the shared
 * lifecycle, then syncs the compose file, checks the env file, removes the old orchestrator and
 * runs compose until the orchestrator is seen running or no attempt is left. Every outside step
 * goes through a dependency struct whose empty slots are filled with the real services, so a
 * caller can replace single steps. Preparation failures end the run before compose is started.
 */
#include "desktop/src/local_runtime/windows/compose_recovery.h"

#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/local_runtime/windows/distro_maintenance.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/installer_files.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/services/orchestrator_log_tail.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/telemetry/events.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;
namespace tm = telemetry;
using wsl::PlatformError;
using wsl::PlatformResult;

// Arguments for `docker`. With `-d` compose returns once the containers are started, so exit 0
// alone doesn't show that the orchestrator stayed up; the retry loop checks that separately.
const std::vector<std::string> kComposeArgs = {"compose", "-f", platform::kVmComposeFile, "up", "-d"};

// The sandbox phases count too, since a phase that has moved on to the sandbox is still a success
// for the orchestrator. Any phase not listed here makes an attempt with exit 0 count as failed.
bool orchestrator_runs(platform::ContainerPhase phase) {
  return phase == platform::ContainerPhase::OrchestratorStarting || phase == platform::ContainerPhase::OrchestratorHealthy ||
         phase == platform::ContainerPhase::SandboxStarting || phase == platform::ContainerPhase::SandboxReady;
}

// Outcome of one compose run, reset before each result is judged so that nothing from an earlier
// attempt leaks into the retry decision or the final message.
struct Attempt {
  bool ok = false;
  std::string error;
  // Set only when the command ran and failed. It stays empty for other platform errors, and also
  // when compose exited 0 but the orchestrator wasn't running.
  std::optional<std::int32_t> exit_code;
  bool retryable = false;
};

}  // namespace

// An empty result means that no matching container was found, which the caller logs as a warning
// and doesn't treat as a failure.
std::optional<std::string> post_compose_container_state(const platform::RuntimeState& runtime) {
  return services::varnex_container_state(runtime);
}

// Works on a copy and fills only the empty slots, so injected steps survive. `exec` is left alone
// here: compose_up_wsl fills it itself, and looks up the shared platform only when it is needed.
ComposeUpDeps ComposeUpDeps::with_defaults(const AppHandle& app) const {
  ComposeUpDeps d = *this;
  const auto runtime = platform::runtime_state(app);
  if (!d.lifecycle) d.lifecycle = services::vm_lifecycle(app).get();  // the application keeps it
  if (!d.sleep) d.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (!d.find_config_folder) d.find_config_folder = [] { return local_runtime::windows::find_config_folder(); };
  if (!d.sync_compose) d.sync_compose = [](const std::filesystem::path& folder) {
    return local_runtime::windows::sync_compose_to_vm(folder);
  };
  if (!d.env_file_path) d.env_file_path = [] { return utils::env_file_path(); };
  if (!d.derive_phase) d.derive_phase = [runtime] { return services::derive_container_phase(*runtime); };
  if (!d.pre_clean) d.pre_clean = [runtime] { services::pre_clean_orchestrator(*runtime); };
  if (!d.spawn_inspect_loop) d.spawn_inspect_loop = [](const AppHandle& app) { services::spawn_inspect_loop(app); };
  if (!d.spawn_log_tail) d.spawn_log_tail = [runtime] { services::spawn_orchestrator_log_tail(runtime); };
  if (!d.post_compose_state) d.post_compose_state = [runtime] { return post_compose_container_state(*runtime); };
  if (!d.runtime_wanted) d.runtime_wanted = [runtime] { return runtime->vm_running(); };
  return d;
}

void compose_up_wsl(const AppHandle& app, const ComposeUpDeps& given) {
  ComposeUpDeps deps = given.with_defaults(app);
  if (!deps.exec) {
    auto platform = platform::shared_platform(app);
    deps.exec = [platform](const utils::EnvMap& env, const std::string& command, const std::vector<std::string>& args) {
      return platform->exec_in_runtime(env, command, args);
    };
  }

  // If another operation holds the lifecycle, the run ends here with a log line only: no error
  // event, no telemetry and no change to the containers.
  auto begun = deps.lifecycle->try_begin_operation(services::VmPhase::Recovery);
  if (!begun) {
    VLOG_INFO(platform::kWindowsLogTarget, "[DockerMonitor] Skipping compose_up_wsl — {}", begun.busy().message());
    return;
  }
  // Held until the function returns, so the claim also covers the pauses between attempts.
  services::VmOperationGuard guard = std::move(begun).take_guard();
  // The stop request is never withdrawn, so only one that arrives during this run means "stop now".
  const bool stop_requested_at_start = deps.lifecycle->health_monitor_stop_requested();
  auto timer = tm::EventTimer::start("vm_compose_restart", {});

  // Common exit for failures. It moves the timer away, so it may run once at most and each call
  // must be followed by a return. `env_invalid` isn't logged here because its caller has already
  // written a warning with the path.
  auto fail = [&](const std::string& cause, const std::string& message) {
    if (cause != "env_invalid") VLOG_ERROR(platform::kWindowsLogTarget, "[DockerMonitor] {}", message);
    services::emit_container_error_detail(app, message);
    tm::emit_event("vm_compose_restart", {tm::attr("cause", cause)}, tm::EventResult::error(cause));
    ipc_emit(app, "vm-startup-error", vm_startup_error_text(message));
    std::move(timer).finish(tm::EventResult::error(cause));
  };

  VLOG_INFO(platform::kWindowsLogTarget, "[DockerMonitor] Windows lightweight recovery: docker compose up -d (no WSL shutdown)");
  deps.spawn_inspect_loop(app);

  auto folder = deps.find_config_folder();
  if (!folder) {
    fail("config_folder_missing", fmt::format("Compose-up failed: could not locate config-folder: {}", folder.error()));
    return;
  }
  // Must precede the compose run, which reads the file inside the VM and not the one in the config
  // folder.
  if (auto synced = deps.sync_compose(*folder); !synced) {
    fail("compose_file_sync",
         fmt::format("Compose-up failed: could not sync compose file: {}", synced.error().display()));
    return;
  }

  const std::filesystem::path env_path = deps.env_file_path();
  // A check that fails and a file found incomplete are handled alike: compose isn't started
  // without a confirmed configuration.
  auto complete = utils::env_file_is_complete(env_path);
  if (!complete || !*complete) {
    VLOG_WARN(platform::kWindowsLogTarget, "[DockerMonitor] .env is missing or incomplete at {}, skipping compose_up_wsl",
              env_path.string());
    fail("env_invalid", "Compose-up skipped: environment not configured. Please close and reopen the app.");
    return;
  }
  auto read = utils::read_env_file(env_path);
  utils::EnvMap env = read ? std::move(read).value() : utils::EnvMap{};
  // Applied after the file is read, so the overrides work on the values that compose will receive.
  utils::apply_compose_overrides(env);

  deps.pre_clean();

  Attempt last;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto ran = deps.exec(env, "docker", kComposeArgs);
    last = Attempt{};
    if (ran) {
      // The phase is derived afresh after each exit 0. If the orchestrator isn't up, the attempt
      // is retryable whatever compose printed.
      if (orchestrator_runs(deps.derive_phase().phase)) {
        VLOG_INFO(platform::kWindowsLogTarget, "[ComposeUpRetry] attempt={} exit=0 result=ok orchestrator_up=true", attempt);
        last.ok = true;
        break;
      }
      last.error = kOrchestratorNotRunning;
      last.retryable = true;
    } else {
      const PlatformError& error = ran.error();
      last.error = error.display();
      if (error.kind() == PlatformError::Kind::CommandFailed) last.exit_code = error.exit_code();
      // Here the exit code and error text decide: an error not recognised as transient ends the
      // loop at once, even on attempt 1.
      last.retryable = wsl::is_transient_compose_error(last.exit_code, last.error);
    }
    VLOG_WARN(platform::kWindowsLogTarget, "[ComposeUpRetry] attempt={}/{} exit={} err={}", attempt, kComposeUpAttempts,
              text::optional_form(last.exit_code), text::first_line_or_empty(last.error));
    // Leaving before the pause keeps the index below in range: attempt 1 reads entry 0, attempt 2
    // entry 1, and the final attempt reads none. The backoff table therefore needs at least
    // kComposeUpAttempts - 1 entries.
    if (!last.retryable || attempt >= kComposeUpAttempts) break;

    const auto pause = kComposeUpBackoff[attempt - 1];
    VLOG_INFO(platform::kWindowsLogTarget, "[ComposeUpRetry] retryable — sleeping {}ms, force-removing orchestrator, retrying",
              pause.count());
    deps.sleep(pause);
    // A close or a start-over may have begun while this run slept: it must not bring the runtime back.
    if (!deps.runtime_wanted() || (!stop_requested_at_start && deps.lifecycle->health_monitor_stop_requested())) {
      VLOG_INFO(platform::kWindowsLogTarget, "[ComposeUpRetry] the local runtime is being stopped — no further attempt");
      // Being stopped isn't reported as a failure, so no startup error reaches the webview.
      return;
    }
    // Repeats the removal done before the first attempt, so that each retry starts without the
    // orchestrator container the failed one may have left.
    deps.pre_clean();
  }

  if (!last.ok) {
    // Also when every attempt exited 0 without a running orchestrator: nothing was repaired.
    fail("compose_up_failed", fmt::format("Compose-up failed (Windows): {}", last.error));
    return;
  }

  VLOG_INFO(platform::kWindowsLogTarget, "[DockerMonitor] Compose services restarted (Windows lightweight)");
  deps.spawn_log_tail();
  if (auto state = deps.post_compose_state()) {
    VLOG_INFO(platform::kWindowsLogTarget, "[DockerMonitor] Post-compose container state (Windows lightweight recovery):\n{}", *state);
  } else {
    VLOG_WARN(platform::kWindowsLogTarget,
              "[DockerMonitor] Post-compose container state (Windows lightweight recovery): no varnex* containers "
              "found");
  }
  tm::emit_event("vm_compose_restart", {tm::attr("result", "ok")}, tm::EventResult::ok());
  std::move(timer).finish(tm::EventResult::ok());
}

// Builds the payload of `vm-startup-error`: the message "x" becomes {"error":"x"}. It returns a
// JSON object, not a string.
nlohmann::ordered_json vm_startup_error_text(const std::string& error) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = error;
  return j;
}

}  // namespace varnex::desktop::local_runtime::windows
