// Starting installers with administrator rights: the installer's stage 1 (for a repair or a fresh set-up), found
// through its registry marker or its ProgramData folder, and a downloaded installer file.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/winapi/elevation.h"

namespace varnex::desktop::services::auto_updater {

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

// The program that elevates (common/winapi/elevation.h); without it only an elevated process starts the
// installer itself, and any other is refused.
inline constexpr const char* kElevationLauncherVariable = winapi::kElevationLauncherVariable;

// How one elevated start came out: made, refused by the user (Windows' ERROR_CANCELLED), or failed with the
// Windows error `code`.
struct ElevatedStart {
  enum class Outcome { Started, Cancelled, Failed };
  Outcome outcome = Outcome::Failed;
  int code = 0;
};
ElevatedStart elevate(const std::string& program, const std::vector<std::string>& args);

// Starts `program` elevated with `args` (what the Windows shell's "runas" verb does) and does not wait for it.
// Errors: "Elevation cancelled by user." or "ShellExecuteExW(runas) failed (error {code})".
Status start_elevated(const std::string& program, const std::vector<std::string>& args);

// Starts an installer file elevated with an empty command line and does not wait for it. Errors:
// "Installation cancelled by user." or "Failed to execute installer with elevation (error {code})".
Status run_installer_elevated(const std::string& path);

// Finds the installer and starts it elevated with `installer_args` ("--stage1", optionally "--repair") unless
// an installer already runs. Never fails as an operation: every outcome is in the record. Writes no log line.
Stage1LaunchResult launch_stage1(const std::vector<std::string>& installer_args);

}  // namespace varnex::desktop::services::auto_updater
