// One look at the machine: the individual probes gathered into a `MachineProbe`, and what stage 1 derives from
// it — the component health the window shows, the plan of phases still needed, the yes/no facts the driver, the
// runner and the verification ask, the repair decision and the diagnosis record that opens every run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/src/base/image_health.h"
#include "installer/src/base/preflight.h"
#include "installer/src/base/probes.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

struct MachineProbe {
  ImageHealth image;
  std::vector<LegacyUninstallEntry> legacy_installs;
  std::optional<std::string> installed_version;
  bool exe_present = false;
  InstallVersionStatus version_status = InstallVersionStatus::Absent;
  bool wsl_feature_enabled = false;
  bool vmp_feature_enabled = false;
  bool wsl2_default = false;
  bool markers_ok = false;
  bool legacy_present = false;
  bool operator==(const MachineProbe&) const = default;
};

// Features, WSL default, installed versions, image health, markers, then the legacy scan (none at all once
// LegacyCleanupDone holds text). Never fails: what cannot be read counts as missing.
MachineProbe probe_machine();
// LegacyCleanupDone exists and is not blank.
bool legacy_cleanup_done();

ComponentHealth component_health_from_probe(const MachineProbe& p);

// Phases still needed, in phase order, each once.
std::vector<Phase> plan_phases(const MachineProbe& p, std::string_view target);
bool machine_healthy(const MachineProbe& p, std::string_view target);

bool master_needs_install(const MachineProbe& p, std::string_view target);
// Stricter than !master_needs_install: the program is there at exactly the target, recorded in SetupVersion.
bool master_current(const MachineProbe& p, std::string_view target);
bool markers_precondition_met(const MachineProbe& p, std::string_view target);
bool has_prior_install(const MachineProbe& p);
// What only a finished installation of the program leaves: the program, its version record, the markers or the
// recorded image path. A run resumed after a restart judges by these alone, since the features, WSL 2 as the
// default and the image may be the interrupted run's own work.
bool has_prior_program_install(const MachineProbe& p);
bool master_update_mode(const MachineProbe& p);
std::optional<std::string> installed_version_of(const MachineProbe& p);

// The text before the first "-", split at ".", the first three parts as numbers (missing or not a number: 0).
std::array<std::uint64_t, 3> parse_version_triple(std::string_view text);
bool version_newer(std::string_view a, std::string_view b);
bool version_status_known(InstallVersionStatus s);
bool version_status_malformed(InstallVersionStatus s);

bool is_repair_run(bool repair_flag, bool plan_not_empty, bool prior_install);

// Phase "diagnose", stage "diagnosing", the probe's component health.
void emit_diagnosis(const EventEmitter& app, const MachineProbe& p, bool plan_empty, bool repairing);

// The pass from which a run that still has a plan gives up.
inline constexpr std::uint32_t kReplanLimit = 6;
bool replan_limit_reached(std::uint32_t pass);

}  // namespace varnex::installer
