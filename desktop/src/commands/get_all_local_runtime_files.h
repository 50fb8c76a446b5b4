// What the pages read of the project's files as the workspace sees them: every file below the project folder
// (each with an identifier made afresh on every call), or one folder's listing, folders first.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnex::desktop::commands {

inline constexpr const char* kRuntimeFilesLogTarget = "varnex_desktop_lib::commands::get_all_local_runtime_files";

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

// Every file below the open project's folder, depth first in the file system's order; links are neither listed
// nor entered. Errors: those of require_current_project, "Project path does not exist: " + folder.
Result<RuntimeFilesResponse> list_all_runtime_files(const file::CurrentProjectInfo& project);

// The immediate entries of the project folder `path` (a workspace path), folders first. Errors: those of
// require_current_project, the refusal of vm_path_to_host (also for a link inside the project that leads out of
// it), "Path does not exist: " / "Path is not a directory: " + path, "Failed to read directory: " + cause.
// `max_depth` is only logged: the listing is never nested.
Result<RuntimeFileListing> list_runtime_folder(const file::CurrentProjectInfo& project, const std::string& path,
                                               std::uint32_t max_depth);

std::vector<CommandRow> runtime_files_rows();

}  // namespace varnex::desktop::commands
