// The two start-up switches "--launch-stage1" and "--launch-stage1-repair", which only start the installer's
// stage 1 and report the outcome in a result file.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/services/auto_updater/elevated_start.h"

namespace varnex::desktop::shell {

// The start-up switches. The repair switch is looked for first over every argument (the program path
// included); an argument matches only when it equals a switch byte for byte.
enum class Stage1Switch { None, Launch, Repair };
Stage1Switch find_stage1_switch(const std::vector<std::string>& args);

// Runs the switch: launches, prints "LAUNCH_STAGE1_RESULT: {json}" or "LAUNCH_STAGE1_REPAIR_RESULT: {json}"
// as the one line of standard output and writes the JSON to launch-stage1-result.json or
// launch-stage1-repair-result.json in the install folder (errors ignored). Sets up no window, logging or
// error reporting.
void run_stage1_switch(Stage1Switch which);

}  // namespace varnex::desktop::shell
