/*
 * Takes one snapshot of the machine and derives the set-up decisions from it. probe_machine
 * gathers the Windows features, versions, image, markers and earlier installations; the planning
 * and health functions then work on that snapshot alone, so a plan is only as fresh as its probe.
 * master_needs_install is the shared rule behind the plan, the reported health and the
 * precondition for markers.
 */
#include "installer/src/steps/machine_probe.h"

#include <charconv>

#include "installer/src/base/reg.h"
#include "installer/src/steps/enable_wsl.h"
#include "installer/src/steps/legacy.h"
#include "installer/src/setup/step_rules.h"

namespace varnex::installer {
namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

// Any value that is not blank counts, whatever version it names; a missing or blank one makes the
// probe look again.
bool legacy_cleanup_done() {
  const auto v = read_desktop_value(kLegacyCleanupDoneValue);
  return v && !blank(*v);
}

MachineProbe probe_machine() {
  MachineProbe p;
  p.wsl_feature_enabled = windows_feature_enabled(kWslFeature);
  p.vmp_feature_enabled = windows_feature_enabled(kVmpFeature);
  p.wsl2_default = probe_wsl_status();
  const InstallVersions versions = read_install_versions();
  p.installed_version = versions.installed_version;
  p.exe_present = versions.exe_present;
  p.version_status = versions.status;
  p.image = probe_image_health();
  p.markers_ok = read_markers_ok();
  // With the marker set both legacy fields keep their defaults, and the scans are skipped.
  if (legacy_cleanup_done()) return p;
  p.legacy_installs = scan_uninstall_entries();
  // The wider look for traces runs only when no Uninstall entry was found.
  p.legacy_present = !p.legacy_installs.empty() || legacy_install_present();
  return p;
}

ComponentHealth component_health_from_probe(const MachineProbe& p) {
  ComponentHealth h;
  h.wsl_enabled = p.wsl_feature_enabled;
  h.vmp_enabled = p.vmp_feature_enabled;
  h.wsl2_default = p.wsl2_default;
  // Judged against the built-in target, whereas the planning functions take theirs as a parameter.
  h.master_ok = !master_needs_install(p, kTargetVersion);
  h.image_asset_present = p.image.payload_healthy;
  h.image_health = p.image;
  h.markers_ok = p.markers_ok;
  return h;
}

// The order of the pushes is the order of the plan. Installing the program always brings
// FinishMarkers with it; a registry path that is not canonical brings that phase alone.
std::vector<Phase> plan_phases(const MachineProbe& p, std::string_view target) {
  std::vector<Phase> plan;
  const bool master = master_needs_install(p, target);
  if (p.legacy_present) plan.push_back(Phase::RemoveLegacyInstalls);
  if (!p.image.payload_healthy) plan.push_back(Phase::DownloadImage);
  if (!p.wsl_feature_enabled || !p.vmp_feature_enabled) plan.push_back(Phase::EnableWsl);
  if (!p.wsl2_default) plan.push_back(Phase::SetWsl2Default);
  if (master) plan.push_back(Phase::InstallMaster);
  if (master || !p.markers_ok || !p.image.registry_path_canonical) plan.push_back(Phase::FinishMarkers);
  return plan;
}

bool machine_healthy(const MachineProbe& p, std::string_view target) { return plan_phases(p, target).empty(); }

// A readable version decides by itself, and a newer one is never replaced: 3.1.0 stays when the
// target is 3.0.17. Without one, a malformed record or traces of an earlier version call for an
// install.
bool master_needs_install(const MachineProbe& p, std::string_view target) {
  if (!p.exe_present) return true;
  if (p.installed_version) return version_newer(target, *p.installed_version);
  if (version_status_malformed(p.version_status)) return true;
  return p.legacy_present;
}

// Compares the text exactly, so 3.0.17-rc1 is not current for 3.0.17, though version_newer ranks
// them equal.
bool master_current(const MachineProbe& p, std::string_view target) {
  return p.exe_present && p.installed_version && *p.installed_version == target &&
         p.version_status == InstallVersionStatus::SetupVersion;
}

// Leaves out the markers and the canonical path, as those are what FinishMarkers is planned for.
bool markers_precondition_met(const MachineProbe& p, std::string_view target) {
  return p.wsl_feature_enabled && p.vmp_feature_enabled && p.wsl2_default && p.image.payload_healthy &&
         !master_needs_install(p, target);
}

bool has_prior_install(const MachineProbe& p) {
  return p.exe_present || p.wsl_feature_enabled || p.vmp_feature_enabled || p.wsl2_default || p.markers_ok ||
         p.image.file_exists || p.image.registry_path.has_value() || version_status_known(p.version_status);
}

// Narrower than has_prior_install: Windows features can be on without this program, and a bare
// image file does not count either.
bool has_prior_program_install(const MachineProbe& p) {
  return p.exe_present || p.markers_ok || p.image.registry_path.has_value() || version_status_known(p.version_status);
}

// A malformed version record still means update. With no record, the program file counts only if
// no earlier version is present, since it might belong to that one.
bool master_update_mode(const MachineProbe& p) {
  if (version_status_known(p.version_status)) return true;
  return p.exe_present && !p.legacy_present;
}

std::optional<std::string> installed_version_of(const MachineProbe& p) { return p.installed_version; }

// A part that is missing, not a pure number or too large stays 0: "2.9" gives 2, 9, 0 and "1.x.3"
// gives 1, 0, 3. A fourth part is ignored.
std::array<std::uint64_t, 3> parse_version_triple(std::string_view text) {
  std::array<std::uint64_t, 3> out{0, 0, 0};
  text = text.substr(0, text.find('-'));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec == std::errc() && end == part.data() + part.size() && !part.empty()) out[i] = value;
    // Without this stop npos + 1 would wrap to 0, nothing would be cut off, and "2" would read as
    // 2, 2, 2.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Arrays compare number by number, so 3.0.17 is newer than 3.0.9, which a text comparison would
// deny.
bool version_newer(std::string_view a, std::string_view b) { return parse_version_triple(a) > parse_version_triple(b); }

bool version_status_known(InstallVersionStatus s) { return s != InstallVersionStatus::Absent; }

bool version_status_malformed(InstallVersionStatus s) {
  return s == InstallVersionStatus::MalformedSetupVersion || s == InstallVersionStatus::MalformedLegacy;
}

// A first install has a plan but nothing prior, so it is no repair unless the flag asks for one.
bool is_repair_run(bool repair_flag, bool plan_not_empty, bool prior_install) {
  return repair_flag || (plan_not_empty && prior_install);
}

void emit_diagnosis(const EventEmitter& app, const MachineProbe& p, bool plan_empty, bool repairing) {
  Progress r = new_progress();
  r.phase = "diagnose";
  r.message = plan_empty ? "Varnex Desktop is installed and healthy." : "Checking your system\u2026";
  r.stage = "diagnosing";
  r.component_health = component_health_from_probe(p);
  r.repairing = repairing;
  emit_progress(app, std::move(r));
}

bool replan_limit_reached(std::uint32_t pass) { return pass >= kReplanLimit; }

}  // namespace varnex::installer
