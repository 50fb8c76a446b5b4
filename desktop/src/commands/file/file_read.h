// The pages' read of one file of the open project, named by its workspace path: `read_project_file` answers the
// whole file as text. Nothing outside the project folder is read: "..", other absolute paths and links that
// lead out are refused as the project's writes refuse them.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <string>
#include <vector>

namespace varnex::desktop::commands::file {

inline constexpr const char* kFileReadLogTarget = "varnex_desktop_lib::commands::file::file_read";

// The file's bytes, unchanged, when they are UTF-8. Errors: those of require_current_project,
// outside_project(filePath), "File not found: " + host path, "Path is not a file: " + host path,
// "Failed to read file: " + cause ("stream did not contain valid UTF-8" for other bytes).
Result<std::string> read_project_file(const CurrentProjectInfo& project, const std::string& file_path);

// read_project_file.
std::vector<CommandRow> file_read_rows();

}  // namespace varnex::desktop::commands::file
