// The Windows environment the programs read: known folders and user names under their Windows variable names,
// with Windows-form defaults when a variable is unset, and `%NAME%` expansion.
//
// A variable that is set to the empty text counts as unset (Windows has no empty variables). Defaults, where
// <home> is HOME (else the account's home folder) and <data> is XDG_DATA_HOME (else <home>/.local/share), both
// turned into Windows form through the drive mapping (normally `Z:\home\ana`):
//   USERPROFILE   <home>
//   LOCALAPPDATA  %USERPROFILE%\AppData\Local
//   APPDATA       %USERPROFILE%\AppData\Roaming
//   TEMP          %LOCALAPPDATA%\Temp
//   ProgramData   <data>\varnex-windows\ProgramData
//   ProgramFiles  <data>\varnex-windows\Program Files
//   USERNAME      USER, else the account's login name, else "user"
//   COMPUTERNAME  the host name up to its first dot, upper-cased (as Windows shows it), else "LOCALHOST"
// The machine-wide folders default into the user's data folder because nothing here may write outside it
// unasked. No default folder is created.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnex::winapi {

// A variable's value, or nothing when it is unset or empty.
std::optional<std::string> windows_env(std::string_view name);

std::string user_profile();
std::string local_app_data();
std::string app_data();
std::string temp_dir();
// The user's Downloads folder: `%USERPROFILE%\Downloads`, where Windows keeps it unless the user moved it.
std::string downloads_dir();
std::string program_data();
std::string program_files();
std::string user_name();
std::string computer_name();

// Sets every unset known-folder and user variable above to its default, as a Windows process always finds
// them set. Program entries call it first, so code that reads the variables directly sees what it would on
// Windows.
void ensure_windows_environment();

// Replaces each `%NAME%` by the variable's value (names compare without regard to ASCII case, as on
// Windows); references to unset variables and lone `%` signs stay as they are.
std::string expand_environment_strings(std::string_view text);

}  // namespace varnex::winapi
