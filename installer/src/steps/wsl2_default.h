// Bringing WSL up to date and making version 2 the default for new distributions: the body of the phase
// `set_wsl2_default`. The WSL update package beside the installer is installed when it is a real one, WSL
// updates itself, and only the default-version command decides the step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "installer/src/steps/master_step.h"
#include "installer/src/steps/reboot_resume.h"

namespace varnex::installer {

// A file of this size or less is a placeholder, not a package.
inline constexpr std::uint64_t kWslPackagePlaceholderBytes = 102400;

// wsl_update_x64.msi in the running installer's folder (Windows form) when it is larger than a placeholder;
// a placeholder is logged and skipped.
std::optional<std::string> find_wsl_update_package(const RunningInstaller& self = RunningInstaller::current());

// A copy of the package in a fresh folder only the administrators can change (beside it its .sig), verified
// against the installer's key with the desktop program's package rule: the signed trusted comment names the
// installer's target version. Errors: "WSL update package … has no signature (…)", "… failed its signature
// check: …", or why it could not be staged.
Result<StagedPackage> checked_wsl_update_package(const std::string& package);

// The step. A package beside the installer runs only as its checked copy; one that fails the check is logged
// ("refusing the bundled WSL MSI: …") and skipped, and WSL is updated with `wsl --update` all the same. Fails with "failed to run wsl --set-default-version 2: " + error, or
// "wsl --set-default-version 2 failed (exit Some(N))" [+ ": " + output summary]. A tool that runs past its
// limit is killed and the step fails with "… timed out after …".
Status set_wsl2_default(const RunningInstaller& self = RunningInstaller::current());

}  // namespace varnex::installer
