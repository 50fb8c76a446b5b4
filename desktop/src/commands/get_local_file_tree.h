// The record of the project folder as a tree, as the pages read it: one node per entry, folders holding their
// entries keyed by file name in byte order. A node's keys are in byte order too: "children" (an empty object for a
// file), "created_at" (Unix seconds of the entry's birth; left out when unknown or before 1970), "name", "path" (a
// workspace path), "type" ("folder" or "file").
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnex::desktop::commands {

inline constexpr const char* kLocalFileTreeLogTarget = "varnex_desktop_lib::commands::get_local_file_tree";

// The tree holds at most this many entries; folders met after that are returned without their entries, with
// one warning, so a huge or link-multiplied project answers with a bounded tree instead of exhausting memory.
inline constexpr std::size_t kMaxTreeEntries = 500'000;

// The project folder (no `folderPath`) or the folder a workspace path names, as one nested record. Links to
// folders are entered while they lead to a place inside the project; one that leads out is shown as a file
// and not read. A link back to a folder above it, or nesting deeper than fs::kMaxWalkDepth, gives a folder
// without entries. Errors: require_current_project's, vm_path_to_host's refusal, "Path does not exist: {}",
// "Failed to read metadata for '{}': {}".
Result<JsonText> get_local_file_tree(const file::CurrentProjectInfo& project,
                                           const std::optional<std::string>& folder_path);
std::vector<CommandRow> get_local_file_tree_rows();

// Whole seconds since 1970 for a time at or after it; nothing for an earlier one.
std::optional<std::int64_t> seconds_since_epoch(std::chrono::system_clock::time_point time);

}  // namespace varnex::desktop::commands
