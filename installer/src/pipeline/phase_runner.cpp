/*
 * Runs one set-up phase through a table of replaceable functions and turns the result into
 * progress events, log lines and the stored last error. run_phase picks the function for the phase
 * and repeats it while should_retry agrees; its success value says whether the machine must
 * restart. A good return is not proof: the pipeline probes the machine again and asks
 * phase_component_healthy, with phase_evidence supplying the facts for the log when the answer is
 * no. The probe passed to run_phase is a snapshot from before the phase and does not show its
 * effect.
 */
#include "installer/src/pipeline/phase_runner.h"

#include <fmt/format.h>

#include <thread>

#include "installer/src/base/diag_log.h"
#include "installer/src/base/reg.h"
#include "installer/src/steps/enable_wsl.h"
#include "installer/src/setup/errors.h"
#include "installer/src/steps/image_download_step.h"
#include "installer/src/steps/legacy_sweep.h"
#include "installer/src/steps/markers.h"
#include "installer/src/steps/master_step.h"
#include "installer/src/steps/reboot_resume.h"
#include "installer/src/setup/step_rules.h"
#include "installer/src/steps/wsl2_default.h"

namespace varnex::installer {
namespace {

// Fits a step that has no restart to report into the table's signature: success becomes false,
// which the pipeline reads as go on.
Result<bool> no_restart(const Status& s) {
  if (!s) return err(s.error());
  return false;
}

std::string_view running_stage(bool repairing) { return repairing ? "repairing" : "installing"; }

// For the evidence lines: an absent value prints None, a size of 4096 prints Some(4096), and a
// version 3.0.17 with quoted set prints Some("3.0.17").
template <typename T>
std::string optional_text(const std::optional<T>& v, bool quoted) {
  if (!v) return "None";
  return quoted ? fmt::format("Some(\"{}\")", *v) : fmt::format("Some({})", *v);
}

}  // namespace

Status record_installed_target() {
  if (auto s = write_desktop_value(kSetupVersionValue, kTargetVersion); !s) return s;
  return write_desktop_value(kMasterVersionValue, kTargetVersion);
}

PhaseBodies default_phase_bodies() {
  PhaseBodies b;
  b.remove_legacy_installs = [](const EventEmitter& app, const StepContext& step,
                                const MachineProbe& probe) -> Result<bool> {
    (void)remove_legacy_installs(app, step, probe.legacy_installs);
    // The sweep's own result is dropped. Whether it worked is decided by the probe after the
    // phase, through legacy_present.
    return false;
  };
  b.download_image = [](const EventEmitter& app, const StepContext& step) {
    return no_restart(download_image_step(app, step));
  };
  b.enable_wsl = [](const EventEmitter& app, bool repairing) { return enable_wsl(app, repairing); };
  b.set_wsl2_default = [] { return no_restart(set_wsl2_default()); };
  b.install_master = [](const EventEmitter& app, const StepContext& step, bool resume, bool update) -> Result<bool> {
    MasterStepOps ops;
    ops.arm_master_reboot = [] { return arm_master_reboot_resume(); };
    auto outcome = install_master_step(app, MasterStepContext{step.step_index, step.step_total, step.repairing},
                                       resume, update, ops);
    if (!outcome) return outcome.failure();
    // A restart is reported before anything is recorded, so the stored version values stay as they
    // were until a later run of this step completes without one.
    if (*outcome == MasterStepOutcome::RebootRequired) return true;
    // Without this the probe would go on reading the version from before an update, plan the package again on
    // every pass and never converge.
    if (auto s = record_installed_target(); !s) return err("record installed version: " + s.error());
    return false;
  };
  b.finish_markers = [](const MachineProbe& probe) -> Result<bool> {
    // The error code goes along with the prefixed text, since run_phase classifies the whole
    // failure and not just its wording.
    if (auto s = finish_markers(probe); !s) return err(std::string(kFinalizeMarkers) + s.error(), s.error_code());
    return false;
  };
  b.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return b;
}

void step_start(const EventEmitter& app, Phase phase, std::uint32_t step_index, std::uint32_t step_total,
                bool repairing, const MachineProbe& probe) {
  Progress r = new_progress();
  r.phase = std::string(phase_id(phase));
  r.message = std::string(repairing ? repair_phase_label(phase) : phase_label(phase)) + "\u2026";
  r.stage = std::string(running_stage(repairing));
  // Zero-based: in a plan of five steps the first is sent as 0 of 5 and the last as 4 of 5.
  r.step_index = step_index;
  r.step_total = step_total;
  r.overall_percent = overall_percent(step_index, step_total, 0);
  r.component_health = component_health_from_probe(probe);
  r.repairing = repairing;
  emit_progress(app, std::move(r));
}

Result<bool> run_phase(const EventEmitter& app, Phase phase, bool resume, const StepContext& step, bool update,
                       const MachineProbe& probe, const PhaseBodies& bodies) {
  const std::string id(phase_id(phase));
  // No upper bound here: the loop ends by a success, or when should_retry refuses the class of
  // error or the attempt number. Attempts count from 1.
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<bool> outcome = false;
    switch (phase) {
      case Phase::RemoveLegacyInstalls:
        outcome = bodies.remove_legacy_installs(app, step, probe);
        break;
      case Phase::DownloadImage:
        outcome = bodies.download_image(app, step);
        break;
      case Phase::EnableWsl:
        // The simulated restart happens once: a resumed run goes on without it.
        if (resume) clear_simulated_reboot();
        outcome = bodies.enable_wsl(app, step.repairing);
        break;
      case Phase::SetWsl2Default:
        outcome = bodies.set_wsl2_default();
        break;
      case Phase::InstallMaster:
        outcome = bodies.install_master(app, step, resume, update);
        break;
      case Phase::FinishMarkers:
        outcome = bodies.finish_markers(probe);
        break;
    }
    // True, meaning a restart is needed, is a success too and is not retried.
    if (outcome) return *outcome;

    const std::string failure = outcome.error();
    const ErrorClass cls = classify_failure(outcome.failure());
    const std::string cls_name(error_class_name(cls));
    diag_log_line(fmt::format("phase '{}' attempt {} failed [{}]: {}", id, attempt, cls_name, failure));
    if (should_retry(cls, attempt)) {
      // The delay is in milliseconds; 2500 appears in the message as 2.5s. The notice goes out
      // before the sleep, otherwise the window would learn the reason only after the wait.
      const std::uint64_t delay = backoff_delay_ms(attempt, retry_jitter_source());
      Progress r = new_progress();
      r.phase = id;
      // The reason travels with the notice: the screen shows it while the phase waits to run again.
      r.message = fmt::format("{} failed: {} (retrying in {:.1f}s)\u2026", phase_label(phase),
                              loggable_message(failure), static_cast<double>(delay) / 1000.0);
      r.stage = std::string(running_stage(step.repairing));
      r.error_class = cls_name;
      r.repairing = step.repairing;
      emit_progress(app, std::move(r));
      bodies.sleep(std::chrono::milliseconds(delay));
      continue;
    }
    // Stored before the event is sent, so a window that asks for the last error on receiving the
    // event finds this one.
    record_last_error(failure, cls_name, id);
    Progress r = new_progress();
    r.phase = id;
    r.message = failure;
    r.stage = "error";
    r.error_class = cls_name;
    r.repairing = step.repairing;
    emit_progress(app, std::move(r));
    return outcome.failure();
  }
}

