// The small rules the stage-1 steps delegate: where the runtime image may be fetched from, which installation
// package of the desktop program to run, the exact failure texts the phases and commands report, and the
// defaults that stand in when the system gives no folder or path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnex::url {
struct Url;
}

namespace varnex::installer {

// The version of the desktop program this installer installs and verifies (its own version too).
inline constexpr std::string_view kTargetVersion = "3.0.17";

// https:// anywhere; plain http:// only to the parsed hosts 127.0.0.1, localhost and [::1], and never with user
// info (the URL is parsed the way browsers do, so "http://localhost:x@evil.example/" names evil.example).
bool image_url_allowed(std::string_view url);
bool image_url_allowed(const url::Url& parsed);
// "Refusing to download the VM image over an insecure URL: {}. ...", the URL without user info or query.
std::string insecure_image_url_error(std::string_view url);

// "Varnex Desktop_<version>_x64-setup.exe".
std::string master_installer_file_name(std::string_view version);
// The text between "Varnex Desktop_" and "_x64-setup.exe" (exact case); nothing for other names.
std::optional<std::string> master_version_from_file_name(std::string_view name);

struct MasterChoiceFailure {
  std::string message;
};
// The chosen name, nothing (search on elsewhere) or a failure text.
using MasterChoice = std::variant<std::monostate, std::string, MasterChoiceFailure>;
MasterChoice select_master_installer(std::span<const std::string> names, std::string_view target_version);

// ---- Failure texts, each followed by the failing operation's error ----------------------------------------
inline constexpr std::string_view kDismEnableWslFailed = "dism enable WSL failed: ";
inline constexpr std::string_view kDismEnableVmpFailed = "dism enable VMP failed: ";
inline constexpr std::string_view kPersistRebootState = "persist reboot state: ";
inline constexpr std::string_view kWriteResumeMarker = "write resume marker: ";
inline constexpr std::string_view kSetWsl2DefaultFailed = "failed to run wsl --set-default-version 2: ";
inline constexpr std::string_view kPersistMasterRebootState = "persist master reboot state: ";
inline constexpr std::string_view kFinalizeMarkers = "finalize markers: ";
inline constexpr std::string_view kClearContinuationState = "clear continuation state: ";
inline constexpr std::string_view kInitiateRestartFailed = "failed to initiate restart: ";
inline constexpr std::string_view kInstalledAppNotFound = "installed Varnex Desktop app not found";
inline constexpr std::string_view kDeElevatedLaunchFailedLog = "launch_app: de-elevated launch failed: ";
inline constexpr std::string_view kOpenShellProcessFailed = "OpenProcess(shell) failed: ";
inline constexpr std::string_view kMarkersPreconditionUnmet =
    "markers_precondition_unmet: refusing to finalize markers before non-marker components are healthy";

std::string master_not_found_error();
std::string master_launch_error(std::string_view error);
std::string integrity_error(std::string_view package_path, std::string_view rejection);
std::string inspect_error(std::string_view folder, std::string_view error);
std::string e2e_dir_error(std::string_view error);
std::string e2e_marker_error(std::string_view error);
std::string legacy_spawn_error(std::string_view uninstaller_path, std::string_view error);

// ---- Defaults ------------------------------------------------------------------------------------------------
inline constexpr std::string_view kDefaultProgramData = "C:\\ProgramData";
inline constexpr std::string_view kDefaultProgramFiles = "C:\\Program Files";
inline constexpr std::string_view kDefaultInstallerExe = "VarnexDesktopInstaller.exe";

// A program's output on one line: its words joined by single blanks.
std::string one_line(std::string_view output);

}  // namespace varnex::installer
