#include "desktop/src/commands/search_local_files.h"

namespace varnex::desktop::commands {

void to_json(nlohmann::ordered_json& j, const FileSearchItem& item) {
  j = nlohmann::ordered_json::object();
  j["name"] = item.name;
  j["path"] = item.path;
  j["item_type"] = item.is_folder ? "folder" : "file";
}

void to_json(nlohmann::json& j, const FileSearchItem& item) {
  j = nlohmann::json{{"name", item.name}, {"path", item.path}, {"item_type", item.is_folder ? "folder" : "file"}};
}

}  // namespace varnex::desktop::commands
