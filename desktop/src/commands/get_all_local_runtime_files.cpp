#include "desktop/src/commands/get_all_local_runtime_files.h"

#include "common/text/formats.h"
#include "common/text/uuid.h"

#include <algorithm>

namespace varnex::desktop::commands {

RuntimeFileRecord make_runtime_file_record(std::string file_path, std::string original_filename,
                                           std::chrono::system_clock::time_point created) {
  return RuntimeFileRecord{text::new_uuid_v4(), std::move(file_path), std::move(original_filename),
                           text::rfc3339_utc(created)};
}

void sort_listing(std::vector<RuntimeFileEntry>& items) {
  std::stable_sort(items.begin(), items.end(), [](const RuntimeFileEntry& a, const RuntimeFileEntry& b) {
    if (a.is_folder != b.is_folder) return a.is_folder;
    return a.name < b.name;  // std::string compares bytes
  });
}

nlohmann::json to_json_value(const RuntimeFileRecord& r) {
  return nlohmann::json{{"file_id", r.file_id},
                        {"file_path", r.file_path},
                        {"original_filename", r.original_filename},
                        {"created_at", r.created_at}};
}

nlohmann::json to_json_value(const RuntimeFilesResponse& r) {
  nlohmann::json j{{"success", true}, {"message", "Local runtime tree fetched successfully"}};
  if (r.local_runtime_tree) {
    nlohmann::json tree = nlohmann::json::array();
    for (const auto& record : *r.local_runtime_tree) tree.push_back(to_json_value(record));
    j["data"] = nlohmann::json{{"local_runtime_tree", std::move(tree)}};
  }
  return j;
}

nlohmann::json to_json_value(const RuntimeFileEntry& e) {
  return nlohmann::json{{"name", e.name},           {"path", e.path},        {"type", e.is_folder ? "directory" : "file"},
                        {"size", nullptr},          {"last_modified", nullptr}, {"children", nullptr}};
}

nlohmann::json to_json_value(const RuntimeFileListing& l) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& e : l.items) items.push_back(to_json_value(e));
  return nlohmann::json{{"items", std::move(items)}, {"root_path", l.root_path}};
}

// Through the generic value, so the ordered form keeps the byte order of the keys.
void to_json(nlohmann::ordered_json& j, const RuntimeFilesResponse& r) {
  j = nlohmann::ordered_json(to_json_value(r));
}
void to_json(nlohmann::ordered_json& j, const RuntimeFileListing& l) {
  j = nlohmann::ordered_json(to_json_value(l));
}

}  // namespace varnex::desktop::commands