bool phase_component_healthy(Phase phase, const MachineProbe& p) {
  switch (phase) {
    case Phase::RemoveLegacyInstalls:
      return !p.legacy_present;
    case Phase::DownloadImage:
      return p.image.payload_healthy;
    case Phase::EnableWsl:
      // Both features are needed; one of them alone leaves the phase unhealthy.
      return p.wsl_feature_enabled && p.vmp_feature_enabled;
    case Phase::SetWsl2Default:
      return p.wsl2_default;
    case Phase::InstallMaster:
      return master_current(p, kTargetVersion);
    case Phase::FinishMarkers:
      // The last phase is judged by the whole-machine check that the pipeline also ends on, not by
      // markers_ok alone.
      return machine_healthy(p, kTargetVersion);
  }
  return false;
}

// Prints observed facts that bear on the phase's health check. For the WSL 2 default that includes
// whether the two features are on, which can explain why the default did not take.
std::string phase_evidence(Phase phase, const MachineProbe& p) {
  switch (phase) {
    case Phase::RemoveLegacyInstalls:
      return fmt::format("legacy_residue={} legacy_installs={}", p.legacy_present, p.legacy_installs.size());
    case Phase::DownloadImage:
      return fmt::format("image status={} format={} exists={} size={} path={}",
                         image_health_status_log_name(p.image.status), image_format_log_name(p.image.format),
                         p.image.file_exists, optional_text(p.image.size_bytes, false),
                         p.image.canonical_path);
    case Phase::EnableWsl:
      return fmt::format("wsl_enabled={} vmp_enabled={}", p.wsl_feature_enabled,
                         p.vmp_feature_enabled);
    case Phase::SetWsl2Default:
      return fmt::format("wsl2_default={} wsl_enabled={} vmp_enabled={}", p.wsl2_default,
                         p.wsl_feature_enabled, p.vmp_feature_enabled);
    case Phase::InstallMaster:
      return fmt::format("master_present={} master_version={} version_source={} expected={}", p.exe_present,
                         optional_text(p.installed_version, true), install_version_status_name(p.version_status),
                         kTargetVersion);
    case Phase::FinishMarkers:
      return fmt::format("markers_ok={} registry_path_canonical={} master_present={}", p.markers_ok,
                         p.image.registry_path_canonical, p.exe_present);
  }
  return {};
}

// Two remaining phases labelled A and B are listed as "A, B". Without a phase to name, the text
// gives the attempts and the steps; with one it also quotes that phase's label and adds its
// explanation.
std::string unfinished_setup_message(std::uint32_t attempts, std::span<const Phase> remaining,
                                     std::optional<Phase> phase) {
  std::string steps;
  for (const Phase p : remaining) {
    if (!steps.empty()) steps += ", ";
    steps += phase_label(p);
  }
  if (!phase) return fmt::format("Setup did not finish after {} attempts. Remaining steps: {}.", attempts, steps);
  return fmt::format("Setup could not complete \"{}\" after {} attempts. {} Remaining steps: {}.",
                     phase_label(*phase), attempts, phase_explanation(*phase), steps);
}

// Calls the function straight from the table instead of through run_phase, so there is one
// attempt, and no retry notice or last error is written here.
Status run_master_installer_body(const EventEmitter& app, const PhaseBodies& bodies) {
  const MachineProbe probe = probe_machine();
  const StepContext step{0, 1, has_prior_program_install(probe)};
  auto outcome = bodies.install_master(app, step, false, master_update_mode(probe));
  if (!outcome) return err(outcome.error());
  return {};
}

}  // namespace varnex::installer
