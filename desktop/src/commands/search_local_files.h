// One entry found by a search of the project folder, as the pages read it (workspace path).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace varnex::desktop::commands {

struct FileSearchItem {
  std::string name;
  std::string path;       // workspace path
  bool is_folder = false;  // item_type "folder" or "file"
};

// Written directly, keys in this order: name, path, item_type.
void to_json(nlohmann::ordered_json& j, const FileSearchItem& item);
void to_json(nlohmann::json& j, const FileSearchItem& item);

}  // namespace varnex::desktop::commands
