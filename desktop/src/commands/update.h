// The web interface's update commands: accepting an offered prompt, reading and writing the shared update
// status, and writing the interface's own update log lines into the program's log.
#pragma once

#include "desktop/src/commands/command_row.h"

#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands {

inline constexpr std::string_view kUpdateCommandsLogTarget = "varnex_desktop_lib::commands::update";

// The longest message `log_update_check` writes; a longer one is cut and marked.
inline constexpr std::size_t kMaxUpdateLogMessage = 4096;

// `log_update_check`: one call, one line. Line breaks and other control characters are escaped, so a page
// cannot forge further log records; the level is warning for "warn", error for "error", debug for "debug" and
// information for anything else.
void log_update_check(const std::string& level, const std::string& message);

// Rows of `check_for_update_now`, `accept_prompt_update`, `get_update_status`, `set_update_status` and `log_update_check`.
std::vector<CommandRow> update_rows();

}  // namespace varnex::desktop::commands
