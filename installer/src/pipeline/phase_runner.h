// One phase of a stage-1 plan at a time: the record that opens the step, the runner that calls the phase's body
// and retries transient failures (reporting retries and the final failure to the window and recording it as
// the last error), the check that the phase's component is healthy afterwards, the evidence line when it is
// not, and the text with which a run that does not converge gives up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "installer/src/steps/machine_probe.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

// The bodies of the six phases and the pause between attempts; the defaults run the real steps. Each answers
// success with whether a restart is needed, or its failure text.
struct PhaseBodies {
  std::function<Result<bool>(const EventEmitter&, const StepContext&, const MachineProbe&)> remove_legacy_installs;
  std::function<Result<bool>(const EventEmitter&, const StepContext&)> download_image;
  std::function<Result<bool>(const EventEmitter&, bool repairing)> enable_wsl;
  std::function<Result<bool>()> set_wsl2_default;
  std::function<Result<bool>(const EventEmitter&, const StepContext&, bool resume, bool update)> install_master;
  std::function<Result<bool>(const MachineProbe&)> finish_markers;
  std::function<void(std::chrono::milliseconds)> sleep;
};
PhaseBodies default_phase_bodies();

// The package's good exit means the target version is installed: recorded at once (SetupVersion and
// MasterVersion), so the next probe sees the new version instead of the one before the update.
Status record_installed_target();

void step_start(const EventEmitter& app, Phase phase, std::uint32_t step_index, std::uint32_t step_total,
                bool repairing, const MachineProbe& probe);

// Success carries whether a restart is needed; the failure is the last attempt's text, already recorded as the
// last error and sent as an error record.
Result<bool> run_phase(const EventEmitter& app, Phase phase, bool resume, const StepContext& step, bool update,
                       const MachineProbe& probe, const PhaseBodies& bodies = default_phase_bodies());

bool phase_component_healthy(Phase phase, const MachineProbe& probe);
std::string phase_evidence(Phase phase, const MachineProbe& probe);

// Remaining steps named by their set-up labels (the texts the window shows).
std::string unfinished_setup_message(std::uint32_t attempts, std::span<const Phase> remaining,
                                     std::optional<Phase> phase);

// The command `run_master_installer`: the master step once, as step 0 of 1, with this machine's answers for
// repair and update mode.
Status run_master_installer_body(const EventEmitter& app, const PhaseBodies& bodies = default_phase_bodies());

}  // namespace varnex::installer
