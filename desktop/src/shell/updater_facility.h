// The framework's updater facility as the update service drives it: the service's updater client, built anew
// for each install from the framework's updater.
#pragma once

#include "common/result.h"
#include "desktop/src/services/auto_updater/update_check.h"
#include "framework/plugins/updater.h"

#include <functional>

namespace varnex::desktop::shell {

// The facility the update service finds in the application's state; `build` gives a framework updater from
// the application's settings as they are when an install starts.
services::auto_updater::UpdaterFacility framework_updater_facility(
    std::function<Result<framework::Updater>()> build);

}  // namespace varnex::desktop::shell
