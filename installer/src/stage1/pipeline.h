// The stage-1 run as the shell's drivers and commands start it: probe, plan, run the phases, verify.
#pragma once

#include "common/result.h"
#include "installer/src/stage1/progress.h"

namespace varnex::installer {

// Runs synchronously on the caller's thread; success also when it stopped for a pending restart.
Status run_stage1_pipeline(const EventEmitter& app, bool resume, bool repair);

}  // namespace varnex::installer
