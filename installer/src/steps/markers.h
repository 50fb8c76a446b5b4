// The state that ties runs together: the completion markers `finish_markers` writes (that preparation finished,
// where the installer lives, which version is installed, where the image lies) and the clearing of the
// continuation state a restart left behind.
#pragma once

#include <string>

#include "common/result.h"
#include "installer/src/steps/machine_probe.h"

namespace varnex::installer {

// The version the probe found, or the target version when it found none.
std::string marker_version(const MachineProbe& probe);

// Refuses while another component is unhealthy; otherwise Stage1Done deleted first, then BootstrapperPath,
// SetupVersion, MasterVersion, WslImagePath, and Stage1Done = "1" last, so the markers claim completion only
// once all of them are whole. Stops at the first failure with the registry's text.
Status finish_markers(const MachineProbe& probe);

// Stage1Reboot, the RunOnce value "!VarnexResumeSetup", then stage1-resume.json; anything already gone is no
// error. Stops at the first failure, leaving the later items.
Status clear_continuation_state();

}  // namespace varnex::installer
