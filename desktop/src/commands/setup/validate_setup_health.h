// The setup health check: in what state the local runtime is and what has to happen next, as nine flags. The
// web interface asks for it to choose between its set-up pages and its ready pages; the setup pipeline runs
// the same check as its first step. Every call probes `wsl.exe` again; nothing is cached.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kValidateSetupHealthLogTarget =
    "varnex_desktop_lib::commands::setup::validate_setup_health";

// Exactly one of setup_complete, needs_vm_setup and needs_gateway is true; vm_exists implies
// vm_runtime_installed; vm_running is always true.
struct SetupHealth {
  bool vm_runtime_installed = false;  // WSL installed and WSL 2 the default
  bool vm_exists = false;             // varnex-vm registered and not stuck uninstalling
  bool vm_running = true;
  bool env_file_valid = false;        // .env holds every required key
  bool setup_complete = false;
  bool needs_vm_setup = false;
  bool needs_gateway = false;
  bool has_stored_image = false;      // a workspace image has been chosen
  bool reprovision_active = false;    // the pipeline is setting the virtual machine up again

  bool operator==(const SetupHealth&) const = default;
};

// The web interface's form: the nine fields by name, in declaration order.
void to_json(nlohmann::ordered_json& j, const SetupHealth& health);
// "SetupHealth { vm_runtime_installed: true, … }", as the log shows it.
std::string debug_string(const SetupHealth& health);

// `wsl.exe --list --quiet` runs and exits with 0.
bool check_wsl_installed();
// `wsl.exe --set-default-version 2` succeeds (this makes WSL 2 the default), else `wsl.exe --list --verbose`
// lists a distribution of version 2.
bool check_wsl2_default();

// The check, with the stuck-uninstalling count kept in `uninstalling` (the program uses its run state's one).
// Fails only when .env exists but cannot be read.
Result<SetupHealth> validate_setup_health(const utils::AppHandle& app, platform::UninstallingTimer& uninstalling);
Result<SetupHealth> validate_setup_health(const utils::AppHandle& app);

// The pipeline's `health_check` step: the same check, entered with the command's own call record and
// invocation event.
Result<SetupHealth> health_check(const utils::AppHandle& app);

}  // namespace varnex::desktop::commands::setup
