// The two drivers the window starts: stage 1 and the uninstall, each on a thread of its own, started at most
// once per process through the shared `Stage1Intent`, and the process's end when a driver's run is over.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "installer/src/commands/intent.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

// The refusal of a run asked for while another one drives the machine.
inline constexpr std::string_view kRunInProgress = "another setup or uninstall run is already in progress";

// Start a driver thread unless a driver was started in this process already or another run holds the machine.
void start_stage1_once(const std::shared_ptr<const InstallerApp>& app, const std::shared_ptr<Stage1Intent>& intent);
void start_uninstall_once(const std::shared_ptr<const InstallerApp>& app, const std::shared_ptr<Stage1Intent>& intent,
                          bool delete_app_data);

Status run_stage1_fresh(const EventEmitter& app, bool repair);
// Clears the simulated reboot for the rest of the process first.
Status run_stage1_resumed(const EventEmitter& app, bool repair);

// The record the stage-1 driver sends when the pipeline failed without reporting it: phase and stage "error",
// "Setup failed: " + the failure, its class; no correlation id.
Progress final_error_report(const Error& failure, bool repairing);

// The close guard: a close request of the window is dropped while a run is active and its last record belongs
// to a phase that changes the system.
bool close_allowed(const Stage1Intent& intent);

// The driver bodies (run on their own threads by the start-once guards; exposed for tests).
void stage1_windowed_driver(std::shared_ptr<const InstallerApp> app, std::shared_ptr<Stage1Intent> intent, bool resume,
                            bool repair, bool close_when_done);
void uninstall_driver_thread(std::shared_ptr<const InstallerApp> app, std::shared_ptr<Stage1Intent> intent,
                             bool delete_app_data);

}  // namespace varnex::installer
