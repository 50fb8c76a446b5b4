// The per-user copy of the program. The installer puts the master copy under Program Files, shared by every
// user and changed only by an administrator; each user runs a private copy from %LOCALAPPDATA%\Varnex\App. Early
// in start-up the master either stays, makes (or renews) the per-user copy and hands over to it, or only hands
// over; the per-user copy renews its version marker and its shortcuts at every start.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::shell {

// The program's own version, written to the per-user copy's version.txt.
std::string_view builtin_version();

enum class HandoffDecision { Stay, Bootstrap, Relaunch };

// Stay unless the program runs as a master copy (and not as the per-user copy); then Bootstrap when the per-user
// program is missing or its version.txt names an older version, else Relaunch.
HandoffDecision per_user_handoff_decision();

// Location tests on the running program's folder in Windows form, lower-cased with full Unicode rules; a root
// matches only whole path components (C:\Program FilesX is not under C:\Program Files).
bool is_program_files_master();
bool is_running_per_user();
// Whether `folder` lies at or under `root` (both path texts, Windows or host form), by those rules.
bool path_is_under(std::string_view folder, std::string_view root);

// The running program's folder (host path); "." when it cannot be had.
std::filesystem::path current_exe_dir();
// The per-user install folder joined with the running program's file name (Windows-form text when the folder is).
std::filesystem::path per_user_exe_path();
// version.txt of the per-user folder, trimmed of Unicode white space; empty when missing, unreadable or not UTF-8.
std::optional<std::string> read_per_user_version();

// Copies `from` into `to` (created with its parents); folders named "shared" and the files "varnex-vm.wsl" and
// "wsl_update_x64.msi" are left out at every depth, names compared without ASCII case. Files `to` holds that
// `from` lacks stay. The first error ends the copy.
Status copy_install_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the per-user copy from the running program's folder: copied into a fresh sibling folder, the old copy's
// extra files (the stage-1 results) added, version.txt written last, then swapped into place in one rename, so a
// copy that fails half-way leaves the old folder as it was. Then the shortcut. Returns the per-user program path.
Result<std::filesystem::path> bootstrap_per_user_copy();

// Starts `program` with `args` (the running program's arguments without its own path), inheriting the
// environment, the folder and the standard streams; not waited for.
Status relaunch_per_user(const std::filesystem::path& program, const std::vector<std::string>& args);

// Renews version.txt when its text differs from the built-in version, and the shortcuts. Never fails.
void refresh_per_user_install();

// The Start Menu shortcut (always) and the Desktop one (only when it exists) to `target`, written by PowerShell.
void ensure_shortcut(const std::filesystem::path& target);

// Doubles every single quote PowerShell takes as one inside a single-quoted string: ' and U+2018 to U+201B.
std::string escape_ps_single_quotes(std::string_view text);

// The start-up's hand-off: true when the process is to end at once with exit code 0 (a copy was started); on
// failure the message goes to standard error and the program starts in place. Then the per-user copy's refresh.
bool run_per_user_handoff(const std::vector<std::string>& args);

}  // namespace varnex::desktop::shell
