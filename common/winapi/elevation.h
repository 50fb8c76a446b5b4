// Administrator rights on this platform: a process is elevated when its effective user id is 0, and a start
// "with administrator rights" (the Windows shell's verb "runas") goes through the program that
// VARNEX_ELEVATION_LAUNCHER names (standins/elevation/README.md), which tests make accept or refuse. The
// arguments cross as one Windows command-line text, quoted here by the Windows rules so that the elevated
// process gets back exactly the list that was meant, whatever the arguments hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace varnex::winapi {

inline constexpr const char* kElevationLauncherVariable = "VARNEX_ELEVATION_LAUNCHER";

// Windows' ERROR_CANCELLED: the user declined the elevation prompt.
inline constexpr std::uint32_t kErrorCancelled = 1223;

bool is_elevated();

// Set by the elevation service in the environment of a program it starts: the user id of the process that asked.
inline constexpr const char* kElevatedForUidVariable = "VARNEX_ELEVATED_FOR_UID";

// True when this process has administrator rights that were granted for an ordinary user's process: the prompt
// was answered for a start that a user without those rights asked for (Windows makes the asking process the
// elevated one's parent; here the elevation service names the asker's user in VARNEX_ELEVATED_FOR_UID, and a
// process elevated in a user namespace shows its logon user). Such a process acts for the administrator only
// within its own run: what the asker passed never becomes the machine's lasting settings.
bool elevated_for_ordinary_user();

// One argument as the Windows command-line parser reads it back: always enclosed in double quotes; a quote
// inside becomes \" and backslashes in front of a quote (or of the closing quote) are doubled.
std::string quote_windows_arg(std::string_view arg);
// The quoted arguments joined by single spaces; empty for no arguments.
std::string join_windows_args(std::span<const std::string> args);
// Splits a command-line text (the arguments after the program name) by the Windows rules: blanks and tabs
// separate outside quotes; 2n backslashes before a quote give n and the quote opens or closes; 2n+1 give n and a
// literal quote; other backslashes are literal; inside quotes "" is one literal quote.
std::vector<std::string> parse_windows_args(std::string_view text);

// How an elevated start failed: declined by the user (kErrorCancelled) or another Windows error.
struct ElevationError {
  std::uint32_t code = 0;
  std::string message;  // the system's text for the code, "... (os error N)"
  bool cancelled() const { return code == kErrorCancelled; }
};

// Starts `program` with administrator rights and `args` (joined as one Windows command-line text). Without a
// launcher only an elevated process may start it (itself); any other is refused as if the user declined.
// Not waiting: returns once the start was made (nothing). Waiting: returns the program's exit code once it
// ended; a start that cannot tell its exit code fails with code 0 and the text
// "could not read the elevated process exit code".
BasicResult<std::optional<std::int64_t>, ElevationError> start_elevated(const std::string& program,
                                                                         std::span<const std::string> args,
                                                                         bool wait);

// The running executable's path.
Result<std::string> current_executable();

// The installer's two relaunch forms of itself: errors are "ShellExecuteExW: " + the system error's text.
Status relaunch_elevated(std::span<const std::string> args);
Result<std::int64_t> relaunch_elevated_and_wait(std::span<const std::string> args);

}  // namespace varnex::winapi
