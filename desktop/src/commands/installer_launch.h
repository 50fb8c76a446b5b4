// Starting installers from the web interface: the installer's stage 1 (a fresh set-up or a repair), and a
// downloaded installation package at the end of a forced reinstall, after which the window closes.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands {

inline constexpr std::string_view kOpenInstallerLogTarget = "varnex_desktop_lib::commands::open_installer";
inline constexpr std::string_view kInstallerLaunchLogTarget = "varnex_desktop_lib::commands::installer_launch";

// The window framework's close request for a window, registered by start-up: it asks the window labelled
// `label` to close through the program's normal close handling, and calls `failed` with the reason when the
// request cannot be delivered.
struct WindowCloser {
  std::function<void(const std::string& label, std::function<void(const std::string&)> failed)> close;
};

// What open_installer trusts and uses; the command's row fills it with the program's own.
struct InstallerOpening {
  std::string public_key_base64;                   // the key the package must be signed with
  std::string running_version;                     // the signed version must be above it
  std::filesystem::path private_root;              // where the private copy's folder is made (must exist)
  std::function<Status(const std::string&)> start;  // run_installer_elevated
};

// The command's body: checks the file and its extension, copies it into a fresh folder only this program writes,
// verifies the copy's bytes against `signature` (base64 of a minisign signature whose trusted comment names the
// package's `version:`), refuses a version not above the running one and starts the copy elevated. Any failure
// removes the copy. Returns the started copy's path.
Result<std::filesystem::path> open_installer(const std::string& file_path, const std::string& signature,
                                             const InstallerOpening& opening);

// The version that a trusted comment names ("version:X" among its blank-separated items), or empty.
std::string signed_version(std::string_view trusted_comment);

std::vector<CommandRow> installer_launch_rows();

}  // namespace varnex::desktop::commands
