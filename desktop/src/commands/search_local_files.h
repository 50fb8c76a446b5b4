// One entry found by a search of the project folder, as the pages read it (workspace path).
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnex::desktop::commands {

struct FileSearchItem {
  std::string name;
  std::string path;       // workspace path
  bool is_folder = false;  // item_type "folder" or "file"
};

// Written directly, keys in this order: name, path, item_type.
void to_json(nlohmann::ordered_json& j, const FileSearchItem& item);
void to_json(nlohmann::json& j, const FileSearchItem& item);

inline constexpr const char* kSearchLocalFilesLogTarget = "varnex_desktop_lib::commands::search_local_files";

// Entries of the project folder (files and folders, the folder itself first) whose names contain `query`
// without regard to case, at most `limit` (200 when absent), in walk order. Links are reported, never entered.
// Errors: require_current_project's, "Project path does not exist: {}".
Result<std::vector<FileSearchItem>> search_local_files(const file::CurrentProjectInfo& project,
                                                       const std::string& query, std::optional<std::uint32_t> limit);
std::vector<CommandRow> search_local_files_rows();

}  // namespace varnex::desktop::commands
