// The page's file writes into the open project: `write_file` writes a text file and `create_folder` makes a
// folder, each named by a workspace path. Neither reaches outside the project folder: "..", other absolute
// paths and links that lead out are refused; a write replaces the file through a temporary file and a rename.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands::file {

inline constexpr const char* kFileWriteLogTarget = "varnex_desktop_lib::commands::file::file_write";
inline constexpr const char* kFileFolderLogTarget = "varnex_desktop_lib::commands::file::file_folder";

struct WriteFileResult {
  std::string message;  // "Successfully saved " + file name as received
  std::string file_name;
  std::string session_id;
};
void to_json(nlohmann::ordered_json& j, const WriteFileResult& r);
void to_json(nlohmann::json& j, const WriteFileResult& r);

// The session id is only echoed. Errors: those of require_current_project, outside_project(fileName),
// "Failed to create parent directories: " + cause, "Failed to write file: " + cause.
Result<WriteFileResult> write_file(const CurrentProjectInfo& project, const std::string& session_id,
                                   const std::string& file_name, std::string_view content);

// "Successfully created folder: " + folderName. Errors: those of require_current_project,
// outside_project(destPath + "/" + folderName), "Folder already exists: " + folderName,
// "Failed to create folder: " + cause.
Result<std::string> create_folder(const CurrentProjectInfo& project, const std::string& dest_path,
                                  const std::string& folder_name);

// write_file, create_folder, in the order of the command catalogue.
std::vector<CommandRow> file_write_rows();

}  // namespace varnex::desktop::commands::file
