// The record of the project folder as a tree, as the pages read it: one node per entry, folders holding their
// entries keyed by file name. Paths are workspace paths.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace varnex::desktop::commands {

struct FileTreeNode {
  std::string name;
  bool is_folder = false;                       // "folder" or "file"
  std::string path;                             // workspace path
  std::map<std::string, FileTreeNode> children;  // by file name; empty for a file
  std::optional<std::int64_t> created_at;       // Unix seconds; absent before 1970
};

// A generic JSON object, so its keys come out in byte order: children, created_at (left out when absent),
// name, path, type.
nlohmann::json to_json_value(const FileTreeNode& node);
void to_json(nlohmann::json& j, const FileTreeNode& node);
void to_json(nlohmann::ordered_json& j, const FileTreeNode& node);

inline constexpr const char* kLocalFileTreeLogTarget = "varnex_desktop_lib::commands::get_local_file_tree";

// The tree holds at most this many entries; folders met after that are returned without their entries, with
// one warning, so a huge or link-multiplied project answers with a bounded tree instead of exhausting memory.
inline constexpr std::size_t kMaxTreeEntries = 500'000;

// The project folder (no `folderPath`) or the folder a workspace path names, as one nested record. Links to
// folders are entered while they lead to a place inside the project; one that leads out is shown as a file
// and not read. A link back to a folder above it, or nesting deeper than fs::kMaxWalkDepth, gives a folder
// without entries. Errors: require_current_project's, vm_path_to_host's refusal, "Path does not exist: {}",
// "Failed to read metadata for '{}': {}".
Result<nlohmann::json> get_local_file_tree(const file::CurrentProjectInfo& project,
                                           const std::optional<std::string>& folder_path);
std::vector<CommandRow> get_local_file_tree_rows();

// Whole seconds since 1970 for a time at or after it; nothing for an earlier one.
std::optional<std::int64_t> seconds_since_epoch(std::chrono::system_clock::time_point time);

}  // namespace varnex::desktop::commands
