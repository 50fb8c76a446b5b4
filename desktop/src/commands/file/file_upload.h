// Bringing desktop files into the open project, where the workspace containers see them: `pick_files_for_upload`
// takes files the user dropped on the calling window or chose in a native dialog and imports them into the
// project (a hard link where the volume allows, else a copy through a temporary file, with progress);
// `cleanup_uploaded_files` removes the project's user_data\Project Files folder.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands::file {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct FileCopyProgress {
  std::string filename;
  std::uint64_t copied_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t percentage = 0;
};

void to_json(nlohmann::ordered_json& j, const FileCopyProgress& p);
// Log summary of the event sent through ipc_emit_summarized.
std::string file_copy_progress_summary(const FileCopyProgress& p);      // {filename=a.txt pct=42}

inline constexpr const char* kFileUploadLogTarget = "varnex_desktop_lib::commands::file::file_upload";

// The display name of the cloud synchronisation client whose folder holds `path` ("OneDrive", "Google Drive",
// ...), or nothing. Pure text matching; the file system is not looked at.
std::optional<std::string> detect_cloud_storage_provider(std::string_view path);

// One imported file as the page sees it.
struct ImportedFileLink {
  std::string original_path;  // the source as the caller named it
  std::string linked_path;    // where the workspace sees the imported file
  std::string filename;       // the source's own name, without a collision suffix
  std::uint64_t size = 0;
  std::string method;  // "hard_link" or "copy"
};
void to_json(nlohmann::ordered_json& j, const ImportedFileLink& link);

// "lt_512kb", "lt_10mb", "lt_100mb", "lt_1gb" (bounds inclusive) or "gt_1gb".
std::string size_bucket(std::uint64_t size);
// Why a hard link could not be made, from its errno: "permission_denied", "cross_device", "unsupported", "other".
std::string link_fallback_reason(int error_number);
// The name a file takes in a folder when `taken` says its own is used: name_1.ext, name_2.ext, ... (the split at
// the last dot that is not the first character; "file" for a missing stem).
std::string free_name(const std::string& name, const std::function<bool(const std::string&)>& taken);

struct ImportRequest {
  std::string project_path;   // Windows-form; every file lands inside it
  std::string project_name;
  std::string upload_folder;  // Windows-form, inside the project folder; made when missing
  std::vector<std::string> sources;  // host paths, Windows-form or not, as the caller named them
  std::optional<std::string> dest_folder;  // the page's workspace folder, only for `linked_path`
};

// Imports the sources in order, emitting `file-copy-progress` for copies. Stops at the first failure with its
// text; files imported before it stay. Blocking.
Result<std::vector<ImportedFileLink>> import_file_into_project(const utils::AppHandle& app, const ImportRequest& request);

// The native dialog for choosing existing files, asked for one window. Registered as state at start-up (the shell
// wires it to the framework's dialog plug-in); nothing when the user cancels.
struct FilePicker {
  std::function<std::optional<std::vector<std::string>>(const std::string& window_label)> pick_files;
};

// "File was not chosen by the user in this window: " + path
std::string not_chosen_by_user(std::string_view path);

// The command body. Paths the page names are taken only if the user dropped them on, or chose them in a dialog
// of, the calling window (the framework records them); with none named, the native dialog asks the user.
Result<std::vector<ImportedFileLink>> pick_files_for_upload(const utils::AppHandle& app, const std::string& window_label,
                                                            const CurrentProjectInfo& project,
                                                            const std::vector<std::string>& file_paths,
                                                            const std::optional<std::string>& dest_folder);

// Removes user_data\Project Files in the open project folder; success when there is no project or no folder.
Status cleanup_uploaded_files(const CurrentProjectInfo& project);

// pick_files_for_upload, cleanup_uploaded_files.
std::vector<CommandRow> file_upload_rows();

}  // namespace varnex::desktop::commands::file
