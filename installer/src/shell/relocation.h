// The installer as the desktop program's uninstaller: which arguments are the installer's own and which belong to
// the NSIS uninstaller `uninstall.exe` (a call in NSIS's language is passed through to it), and the relocated
// copy the elevated uninstall runs from, in a folder of its own under the installer data folder that only the
// administrator can write, so that nothing can swap the program between copy and start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace varnex::installer {

inline constexpr std::string_view kRelocationPrefix = "varnex-uninstall-";
inline constexpr std::string_view kRelocatedExeName = "VarnexDesktopUninstall.exe";

// Trimmed: one of "/S", "/P", "/UPDATE" exactly, or starting with "_?=" (case-sensitive).
bool is_passthrough_arg(std::string_view arg);
// False for the installer's own switches (trimmed): --uninstall, --relocated, the end-to-end switches and the
// endpoint overrides; true for everything else.
bool is_forwarded_arg(std::string_view arg);
// The arguments in order and unchanged, without the installer's own.
std::vector<std::string> forwarded_args(std::span<const std::string> args);

// Runs `uninstall.exe` with the forwarded arguments, waits for it, and ends the process with its exit code
// (2 when it is missing or cannot be started).
[[noreturn]] void uninstall_passthrough(std::span<const std::string> forwarded);

// The folder the relocated copy runs from: its own folder when the running program sits in a relocation folder
// that passes relocation_dir_trusted, else <installer data folder>\varnex-uninstall-<correlation id> (host path).
// Creates nothing.
std::filesystem::path uninstall_work_dir();
// The same decision for a given program path (tests).
std::filesystem::path uninstall_work_dir_for(const std::optional<std::filesystem::path>& exe);

// A relocation folder is trusted when it is a real folder (not a link) named varnex-uninstall-…, directly in the
// installer data folder, and only the administrators can change it or any folder above it up to ProgramData. An
// error text says why not.
Status relocation_dir_trusted(const std::filesystem::path& dir);

// Creates the relocation folder itself (owner only, with the missing parents above it): a path that exists
// already was not made by this process and is refused. Errors: "create relocation dir: " + the reason.
Status create_relocation_dir(const std::filesystem::path& dir);

// Copies the running program into the relocation folder as VarnexDesktopUninstall.exe, starts it with `args`
// plus --relocated, waits, and ends the process with its exit code. Returns only with an error text.
Status relocate_uninstaller(std::span<const std::string> args);
// The same with the program path and relocation folder given (tests); returns the copy's exit code.
Result<std::int64_t> relocate_and_wait(const std::filesystem::path& self, const std::filesystem::path& work_dir,
                                       std::span<const std::string> args);

// Absent without --e2e-auto-confirm-uninstall; otherwise whether --e2e-delete-app-data is there too.
std::optional<bool> e2e_auto_confirm_choice(std::span<const std::string> args);
}  // namespace varnex::installer
