/*
 * Takes the local setup down and starts it anew. The waiting or running setup pipeline is told to
 * end first, then the files, the settings store, the runtime state and the WSL distribution go one
 * after another while the lifecycle is in its Setup phase. Each step's outcome goes to the log and
 * nowhere else, so a failed step does not change what follows. Once the phase is given back, a
 * background task waits for the old run and starts the fresh one.
 */
#include "desktop/src/commands/setup/clear_and_start_from_scratch.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/services/setup_pipeline.h"
#include "common/process/cli.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"
#include "common/text/decode.h"
#include "common/text/strings.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
namespace fs = std::filesystem;
constexpr const char* kPrefix = "[clear_and_start_from_scratch] ";

// Removes one file of the data folder; `missing` is logged when it is not there (nothing when empty).
void remove_data_file(const fs::path& path, const char* name, const char* missing) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is judged and removed as itself, even when its
  // target is gone.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    if (*missing) VLOG_INFO(kResetLogTarget, "{}{} not found at {}{}", kPrefix, name, path.string(), missing);
    return;
  }
  // The result of remove is not looked at, only the error: a file that vanished since the check
  // above counts as deleted.
  if (fs::remove(path, ec); ec) {
    VLOG_WARN(kResetLogTarget, "{}Failed to delete {} at {}: {}", kPrefix, name, path.string(), ec.message());
  } else {
    VLOG_INFO(kResetLogTarget, "{}Deleted {} at {}", kPrefix, name, path.string());
  }
}

}  // namespace

std::string augmented_path() {
  std::string out = "/usr/local/bin:/usr/local/sbin:/opt/homebrew/bin:/opt/homebrew/sbin";
  const char* inherited = std::getenv("PATH");
  if (inherited && text::is_valid_utf8(inherited)) return out + ":" + inherited;
  return out + ":/usr/bin:/bin:/usr/sbin:/sbin";
}

void run_reset_command(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                       const process::RunLimit& limit) {
  process::Command command(program, args);
  command.env.emplace_back("PATH", augmented_path());
  command.creation_flags = process::CREATE_NO_WINDOW;
  auto ran = process::run_streaming_command(std::move(command), std::string("clear_and_start_from_scratch:") + label, limit);
  // The error side includes a program killed at its limit: a one-second limit gives "wsl
  // --terminate varnex-vm failed to execute: clear_and_start_from_scratch:wsl --terminate
  // varnex-vm timed out after 1s".
  if (!ran) {
    VLOG_WARN(kResetLogTarget, "{}{} failed to execute: {}", kPrefix, label, ran.error());
    return;
  }
  // A non-zero exit is an ordinary outcome here, for instance when the distribution was never
  // registered, hence a warning and no error to the caller.
  if (!ran->success()) {
    VLOG_WARN(kResetLogTarget, "{}{} exited with {}: {}", kPrefix, label, ran->exit_code(),
              std::string(text::trim_unicode_space(text::decode_utf8_lossy(ran->stderr))));
    return;
  }
  VLOG_INFO(kResetLogTarget, "{}{} succeeded", kPrefix, label);
}

nlohmann::ordered_json clear_and_start_from_scratch(const AppHandle& app, const ResetOps& ops) {
  const auto own_lifecycle = services::vm_lifecycle(app);
  services::VmLifecycle& lifecycle = ops.lifecycle ? *ops.lifecycle : *own_lifecycle;
  VLOG_INFO(kResetLogTarget, "{}Starting full environment reset", kPrefix);
  // Without a pipeline in the app state the removal still runs, but no run is ended here and none
  // is started below.
  auto pipeline = app.state().try_get<services::SetupPipeline>();
  // A run waiting for the user must not go on later with what it found before the reset: it ends now, and
  // records nothing (the fresh run below reports for the new state).
  if (pipeline) {
    pipeline->end_current_run();
    pipeline->clear_last_setup_error();
  }
  telemetry::emit_event("clear_and_start_from_scratch", {}, telemetry::EventResult::ok());
  lifecycle.request_health_monitor_stop();
  {
    // The braces bound the Setup phase: leaving them destroys the guard, so the phase is Idle
    // again before the fresh run is spawned.
    auto guard = lifecycle.begin_operation(services::VmPhase::Setup);
    remove_data_file(utils::env_file_path(), ".env", " (already gone)");
    // Clearing must come before the file is deleted, because clearing saves an empty store to
    // disk; the other way round, an empty store.json would be left behind.
    if (auto cleared = utils::store_clear(app); !cleared) {
      VLOG_WARN(kResetLogTarget, "{}Failed to clear settings store: {}", kPrefix, cleared.error());
    } else {
      VLOG_INFO(kResetLogTarget, "{}Settings store cleared (memory + disk)", kPrefix);
    }
    remove_data_file(utils::store_path(), "store.json", "");
    if (auto runtime = app.state().try_get<platform::RuntimeState>()) local_runtime::windows::reset_vm_state(*runtime);
    // With the default limits the two commands together hold the guard for roughly 30 s + 120 s =
    // 150 s at worst.
    process::RunLimit terminate_limit, unregister_limit;
    terminate_limit.total = ops.terminate_limit;
    unregister_limit.total = ops.unregister_limit;
    run_reset_command("wsl --terminate varnex-vm", "wsl.exe", {"--terminate", "varnex-vm"}, terminate_limit);
    run_reset_command("wsl --unregister varnex-vm", "wsl.exe", {"--unregister", "varnex-vm"}, unregister_limit);
    VLOG_INFO(kResetLogTarget, "{}Environment reset complete", kPrefix);
  }
  VLOG_INFO(kResetLogTarget, "{}Re-spawning setup pipeline", kPrefix);
  if (pipeline) {
    // The task outlives this call, so it captures the pipeline and the app by value.
    tasks::spawn("setup-pipeline-reset", [pipeline, app](std::stop_token stop) {
      // The ended run lets go at its next look at its stop; a run still inside a long step (a start of the
      // virtual machine) finishes that step first.
      if (!pipeline->wait_until_idle(std::chrono::steady_clock::now() + kEndedRunLimit, stop)) {
        VLOG_WARN(kResetLogTarget, "{}The ended setup run is still running — no fresh run started", kPrefix);
        return;
      }
      pipeline->run(app, stop);
    });
  }
  // Null is returned without waiting for the spawned task and does not tell whether the steps
  // succeeded; that is only in the log.
  return nlohmann::ordered_json(nullptr);
}

std::vector<CommandRow> reset_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"clear_and_start_from_scratch", Form::Async, kResetLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) -> Result<nlohmann::ordered_json> {
                           // No ops are passed, so the command uses the process-wide lifecycle and
                           // the default limits.
                           return clear_and_start_from_scratch(app);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands::setup
