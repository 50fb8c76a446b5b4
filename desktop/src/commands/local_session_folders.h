// Whole session folders of the open project: copy chosen files of one session (always with its notebook and
// context files) into another's folder, delete a session folder, rename one. Delete and rename of a folder that
// is already gone succeed without effect, so the pages may repeat them. All work goes beneath the project
// folder's handle: no title, selected path or link can make them read, write or remove outside the project.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace varnex::desktop::commands {

struct SessionFolderCopyResult {
  std::uint32_t copied = 0;
  std::uint32_t skipped = 0;
  std::string dest_virtual_path;
};
void to_json(nlohmann::ordered_json& j, const SessionFolderCopyResult& r);

struct SessionFolderDeleteResult {
  std::uint32_t deleted = 0;
  std::string source_virtual_path;
};
void to_json(nlohmann::ordered_json& j, const SessionFolderDeleteResult& r);

struct SessionFolderRenameResult {
  std::uint32_t renamed = 0;
  std::string source_virtual_path;
  std::string dest_virtual_path;
};
void to_json(nlohmann::ordered_json& j, const SessionFolderRenameResult& r);

// Errors: the title checks, require_current_project's, "Failed to create destination folder {}: {}". A file
// that cannot be copied is counted in `skipped`; a refused selected path is neither copied nor counted.
Result<SessionFolderCopyResult> copy_local_session_folder(const file::CurrentProjectInfo& project,
                                                          const std::string& source_title,
                                                          const std::string& dest_title,
                                                          const std::vector<std::string>& selected_relative_paths);

// Errors: the title checks, require_current_project's, "Failed to delete session folder {}: {}",
// "Refusing to delete {}: not a directory", and "Path is outside the project folder: {}" when `History` or
// the session folder leads out of the project.
Result<SessionFolderDeleteResult> delete_local_session_folder(const file::CurrentProjectInfo& project,
                                                              const std::string& source_title);

// Errors: the title checks (old title: source_title texts; new title: new_title texts), require_current_project's,
// "destination already exists", "Failed to rename {} -> {}: {}", and "Path is outside the project folder: {}"
// when `History` leads out of the project.
Result<SessionFolderRenameResult> rename_local_session_folder(const file::CurrentProjectInfo& project,
                                                              const std::string& old_title,
                                                              const std::string& new_title);

}  // namespace varnex::desktop::commands
