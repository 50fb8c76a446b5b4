// The stage-1 run as the shell's drivers and commands start it: probe, plan, run the phases, verify.
#pragma once

#include "common/result.h"
#include "installer/src/pipeline/phase_runner.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

// Runs synchronously on the caller's thread; success also when it stopped for a pending restart. The machine is
// re-probed after every phase; a run that still has a plan on its sixth pass gives up.
Status run_stage1_pipeline(const EventEmitter& app, bool resume, bool repair,
                           const PhaseBodies& bodies = default_phase_bodies());

}  // namespace varnex::installer
