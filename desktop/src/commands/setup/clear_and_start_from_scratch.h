// The reset from scratch: the runtime environment file, the settings store and the distribution `varnex-vm` are
// thrown away, and a fresh setup pipeline run sets everything up again. Every step is best-effort and bounded: a
// failure (a hung wsl.exe killed at its limit included) is logged and the next step runs; the caller always gets
// null, and the set-up guard the steps hold is released on every path.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/commands/command_row.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "desktop/src/utils/app_handle.h"
#include "common/process/cli.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kResetLogTarget = "varnex_desktop_lib::commands::setup::clear_and_start_from_scratch";
// How long the new run waits for the run that the reset ended to let go of the pipeline.
inline constexpr std::chrono::minutes kEndedRunLimit{10};

// How long the reset lets `wsl --terminate` and `wsl --unregister` run: it holds the lifecycle's set-up guard
// meanwhile, so a hung one must not keep everything else from ever starting again.
inline constexpr std::chrono::seconds kResetTerminateLimit{30};
inline constexpr std::chrono::seconds kResetUnregisterLimit{120};

// Runs the program (PATH = augmented_path()) within `limit` (killed past it), logs its outcome; never fails.
void run_reset_command(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                       const process::RunLimit& limit = {});

// "/usr/local/bin:/usr/local/sbin:/opt/homebrew/bin:/opt/homebrew/sbin" + ":" + the inherited PATH, or +
// ":/usr/bin:/bin:/usr/sbin:/sbin" when PATH is unset or not UTF-8.
std::string augmented_path();

struct ResetOps {
  services::VmLifecycle* lifecycle = nullptr;  // null: the process-wide one
  std::chrono::milliseconds terminate_limit = kResetTerminateLimit;
  std::chrono::milliseconds unregister_limit = kResetUnregisterLimit;
};

// The reset's steps, then a detached task that starts a fresh pipeline run once the run the reset ended (if any)
// has let go. Answers null.
nlohmann::ordered_json clear_and_start_from_scratch(const utils::AppHandle& app, const ResetOps& ops = {});

// The row of clear_and_start_from_scratch.
std::vector<CommandRow> reset_rows();

}  // namespace varnex::desktop::commands::setup
