/*
 * Runs stage 1 or the uninstall on a detached thread and decides what happens to the window
 * afterwards. A start first claims the intent's started flag and then the machine; the driver body
 * runs the pipeline, releases the machine, reports the result, shuts telemetry down and may ask
 * the app to exit. The started flag stays set after a run, so another start needs it cleared
 * first, as uninstall_retry does. Threads keep app and intent alive through their shared pointers.
 */
#include "installer/src/commands/drivers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "installer/src/base/telemetry.h"
#include "installer/src/pipeline/uninstall.h"
#include "installer/src/setup/errors.h"
#include "installer/src/setup/phases.h"
#include "installer/src/pipeline/pipeline.h"

namespace varnex::installer {
namespace {

void out_line(const std::string& line) {
  // Flushed line by line, because the process may end soon after through exit or abort.
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}
void err_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void sleep_auto_exit_delay() { std::this_thread::sleep_for(std::chrono::milliseconds(ui_auto_exit_ms())); }

// Driver threads are let go, never joined; one that cannot be created leaves the process no way on.
template <typename Fn>
void start_thread(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::exception& e) {
    err_line(fmt::format("failed to spawn driver thread: {}", e.what()));
    std::abort();
  }
}

// One start per process for both drivers, and one run at a time on the machine.
bool claim_start(Stage1Intent& intent, const char* what) {
  bool expected = false;
  // The atomic exchange lets just one of two simultaneous callers go on.
  if (!intent.started.compare_exchange_strong(expected, true)) return false;
  if (!intent.try_begin_run()) {
    // Given back so that a later call can start the driver once the machine is free; otherwise one
    // refusal would block every later start.
    intent.started.store(false);
    err_line(fmt::format("[{}] not started: {}", what, kRunInProgress));
    return false;
  }
  return true;
}

}  // namespace

Status run_stage1_fresh(const EventEmitter& app, bool repair) { return run_stage1_pipeline(app, false, repair); }

Status run_stage1_resumed(const EventEmitter& app, bool repair) {
  clear_simulated_reboot();
  return run_stage1_pipeline(app, true, repair);
}

Progress final_error_report(const Error& failure, bool repairing) {
  Progress p = new_progress();
  p.phase = "error";
  p.message = "Setup failed: " + failure.message;
  p.stage = "error";
  p.error_class = std::string(error_class_name(classify_failure(failure)));
  p.repairing = repairing;
  return p;
}

void stage1_windowed_driver(std::shared_ptr<const InstallerApp> app, std::shared_ptr<Stage1Intent> intent, bool resume,
                            bool repair, bool close_when_done) {
  const Status result = resume ? run_stage1_resumed(app->emit, repair) : run_stage1_fresh(app->emit, repair);
  // Released before the telemetry shutdown and the exit delay, so a new run is not refused while
  // this thread winds down.
  intent->end_run();
  const bool failed = !result;
  if (!failed) {
    out_line("[stage1] windowed driver finished");
  } else {
    // The window gets a report from here only if the pipeline emitted no error itself, so one
    // failure is not shown twice. A FullPackageRequired failure is just logged.
    err_line("[stage1] windowed driver failed: " + result.error());
    // Sent straight to the window, not through emit_progress: the pipeline's own reports keep their flags.
    if (failure_kind(result.failure()) != FailureKind::FullPackageRequired && !error_emitted())
      app->emit(kProgressEvent, to_json(final_error_report(result.failure(), repair)));
  }
  (void)shutdown_telemetry();
  // The forced exit is tested first and so overrides the wizard and failure cases: a failed wizard
  // run exits with 1. Without it, only a successful run outside the wizard closes the window.
  if (auto_exit_forced()) {
    sleep_auto_exit_delay();
    out_line(fmt::format("[stage1] forced auto-exit (VARNEX_UI_AUTO_EXIT_MS, error={})", failed));
    app->exit(failed ? 1 : 0);
  } else if (close_when_done && failed) {
    out_line("[stage1] terminal ERROR \u2014 leaving window open for user (no auto-exit)");
  } else if (close_when_done) {
    sleep_auto_exit_delay();
    out_line("[stage1] auto-exit (terminal success)");
    app->exit(0);
  } else {
    out_line("[stage1] wizard mode \u2014 leaving window open for user (no auto-exit)");
  }
}

void uninstall_driver_thread(std::shared_ptr<const InstallerApp> app, std::shared_ptr<Stage1Intent> intent,
                             bool delete_app_data) {
  const Status result = uninstall_driver(app->emit, delete_app_data, uninstall_settings(app->args));
  // uninstall_retry does nothing while running is set, so this has to happen before the user can
  // try again.
  intent->end_run();
  if (result) out_line("[uninstall] driver finished");
  else err_line("[uninstall] driver failed: " + result.error());
  (void)shutdown_telemetry();
  // Without the forced exit the window stays open, whether the removal succeeded or failed.
  if (auto_exit_forced()) {
    sleep_auto_exit_delay();
    app->exit(result ? 0 : 1);
  }
}

// Both conditions are needed: once end_run clears running, a changing flag left over from the last
// phase no longer blocks closing.
bool close_allowed(const Stage1Intent& intent) { return !(intent.running.load() && system_changing()); }

void start_stage1_once(const std::shared_ptr<const InstallerApp>& app, const std::shared_ptr<Stage1Intent>& intent) {
  // After a successful claim the driver body is responsible for end_run, so nothing between here
  // and the thread may return early.
  if (!claim_start(*intent, "stage1")) return;
  // A wizard run keeps its window open at the end, so close_when_done is the opposite of wizard.
  const bool resume = intent->resume, repair = intent->repair, close_when_done = !intent->wizard;
  start_thread([app, intent, resume, repair, close_when_done] {
    stage1_windowed_driver(app, intent, resume, repair, close_when_done);
  });
}

void start_uninstall_once(const std::shared_ptr<const InstallerApp>& app, const std::shared_ptr<Stage1Intent>& intent,
                          bool delete_app_data) {
  if (!claim_start(*intent, "uninstall")) return;
  start_thread([app, intent, delete_app_data] { uninstall_driver_thread(app, intent, delete_app_data); });
}

}  // namespace varnex::installer
