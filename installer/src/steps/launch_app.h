// Opening the installed desktop program at the end of a wizard run, as the signed-in user and never with the
// installer's administrator rights: the start is handed to the Windows shell (common/winapi/shell_window.h),
// which starts the program with its own user and environment. There is no fallback to a start of our own.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace varnex::installer {

// varnex-desktop.exe in the folder InstallDir names when something exists there, else the one in
// <ProgramFiles>\Varnex\Desktop when it exists; nothing otherwise.
std::optional<std::string> installed_app_exe();

// Asks the shell to start the program (no arguments, in its own folder) and returns once it was started. Errors:
// "no shell window (Explorer not running?)", "could not resolve shell PID", "OpenProcess(shell) failed: …",
// "OpenProcessToken(shell) failed: …" (also for a shell that runs with administrator rights),
// "CreateProcessWithTokenW failed: …".
Status launch_deelevated(const std::string& program);

// The command `launch_app`: "installed Varnex Desktop app not found", or
// "launch_app: de-elevated launch failed: " + the cause (logged as well).
Status launch_app_body();

}  // namespace varnex::installer
