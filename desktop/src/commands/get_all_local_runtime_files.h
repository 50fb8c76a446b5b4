// What the pages read of the project's files as the workspace sees them: every file below the project folder
// (each with an identifier made afresh on every call), or one folder's listing, folders first.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnex::desktop::commands {

struct RuntimeFileRecord {
  std::string file_id;  // random version 4 UUID; names the record, not the file
  std::string file_path;  // workspace path
  std::string original_filename;
  std::string created_at;  // RFC 3339, UTC
};

// A record with a new identifier.
RuntimeFileRecord make_runtime_file_record(std::string file_path, std::string original_filename,
                                           std::chrono::system_clock::time_point created);

struct RuntimeFilesResponse {
  std::optional<std::vector<RuntimeFileRecord>> local_runtime_tree;  // data.local_runtime_tree; data left out when absent
};

struct RuntimeFileEntry {
  std::string name;
  std::string path;        // workspace path
  bool is_folder = false;  // type "directory" or "file"
};

struct RuntimeFileListing {
  std::vector<RuntimeFileEntry> items;  // as given; sort_listing puts them in the order the pages expect
  std::string root_path;                // the folder as the caller named it
};

// Folders before files, each group by name in byte order.
void sort_listing(std::vector<RuntimeFileEntry>& items);

// Generic JSON objects: keys in byte order. A response has success true and the message "Local runtime tree
// fetched successfully"; an entry carries size, last_modified and children as null.
nlohmann::json to_json_value(const RuntimeFileRecord& r);
nlohmann::json to_json_value(const RuntimeFilesResponse& r);
nlohmann::json to_json_value(const RuntimeFileEntry& e);
nlohmann::json to_json_value(const RuntimeFileListing& l);
void to_json(nlohmann::ordered_json& j, const RuntimeFilesResponse& r);
void to_json(nlohmann::ordered_json& j, const RuntimeFileListing& l);

}  // namespace varnex::desktop::commands
