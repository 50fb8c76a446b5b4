// The record of the project folder as a tree, as the pages read it: one node per entry, folders holding their
// entries keyed by file name. Paths are workspace paths.
#pragma once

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

// Whole seconds since 1970 for a time at or after it; nothing for an earlier one.
std::optional<std::int64_t> seconds_since_epoch(std::chrono::system_clock::time_point time);

}  // namespace varnex::desktop::commands
