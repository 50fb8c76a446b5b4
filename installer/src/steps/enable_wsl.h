// Turning on the two Windows features WSL 2 needs with DISM, deciding whether the computer must restart, and
// arming the resume when it must: the body of the phase `enable_wsl` and of the command `install_wsl`. Also
// the DISM query that tells whether one feature is on, which the machine probe asks for both features.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "installer/src/setup/progress.h"
#include "installer/src/steps/reboot_resume.h"

namespace varnex::installer {

inline constexpr std::string_view kWslFeature = "Microsoft-Windows-Subsystem-Linux";
inline constexpr std::string_view kVmpFeature = "VirtualMachinePlatform";
inline constexpr std::string_view kDismProgram = "dism.exe";
// DISM's "done, restart needed" (also msiexec's).
inline constexpr std::int32_t kRestartNeededCode = 3010;

// Runs "dism.exe /online /enable-feature /featurename:NAME /all /norestart" with the installer's own handles
// and gives its exit code; the error is the system's text, or "dism.exe /enable-feature timed out after …"
// past kDismLimit (DISM is killed).
Result<std::int32_t> enable_windows_feature(std::string_view feature);

// True when "dism.exe /online /english /get-featureinfo /featurename:NAME" prints a line that, trimmed and
// lower-cased, begins with "state", holds ":" and ends with "enabled"; false in every other case (DISM not
// starting or running past its limit included). The exit code is not looked at.
bool windows_feature_enabled(std::string_view feature);
// The same decision on DISM's captured output.
bool feature_info_says_enabled(std::string_view dism_stdout);

// The step: emits its progress, enables WSL then the Virtual Machine Platform, and on a needed restart (a
// feature's 3010, or VARNEX_SIMULATE_REBOOT) arms the resume for "install_wsl"; without one it writes the resume
// marker. Success carries whether a restart is needed; failures are the texts of the step (not classified).
Result<bool> enable_wsl(const EventEmitter& app, bool repairing,
                        const RunningInstaller& self = RunningInstaller::current());

// Body of the command `install_wsl`: enable_wsl once, not repairing.
Result<bool> install_wsl(const EventEmitter& app, const RunningInstaller& self = RunningInstaller::current());

}  // namespace varnex::installer
