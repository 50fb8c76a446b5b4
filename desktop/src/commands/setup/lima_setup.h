// The WSL set-up commands: read and write the remembered "a WSL set-up has succeeded" flag, start the set-up in
// the background (its outcome arrives as `lima-setup-complete`), and the on-demand no-op of ensure_vm_running.
#pragma once

#include <functional>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kLimaSetupLogTarget = "varnex_desktop_lib::commands::setup::lima_setup";
// Settings store key: JSON true once a WSL set-up has finished successfully.
inline constexpr const char* kLimaSetupKey = "lima_setup";

// The set-up these commands start: start_vm_setup in the program; tests hand in their own.
using VmSetup = std::function<Status(const utils::AppHandle&)>;

// True only when the store holds the JSON boolean true under `lima_setup`.
Result<bool> get_lima_setup_status(const utils::AppHandle& app);
// Writes `lima_setup` = status and saves the store.
Status set_lima_setup_status(const utils::AppHandle& app, bool status);
// Starts wsl_setup_task on a task of its own and answers at once.
Status setup_lima(const utils::AppHandle& app, VmSetup setup = {});
// WSL starts on demand: nothing to do.
Status ensure_vm_running(const utils::AppHandle& app);

// Runs the set-up; on success remembers it in the store; either way emits `lima-setup-complete`.
void wsl_setup_task(utils::AppHandle app, VmSetup setup = {});

}  // namespace varnex::desktop::commands::setup
