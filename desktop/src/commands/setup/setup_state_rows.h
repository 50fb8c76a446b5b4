// The command-table rows of the setup health and status commands and the setup identifiers.
#pragma once

#include <vector>

#include "desktop/src/commands/command_row.h"
#include "desktop/src/platform/distro_state.h"

namespace varnex::desktop::commands::setup {

// get_setup_status, set_setup_status, get_last_setup_pipeline_error, validate_setup_health,
// get_setup_instance_id, get_connection_id. The health check counts a stuck uninstall on the process-wide
// timer unless `uninstalling` is given (tests with their own clock).
std::vector<CommandRow> setup_state_rows(platform::UninstallingTimer* uninstalling = nullptr);

}  // namespace varnex::desktop::commands::setup
