// `open_file_in_explorer`: from a file the pages name by its workspace path (or by a path that begins with the
// project's name, or by a host path) to the same item on the desktop, shown selected in its folder by the
// system's file manager.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnex::desktop::commands::file {

inline constexpr const char* kFileExplorerLogTarget = "varnex_desktop_lib::commands::file::file_explorer";

// The window framework's reveal, registered as state at start-up: shows one existing host path selected in its
// folder, or fails with a text to show.
struct FileRevealer {
  std::function<Status(const std::filesystem::path& host_item)> reveal;
};

// The path as the pages gave it, turned into the project's host text (Windows form, the remainder's separators
// kept): every "/home/user/user_data/<name>" becomes the folder; else a leading project name does; anything else
// passes unchanged.
std::string explorer_path(const ProjectRef& project, std::string_view file_path);

// Errors: those of require_current_project, "File not found: " + mapped path, "Failed to resolve path: " + cause,
// "Failed to open in file explorer: " + the revealer's text.
Status open_file_in_explorer(const CurrentProjectInfo& project, const FileRevealer* revealer,
                             const std::string& file_path);

std::vector<CommandRow> file_explorer_rows();

}  // namespace varnex::desktop::commands::file
