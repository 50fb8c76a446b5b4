// Setup that goes on by itself after a restart: the resume marker file, the RunOnce entry that starts the
// installer again at the next logon with "--stage1 --resume", the reboot marker value, the restart outcome of
// the desktop program's installation, and the restart the user asks for.
//
// The RunOnce command runs with administrator rights at the next logon, so it must not name a file that
// others can replace meanwhile (the installer often runs from Downloads or a temporary folder). Arming first
// stages a copy of the installer, with the files it looks for beside itself, in the installer data folder,
// which must be admin-only, and the command names that copy. The desktop program looks for the installer
// there too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

inline constexpr std::string_view kResumeMarkerFileName = "stage1-resume.json";
inline constexpr std::string_view kRunOnceValueName = "!VarnexResumeSetup";
inline constexpr std::string_view kRebootMarkerValue = "Stage1Reboot";
inline constexpr std::string_view kWslUpdatePackageName = "wsl_update_x64.msi";
inline constexpr std::string_view kInstallerFileName = "VarnexDesktopInstaller.exe";
inline constexpr std::string_view kInstallWslPhase = "install_wsl";
inline constexpr std::string_view kRunMasterInstallerPhase = "run_master_installer";

// The running installer as far as these steps care: its own path (Windows form) and its arguments.
struct RunningInstaller {
  std::string exe_path;
  std::vector<std::string> args;
  // installer_exe_path() and process_args().
  static RunningInstaller current();
};

// <installer data folder>\stage1-resume.json (host path); empty when the data folder lies on no mapped drive.
std::filesystem::path resume_marker_path();

// The marker's text: {last_completed_phase, target_version "3.0.17", timestamp}, two-blank indentation, no
// line break after the closing brace.
std::string resume_marker_text(std::string_view phase, std::string_view timestamp);

// Creates the data folder and writes the marker for the phase with the current time, atomically (a temporary
// name, then a rename), so a restart in the middle never leaves half a file. Error: the system's text.
Status write_resume_marker(std::string_view phase);

// "\"" + path + "\" --stage1 --resume", then " --repair", then " --wizard".
std::string resume_command_line(std::string_view installer_path, bool wizard, bool repair);

// Stages the installer: creates the data folder when missing, checks it is admin-only, and copies the installer
// as VarnexDesktopInstaller.exe with the files beside it that it looks for (the WSL update package, the desktop
// program's package and its .sig; those missing are skipped), each to a temporary name, flushed, then renamed.
// A running installer that is already the staged copy copies nothing. Gives the copy's Windows path.
Result<std::string> stage_installer_copy(const RunningInstaller& self);

// Writes the marker, stages the installer, writes the RunOnce value "!VarnexResumeSetup" with the resume command
// line of the staged copy (the switches copied from the running installer's own arguments), then Stage1Reboot =
// "1"; stops at the first failure, leaving what was written.
Status arm_reboot_resume(std::string_view phase, const RunningInstaller& self = RunningInstaller::current());
// The same for the phase "run_master_installer".
Status arm_master_reboot_resume(const RunningInstaller& self = RunningInstaller::current());

// What the desktop program's installation step answers when its package asked for a restart: arms the resume,
// emits "Restart required to finish installing Varnex Desktop. Resume armed." (stage "reboot", 100 percent,
// the step's place), and gives success with restart needed (true); else "persist master reboot state: " + error.
Result<bool> master_reboot_outcome(const EventEmitter& app, std::uint32_t step_index, std::uint32_t step_total,
                                   bool repairing, const RunningInstaller& self = RunningInstaller::current());

// The restart program and its arguments.
inline constexpr std::string_view kShutdownProgram = "shutdown.exe";
std::vector<std::string> restart_arguments();

// Body of the command `reboot_now`: logs, flushes telemetry, starts "shutdown.exe /r /t 0 /c …" without waiting;
// "failed to initiate restart: " + error when it cannot be started.
Status reboot_now();

}  // namespace varnex::installer
