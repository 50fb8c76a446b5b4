// The removal run of the desktop program, as the uninstall driver thread starts it.
#pragma once

#include "common/result.h"
#include "installer/src/stage1/progress.h"

namespace varnex::installer {

// Runs synchronously on the caller's thread and reports through "stage1://progress".
Status uninstall_driver(const EventEmitter& app, bool delete_app_data);

}  // namespace varnex::installer
