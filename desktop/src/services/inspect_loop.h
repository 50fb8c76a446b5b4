// The container inspect loop: follows the runtime's containers while they are (re)created and logs what the
// engine says about them.
#pragma once

#include "desktop/src/app_handle.h"

namespace varnex::desktop::services {

// Starts the inspect loop on its own task unless it already runs; returns at once.
void spawn_inspect_loop(const AppHandle& app);

}  // namespace varnex::desktop::services
