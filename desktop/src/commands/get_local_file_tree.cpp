#include "desktop/src/commands/get_local_file_tree.h"

namespace varnex::desktop::commands {

nlohmann::json to_json_value(const FileTreeNode& node) {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = node.name;
  j["type"] = node.is_folder ? "folder" : "file";
  j["path"] = node.path;
  nlohmann::json children = nlohmann::json::object();
  for (const auto& [key, child] : node.children) children[key] = to_json_value(child);
  j["children"] = std::move(children);
  if (node.created_at) j["created_at"] = *node.created_at;
  return j;
}

void to_json(nlohmann::json& j, const FileTreeNode& node) { j = to_json_value(node); }
// Through the generic value first, so the ordered form keeps the byte order of the keys.
void to_json(nlohmann::ordered_json& j, const FileTreeNode& node) {
  j = nlohmann::ordered_json(to_json_value(node));
}

std::optional<std::int64_t> seconds_since_epoch(std::chrono::system_clock::time_point time) {
  if (time < std::chrono::system_clock::time_point{}) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace varnex::desktop::commands
