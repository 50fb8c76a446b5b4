/*
 * Brings the machine to the target state in a loop: probe, plan the missing phases, run them in
 * order with a new probe after each, and plan again until the plan is empty or the pass limit is
 * reached. `state` holds the latest probe and the decisions read it, so it has to be refreshed
 * after anything that changes the machine. A run ends healthy with a finish event, early but
 * successful when a restart is due, or with an error.
 */
#include "installer/src/pipeline/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/winapi/elevation.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/preflight.h"
#include "installer/src/steps/machine_probe.h"
#include "installer/src/steps/markers.h"
#include "installer/src/setup/step_rules.h"

namespace varnex::installer {
namespace {

bool holds(const std::vector<Phase>& plan, Phase phase) {
  return std::find(plan.begin(), plan.end(), phase) != plan.end();
}

void emit_finish(const EventEmitter& app, const MachineProbe& state, bool repairing, std::string message) {
  Progress r = new_progress();
  r.phase = "finish";
  r.message = std::move(message);
  r.stage = "done";
  r.percent = 100;
  r.overall_percent = 100;
  r.done = true;
  r.component_health = component_health_from_probe(state);
  r.repairing = repairing;
  emit_progress(app, std::move(r));
}

Status fail_verification(std::string text) {
  record_last_error(text, "fatal", "verify");
  return err(std::move(text));
}

}  // namespace

Status run_stage1_pipeline(const EventEmitter& app, bool resume, bool repair, const PhaseBodies& bodies) {
  diag_log_line(fmt::format("reconcile start (resume={}, repair={}) corr={}", resume, repair,
                            correlation_id()));
  reset_error_emitted();
  MachineProbe state = probe_machine();
  std::vector<Phase> plan = plan_phases(state, kTargetVersion);
  // A resumed run takes the plan as the probe gives it; adding the simulated phases again could
  // ask for the same restart once more.
  if (!resume) {
    if (simulate_reboot_requested() && !holds(plan, Phase::EnableWsl)) plan.insert(plan.begin(), Phase::EnableWsl);
    if (simulate_master_reboot_requested()) {
      plan = without_master_phases(plan);
      plan.insert(plan.begin(), Phase::InstallMaster);
    }
  }
  // A set-up is a repair only where a finished installation of the program left its trace. WSL switched on, WSL 2
  // as the default or a downloaded image may be another program's doing or an interrupted run's work: a first
  // installation on such a machine is still an installation.
  const bool prior = has_prior_program_install(state);
  // Worked out once, with simulated phases counted in the plan, and kept for the whole run, so the
  // wording does not switch from installing to repairing once the program appears.
  const bool repairing = is_repair_run(repair, !plan.empty(), prior);
  const bool update = master_update_mode(state);
  emit_diagnosis(app, state, plan.empty(), repairing);

  // Nothing is left to do but clear the leftovers of an earlier run. This comes before the
  // preflight check, so a machine with an empty plan is not stopped by it.
  if (plan.empty()) {
    if (auto s = clear_continuation_state(); !s) return err("clear stale continuation state: " + s.error());
    state = probe_machine();
    if (!machine_healthy(state, kTargetVersion)) return err("final verification failed after continuation cleanup");
    clear_last_error();
    emit_finish(app, state, repairing,
                repairing ? "Repair complete. Varnex Desktop is healthy." : "Varnex Desktop is installed and healthy.");
    return {};
  }

  if (auto block = preflight_check(preflight_facts(winapi::is_elevated()))) {
    Progress r = new_progress();
    r.phase = "preflight";
    r.stage = "blocked";
    r.message = block->message;
    r.error_class = "user_fixable";
    r.repairing = repairing;
    emit_progress(app, std::move(r));
    record_last_error(block->message, "user_fixable", "preflight");
    return err(block->message);
  }

  std::optional<Phase> last_failed;
  for (std::uint32_t pass = 1;; ++pass) {
    // The first pass keeps the plan made above, with any simulated phase; later passes plan from
    // the probe, so a simulated phase is not put in again.
    if (pass > 1) plan = plan_phases(state, kTargetVersion);
    if (plan.empty()) break;
    // Asked after the empty check, so a plan that has become empty ends the loop even on a pass
    // where the limit is reached.
    if (replan_limit_reached(pass)) {
      const std::string text = unfinished_setup_message(pass, plan, last_failed);
      const std::string name = last_failed ? std::string(phase_id(*last_failed)) : std::string("reconcile");
      record_last_error(text, "fatal", name);
      Progress r = new_progress();
      r.phase = name;
      r.message = text;
      r.stage = "error";
      r.error_class = "fatal";
      r.component_health = component_health_from_probe(state);
      r.repairing = repairing;
      emit_progress(app, std::move(r));
      return err(text);
    }
    const auto total = static_cast<std::uint32_t>(plan.size());
    for (std::uint32_t i = 0; i < total; ++i) {
      const Phase phase = plan[i];
      // `state` may have changed since the plan was made. Leaving the loop here is not a failure;
      // the next pass plans from a new probe.
      if (phase == Phase::FinishMarkers && !markers_precondition_met(state, kTargetVersion)) {
        diag_log_line("skipping finish_markers: plan is stale (non-marker components unhealthy); re-planning");
        break;
      }
      step_start(app, phase, i, total, repairing, state);
      auto outcome = run_phase(app, phase, resume, StepContext{i, total, repairing}, update, state, bodies);
      if (!outcome) return outcome.failure();
      // Restart needed: the run stops as a success, with no finish event, and the continuation
      // state is not cleared.
      if (*outcome) return {};
      state = probe_machine();
      if (!phase_component_healthy(phase, state)) {
        const std::string text =
            fmt::format("verification failed after '{}': component still not satisfied ({})", phase_id(phase),
                        phase_evidence(phase, state));
        diag_log_line(text);
        record_last_error(text, "fatal", phase_id(phase));
        // A failed check does not end the run: the next pass plans again, and the phase is kept
        // for the message should the limit be reached.
        last_failed = phase;
        break;
      }
      if (phase == Phase::RemoveLegacyInstalls) {
        diag_log_line("legacy sweep completed; re-planning against post-sweep state");
        break;
      }
    }
    state = probe_machine();
  }

  state = probe_machine();
  if (!machine_healthy(state, kTargetVersion))
    return fail_verification("final verification failed: observed setup state is not healthy");
  // Cleared only after the machine is seen healthy, so a failure before this point leaves it in
  // place. The clearing itself changes the machine, hence the second probe and check.
  if (auto s = clear_continuation_state(); !s) return err(std::string(kClearContinuationState) + s.error());
  state = probe_machine();
  if (!machine_healthy(state, kTargetVersion)) return fail_verification("final verification failed after continuation cleanup");
  // Removes what failed checks in earlier passes stored, since the machine has now been found
  // healthy.
  clear_last_error();
  emit_finish(app, state, repairing, repairing ? "Repair complete. Varnex Desktop is healthy." : "Setup complete.");
  diag_log_line("reconcile finished OK");
  return {};
}

}  // namespace varnex::installer
