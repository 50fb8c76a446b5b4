/*
 * Runs the whole removal of earlier versions in a fixed order and reports progress as it goes:
 * their own uninstallers, the old distribution, program and data folders, shortcuts, then registry
 * entries. A step that fails adds a note and the sweep carries on. Each scan runs just before its
 * removal, so it sees only what the earlier steps left. At the end the notes are logged and the
 * machine is searched again, and the completion marker is written only if both agree that nothing
 * is left.
 */
#include "installer/src/steps/legacy_sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/winapi/paths.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/probes.h"
#include "installer/src/base/reg.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/step_rules.h"

namespace varnex::installer {

void emit_sweep_progress(const EventEmitter& app, const StepContext& step, std::string_view stage,
                         std::uint32_t percent, std::string message) {
  Progress p = step_record(step, std::string(kSweepPhase), std::move(message), percent);
  p.stage = std::string(stage);
  emit_progress(app, std::move(p));
}

// Scans afresh instead of using the entries given to the sweep, so it can judge the result
// afterwards. The folder and distribution checks run only if no uninstall entry is found.
bool legacy_traces_remain() { return !scan_uninstall_entries().empty() || legacy_install_present(); }

LegacySweepReport remove_legacy_installs(const EventEmitter& app, const StepContext& step,
                                         std::span<const LegacyUninstallEntry> entries,
                                         const LegacyRemovalLimits& limits) {
  const std::string_view stage = step.repairing ? "repairing" : "installing";
  auto progress = [&](std::uint32_t percent, std::string message) {
    emit_sweep_progress(app, step, stage, percent, std::move(message));
  };
  LegacySweepReport report;
  auto& notes = report.notes;
  auto note = [&notes](std::string text, bool failed = false) { notes.push_back({std::move(text), failed}); };

  progress(0, "Checking for a previous Varnex Desktop version\u2026");

  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const LegacyUninstallEntry& e = entries[i];
    // Uninstallers share the range from 0 up to, but not including, 40: three entries report 0, 13
    // and 26. The next fixed step is 45, so the percentage never goes backwards.
    progress(static_cast<std::uint32_t>(i * 40 / std::max<std::size_t>(n, 1)),
             fmt::format("Uninstalling {} {}\u2026", e.display_name, e.display_version.value_or("")));
    // The uninstall string is used as a plain file path, so one that names no existing file falls
    // to the explicit sweep, as does an entry without an install location.
    if (e.uninstall_string && e.install_location && windows_file_exists(*e.uninstall_string)) {
      auto code = run_legacy_uninstaller(*e.uninstall_string, *e.install_location, limits);
      if (code) {
        // A non-zero exit code is recorded but not marked as failed, because the steps below
        // remove the remains themselves and the final search decides. Only a failure to start or
        // wait, or a timeout, counts as one.
        note(fmt::format("legacy uninstaller '{}' exit {}", *e.uninstall_string, *code));
      } else {
        note(code.error(), true);
      }
    } else {
      note(fmt::format("no runnable uninstaller for '{}' \u2014 relying on explicit sweep", e.display_name));
    }
  }

  progress(45, "Removing the previous Varnex VM\u2026");
  // Comes before the data folders are removed, because the old distribution can keep its disk in
  // one of them and should be stopped and unregistered first.
  const auto registrations = find_legacy_distro_registrations();
  if (registrations.empty()) {
    note("no legacy-owned varnex-vm distro found");
  } else {
    for (auto& r : remove_legacy_distro_registrations(registrations, limits.distro_removal)) notes.push_back(std::move(r));
  }

  progress(60, "Removing previous program files\u2026");
  // The range is evaluated once, so the list stays fixed while its folders are being deleted.
  for (const auto& folder : legacy_program_dirs()) notes.push_back(remove_legacy_dir(folder));

  progress(75, "Removing previous application data\u2026");
  for (const auto& folder : legacy_appdata_dirs()) notes.push_back(remove_legacy_dir(folder));

  progress(85, "Cleaning up shortcuts\u2026");
  for (const auto& folder : shortcut_dirs()) {
    if (auto s = remove_legacy_shortcut(folder)) notes.push_back(std::move(*s));
  }

  progress(92, "Removing previous registry entries\u2026");
  for (const auto& e : entries) {
    const std::string key = uninstall_key_path(e.key_name);
    // Deleted in the registry view the entry was found in. This happens even after its uninstaller
    // failed; that failure is already in the notes and still holds back the marker.
    if (auto deleted = delete_reg_key_tree(RegHive::LocalMachine, key, e.view_32bit); !deleted) {
      note(fmt::format("could not remove ARP key {}: {}", key, deleted.error()), true);
    } else {
      note("removed ARP key " + key);
    }
  }
  for (const auto& key : legacy_registry_keys()) {
    // Tries both the 64-bit and the 32-bit view, since the same path can lead to different keys
    // there. Only failures are noted.
    for (const bool view_32bit : {false, true}) {
      if (auto deleted = delete_reg_key_tree(key.hive, key.path, view_32bit); !deleted) {
        note(fmt::format("could not remove {}: {}", key.path, deleted.error()), true);
      }
    }
  }

  for (const auto& line : notes) diag_log_line("[legacy-cleanup] " + line.text);

  // The marker stops every later probe from looking: recorded only when the sweep is known to be complete, so
  // that leftovers keep the phase planned and the user is told that the earlier version could not be removed.
  const auto failures = static_cast<std::size_t>(
      std::count_if(notes.begin(), notes.end(), [](const CleanupNote& n) { return n.failed; }));
  // Needed besides the failure count because a step can leave something without failing: a data
  // folder behind a link is noted as left, not as failed, yet still counts as a trace.
  const bool traces = legacy_traces_remain();
  if (failures == 0 && !traces) {
    // A failed write is only logged. It does not join the notes, and marker_written stays false.
    if (auto written = write_desktop_value(kLegacyCleanupDoneValue, kTargetVersion); !written) {
      diag_log_line("[legacy-cleanup] could not record cleanup marker: " + written.error());
    } else {
      report.marker_written = true;
    }
  } else {
    // Joins whichever reasons apply, for example "2 removal(s) failed; legacy traces remain".
    std::string why;
    if (failures > 0) why = fmt::format("{} removal(s) failed", failures);
    if (traces) why += std::string(why.empty() ? "" : "; ") + "legacy traces remain";
    diag_log_line("[legacy-cleanup] cleanup marker not recorded: " + why);
  }

  progress(100, "Previous version removed.");
  return report;
}

}  // namespace varnex::installer
