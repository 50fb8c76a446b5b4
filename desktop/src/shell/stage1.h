// Starting the installer's stage 1 elevated (for a repair or a fresh set-up), and the two start-up switches
// "--launch-stage1" and "--launch-stage1-repair" that do only that and report the outcome in a result file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace varnex::desktop {

// What one installer launch came to. Its JSON form (to_json) is what the result files and the launch
// commands carry.
struct Stage1LaunchResult {
  bool ok = false;
  std::string bootstrapper;  // the installer path that was used or looked for
  std::string source;        // "registry" or "fallback"
  std::optional<std::string> error;
};

// One compact object, members in the order ok, bootstrapper, source, error; an absent error is null.
std::string to_json(const Stage1LaunchResult& result);

struct InstallerLocation {
  std::string path;
  std::string source;
};

// The registry marker when present and not blank (returned unchanged, surrounding spaces included, "registry");
// else <program_data>\Varnex\Desktop\VarnexDesktopInstaller.exe ("fallback"). Looks at nothing on disk.
InstallerLocation find_installer_exe(const std::optional<std::string>& registry_value, const std::string& program_data);

// The REG_SZ value BootstrapperPath of HKEY_LOCAL_MACHINE\SOFTWARE\Varnex\Desktop (64-bit view); nothing when
// the key or value is missing, is not REG_SZ, is empty or cannot be read.
std::optional<std::string> read_bootstrapper_marker();

// Environment variable naming the program that elevates: it receives the installer path and the installer
// arguments, starts the installer with administrator rights without waiting for it, and exits 0 when it did,
// 1 when the user refused, any other code when it failed. Without it, a process that already has administrator
// rights (effective uid 0) starts the installer itself; any other is refused.
inline constexpr const char* kElevationLauncherVariable = "VARNEX_ELEVATION_LAUNCHER";

// Starts `program` elevated with `args` (what the Windows shell's "runas" verb does) and does not wait for it.
// Errors: "Elevation cancelled by user." or "ShellExecuteExW(runas) failed (error {code})".
Status start_elevated(const std::string& program, const std::vector<std::string>& args);

// Finds the installer and starts it elevated with `installer_args` ("--stage1", optionally "--repair") unless
// an installer already runs. Never fails as an operation: every outcome is in the record. Writes no log line.
Stage1LaunchResult launch_stage1(const std::vector<std::string>& installer_args);

// The start-up switches. The repair switch is looked for first over every argument (the program path
// included); an argument matches only when it equals a switch byte for byte.
enum class Stage1Switch { None, Launch, Repair };
Stage1Switch find_stage1_switch(const std::vector<std::string>& args);

// Runs the switch: launches, prints "LAUNCH_STAGE1_RESULT: {json}" or "LAUNCH_STAGE1_REPAIR_RESULT: {json}"
// as the one line of standard output and writes the JSON to launch-stage1-result.json or
// launch-stage1-repair-result.json in the install folder (errors ignored). Sets up no window, logging or
// error reporting.
void run_stage1_switch(Stage1Switch which);

}  // namespace varnex::desktop
