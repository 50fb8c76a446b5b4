// The first phase of a set-up plan, `remove_legacy_installs`: earlier versions' uninstallers run, then the
// explicit removal of their distribution registrations, program and data folders, shortcuts and registry keys,
// each outcome a note, all notes logged at the end. Best effort from start to end: the phase always succeeds and
// the re-plan that follows sees whatever stayed. The marker LegacyCleanupDone, which stops the probe from
// looking again, is written only when nothing failed and a fresh look finds no trace left.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installer/src/base/preflight.h"
#include "installer/src/steps/legacy.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

inline constexpr std::string_view kSweepPhase = "remove_legacy_installs";

// One "stage1://progress" record of the sweep: its phase, the message and step percent, the step's position and
// overall percent, the stage text and the repairing flag.
void emit_sweep_progress(const EventEmitter& app, const StepContext& step, std::string_view stage,
                         std::uint32_t percent, std::string message);

// Legacy Uninstall entries or any other trace of an earlier installation (legacy_install_present).
bool legacy_traces_remain();

struct LegacySweepReport {
  std::vector<CleanupNote> notes;  // in the order they happened, as logged
  bool marker_written = false;
};

// The sweep over the legacy Uninstall entries of the machine probe. Always succeeds.
LegacySweepReport remove_legacy_installs(const EventEmitter& app, const StepContext& step,
                                         std::span<const LegacyUninstallEntry> entries,
                                         const LegacyRemovalLimits& limits = {});

}  // namespace varnex::installer
