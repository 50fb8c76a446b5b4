// The program's shutdown order: closing the window, the exit request, and the two commands that stop the
// local runtime before the program restarts.
#pragma once

// Free of window-framework headers (the command table includes this): start-up adapts the framework's window and
// run events to these calls.

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/app_state.h"
#include "desktop/src/services/vm_lifecycle.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace varnex::desktop::commands {

inline constexpr const char* kLifecycleLogTarget = "varnex_desktop_lib";
inline constexpr const char* kLifecycleCommandsLogTarget = "varnex_desktop_lib::commands::app_lifecycle";

// How long the exit request waits for the power actor.
inline constexpr std::chrono::seconds kPowerDrainLimit{2};

// The window framework's requests that end the program; start-up registers them as state.
struct AppControl {
  std::function<void(int)> exit;  // ends the event loop and the process with the code
  std::function<void()> restart;  // ends the program and starts it again
};

// Drains the power actor within a limit (`shutdown_and_join`). The set-up step that starts the actor
// registers it as state; while none is registered the exit request drains nothing.
struct PowerActorDrain {
  std::function<void(std::chrono::milliseconds)> shutdown_and_join;
};

// The steps of the clean-ups. program() gives the program's own; tests replace them.
struct LifecycleSteps {
  std::function<services::VmBeginResult(services::VmPhase)> try_begin_operation;
  std::function<Status()> cleanup_local_compute;
  std::function<void()> request_health_monitor_stop;
  std::function<void()> shutdown_otlp_logs;
  std::function<void()> shutdown_otlp_metrics;
  std::function<void()> shutdown_otlp_traces;

  // The program's steps on the run state of `app`.
  static LifecycleSteps program(const utils::AppHandle& app);
};

// A close request of a window, as the window framework reports it.
struct CloseRequest {
  std::optional<std::string> webview_label;  // the label of the window's web view; none when it holds none
  bool keep_open = false;                     // set by on_window_event: the framework keeps the window open
};

// User-interface thread; returns at once. Keeps the window open; the first request (AppState::begin_close)
// starts `close_cleanup` on a thread of its own, later ones are only logged.
void on_window_event(const utils::AppHandle& app, CloseRequest& request);
void on_window_event(const utils::AppHandle& app, CloseRequest& request, const LifecycleSteps& steps);

// The body of the clean-up thread: lifecycle guard, runtime stop, telemetry flush, "cleanup-finished", then
// the framework's exit with code 0.
void close_cleanup(utils::AppHandle app, std::chrono::steady_clock::time_point close_start, const LifecycleSteps& steps);

// User-interface thread: the exit request drains a registered power actor (at most kPowerDrainLimit). The exit
// is never prevented.
void on_run_event(const utils::AppHandle& app);

// Command bodies. `pre_relaunch_cleanup` answers null even when the runtime clean-up failed; its only error is
// "Cleanup task panicked: {}". `relaunch_app` runs it, then asks the framework to restart and returns; the
// command's row never answers.
Status pre_relaunch_cleanup(const utils::AppHandle& app);
Status pre_relaunch_cleanup(const LifecycleSteps& steps);
void relaunch_app(const utils::AppHandle& app);
void relaunch_app(const utils::AppHandle& app, const LifecycleSteps& steps);

}  // namespace varnex::desktop::commands
