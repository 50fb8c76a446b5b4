// The command that starts the local compute VM and answers when the set-up has ended, with its error text
// unchanged on failure.
#pragma once

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/commands/setup/lima_setup.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kStartLocalComputeVmLogTarget =
    "varnex_desktop_lib::commands::local_compute::start_local_compute_vm";

Status start_local_compute_vm(const utils::AppHandle& app, VmSetup setup = {});

}  // namespace varnex::desktop::commands::setup
