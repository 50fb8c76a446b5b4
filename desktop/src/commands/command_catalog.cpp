/*
 * Holds the command list as one constant table, built on first use and then shared by whoever
 * asks. Small helper functions describe each argument's kind and its secret and path flags, so a
 * row reads almost like a signature. Lookup by name hands out pointers into that same table, and
 * so nothing may copy or rebuild it behind a caller's back. The table is data only: it neither
 * decodes arguments nor runs a command.
 */
#include "desktop/src/commands/command_catalog.h"

namespace varnex::desktop::commands {
namespace {

// Short names for the enumerators, so that each row of the table below stays readable on a line or
// two.
constexpr Form Sync = Form::Sync;
constexpr Form Async = Form::Async;
// Both asks for a log record and a telemetry event on entry, RecordOnly for the log record alone,
// Neither for no entry work.
constexpr Entry Both = Entry::RecordAndEvent;
constexpr Entry RecordOnly = Entry::RecordOnly;
constexpr Entry Neither = Entry::Neither;

// These helpers fill CatalogArg by position and leave the flags they don't mention at their
// default of false. The key is kept as a view, not copied, so it must outlive the catalog; the
// string literals used below do.
CatalogArg text(std::string_view key) { return {key, ArgKind::Text}; }
// The third position is the secret flag. A row using this must not list the value itself among its
// logged items: set_user_info takes a token but logs only email and user_id.
CatalogArg secret_text(std::string_view key) { return {key, ArgKind::Text, true}; }
CatalogArg opt_text(std::string_view key) { return {key, ArgKind::OptText}; }
CatalogArg boolean(std::string_view key) { return {key, ArgKind::Bool}; }
CatalogArg opt_bool(std::string_view key) { return {key, ArgKind::OptBool}; }
CatalogArg opt_u32(std::string_view key) { return {key, ArgKind::OptU32}; }
CatalogArg u64(std::string_view key) { return {key, ArgKind::U64}; }
CatalogArg number(std::string_view key) { return {key, ArgKind::F64}; }
CatalogArg text_list(std::string_view key) { return {key, ArgKind::TextList}; }
// File contents sent as a list of bytes. save_downloaded_file logs their length as content_len in
// place of the bytes.
CatalogArg secret_bytes(std::string_view key) { return {key, ArgKind::ByteList, true}; }
// Says only that the argument is a structured value; its fields are not described in the catalog.
// The logged items may still come from inside it, as with enabled, hosts and slurm for
// ssh_save_settings.
CatalogArg record(std::string_view key) { return {key, ArgKind::Record}; }
// The false has to be spelled out to reach the path flag in fourth position. The kind stays Text,
// so a path differs from plain text by this flag alone. Use it for folder titles and file names as
// well as for full paths: sourceTitle and folderName are marked this way, while sessionId and
// shareId are plain text.
CatalogArg path(std::string_view key) { return {key, ArgKind::Text, false, true}; }
CatalogArg opt_path(std::string_view key) { return {key, ArgKind::OptText, false, true}; }
// The flag covers the list as a whole; there is no marking of single items.
CatalogArg path_list(std::string_view key) { return {key, ArgKind::TextList, false, true}; }

// Each row gives name, form, entry work, arguments and logged items, in that order. Argument keys
// are camelCase as the page sends them, while logged names are snake_case and need not match one
// to one. Bulky values are logged as a count or a flag: copy_local_session_folder takes
// selectedRelativePaths but logs selected_count, and keep_awake_acquire logs has_detail instead of
// the detail. An empty last column does not mean there are no arguments: set_endpoint_config takes
// a form yet lists nothing to log.
std::vector<CatalogEntry> build() {
  // Rows are initialised by position, so a field inserted in the middle of CatalogEntry would
  // shift the columns after it. Append new fields with a default, or update every row together.
  return {
      // Desktop shell and shared services
      {"get_app_url", Sync, Both, {}, {}},
      {"get_effective_platform", Sync, Both, {}, {}},
      {"pre_relaunch_cleanup", Async, Neither, {}, {}},
      {"relaunch_app", Async, Neither, {}, {}},
      // Local runtime platform
      {"get_lima_setup_status", Sync, Both, {}, {}},
      {"set_lima_setup_status", Sync, Both, {boolean("status")}, {"status"}},
      {"setup_lima", Async, Both, {}, {}},
      {"ensure_vm_running", Async, Both, {}, {}},
      {"start_local_compute_vm", Async, Both, {}, {}},
      // Container engine and runtime monitoring
      {"check_workspace_ready", Async, RecordOnly, {}, {}},
      // Service API, gateway and account
      {"get_endpoint_config", Sync, Neither, {}, {}},
      {"set_endpoint_config", Async, Both, {record("form")}, {}},
      {"test_endpoint_connection", Async, Neither, {text("baseUrl")}, {}},
      {"get_user_info", Sync, Neither, {}, {}},
      {"set_user_info", Async, Both,
       {secret_text("token"), text("email"), text("userId"), opt_text("orgId"), opt_text("orgName"), opt_text("role")},
       {"email", "user_id"}},
      {"delete_user_info", Async, Both, {}, {}},
      {"create_runtime_gateway", Async, Both, {opt_text("dockerImageId"), opt_bool("isGpu")}, {"docker_image_id", "is_gpu"}},
      {"ensure_gateway_for_current_user", Async, Both, {}, {}},
      // Setup pipeline and workspace images
      {"save_image_selection", Async, Both,
       {text("dockerImageId"), boolean("isGpu"), number("sizeGb"), number("compressedSizeGb")},
       {"docker_image_id", "is_gpu"}},
      {"get_stored_image_selection", Async, Both, {}, {}},
      {"start_image_setup", Async, Both, {}, {}},
      {"get_setup_status", Async, Both, {}, {}},
      {"set_setup_status", Async, Both, {boolean("status")}, {"status"}},
      {"get_last_setup_pipeline_error", Async, Both, {}, {}},
      {"check_disk_space", Async, Both, {}, {}},
      {"validate_setup_health", Async, Both, {}, {}},
      {"validate_workspace_image", Async, Both, {text("dockerImageId")}, {"docker_image_id"}},
      {"start_image_pull_from_env", Async, Both, {}, {}},
      {"clear_and_start_from_scratch", Async, Both, {}, {}},
      {"get_setup_instance_id", Async, Both, {}, {}},
      {"get_connection_id", Async, Both, {}, {}},
      // Files, projects and sessions
      {"check_path_exists", Sync, Both, {path("path")}, {"path"}},
      {"read_project_file", Sync, Both, {path("filePath")}, {"file_path"}},
      {"open_file_in_explorer", Sync, Both, {path("filePath")}, {"file_path"}},
      {"search_local_files", Sync, Both, {text("query"), opt_u32("limit")}, {"query", "limit"}},
      {"get_local_file_tree", Sync, Both, {opt_path("folderPath")}, {"folder_path"}},
      {"get_all_local_runtime_files", Sync, Both, {opt_path("path"), opt_u32("maxDepth")}, {"path", "max_depth"}},
      {"list_local_share_files", Sync, Both, {path("sourceTitle")}, {"source_title"}},
      {"cancel_local_share_upload", Sync, Both, {text("shareId")}, {"share_id"}},
      {"hash_local_share_files", Async, Both, {path("sourceTitle"), record("files"), u64("partSize")},
       {"source_title", "file_count"}},
      {"start_local_share_upload", Async, Both, {text("shareId"), path("sourceTitle"), record("files")},
       {"share_id", "source_title", "file_count"}},
      {"list_session_file_tree", Sync, Both, {path("sourceTitle"), opt_path("folderId")}, {"source_title", "folder_id"}},
      {"list_local_session_files", Sync, Both, {path("sourceTitle")}, {"source_title"}},
      {"list_all_local_session_files", Sync, Both, {path("sourceTitle")}, {"source_title"}},
      {"copy_local_session_folder", Sync, Both, {path("sourceTitle"), path("destTitle"), path_list("selectedRelativePaths")},
       {"source_title", "dest_title", "selected_count"}},
      {"delete_local_session_folder", Sync, Both, {path("sourceTitle")}, {"source_title"}},
      {"rename_local_session_folder", Sync, Both, {path("oldTitle"), path("newTitle")}, {"old_title", "new_title"}},
      {"search_local_session_files", Sync, Both,
       {path("sourceTitle"), text("query"), opt_u32("page"), opt_u32("pageSize")},
       {"source_title", "query", "page", "page_size"}},
      {"list_local_session_files_by_type", Sync, Both, {path("sourceTitle")}, {"source_title"}},
      {"pick_files_for_upload", Async, Both, {path_list("filePaths"), opt_path("destFolder")},
       {"dest_folder", "file_paths_count"}},
      {"cleanup_uploaded_files", Async, Both, {}, {}},
      {"write_file", Async, Both, {text("sessionId"), path("fileName"), secret_text("content")},
       {"session_id", "file_name", "content_len"}},
      {"create_folder", Async, Both, {path("destPath"), path("folderName")}, {"dest_path", "folder_name"}},
      {"save_downloaded_file", Async, Both, {path("filePath"), secret_bytes("content")}, {"file_path", "content_len"}},
      {"download_file_stream", Async, Both, {text("url"), opt_path("fileName")}, {"url"}},
      {"init_session", Async, Both, {}, {}},
      {"set_session_current_path", Async, Both, {text("sessionId"), path("path")}, {"session_id", "path"}},
      {"get_session_current_path", Async, Both, {text("sessionId")}, {"session_id"}},
      {"get_session_info", Async, Both, {text("sessionId")}, {"session_id"}},
      {"cleanup_session", Async, Both, {text("sessionId")}, {"session_id"}},
      {"set_session_project_info", Async, Both, {text("sessionId"), text("projectId"), path("projectPath")},
       {"session_id", "project_id", "project_path"}},
      {"create_project_with_details", Async, Both, {path("folderPath"), text("projectName"), text("description")},
       {"folder_path", "project_name", "description"}},
      {"open_project", Async, Both, {path("folderPath"), opt_text("projectId"), opt_text("projectName")},
       {"folder_path", "project_id", "project_name"}},
      // SSH access
      {"ssh_get_settings", Async, Both, {}, {}},
      {"ssh_save_settings", Async, Both, {record("settings"), boolean("apply")}, {"enabled", "hosts", "slurm", "apply"}},
      {"ssh_parse_manual_host", Async, Neither, {text("input")}, {}},
      {"ssh_unlock_key", Async, Both, {path("path"), secret_text("passphrase")}, {"path"}},
      {"ssh_list_keys", Async, Neither, {}, {}},
      {"ssh_probe_agent", Async, Neither, {}, {}},
      // Power management
      {"keep_awake_acquire", Async, Both, {text("reasonKind"), opt_text("detail")}, {"reason_kind", "has_detail"}},
      {"keep_awake_release", Async, Both, {text("handle")}, {"handle"}},
      {"keep_awake_diagnostic", Async, Both, {}, {}},
      {"power_context", Sync, Both, {}, {}},
      // Updates and install health
      {"check_for_update_now", Async, Neither, {}, {}},
      {"accept_prompt_update", Async, Neither, {}, {}},
      {"get_update_status", Async, Neither, {}, {}},
      {"set_update_status", Async, Neither, {record("status")}, {}},
      {"log_update_check", Sync, Neither, {text("level"), text("message")}, {}},
      {"verify_signature", Async, Both, {path("filePath"), text("signature")}, {"file_path"}},
      {"open_installer", Async, Both, {path("filePath")}, {"file_path"}},
      {"launch_stage1_bootstrapper", Sync, Neither, {}, {}},
      {"launch_stage1_repair", Sync, Neither, {}, {}},
  };
}

}  // namespace

const std::vector<CatalogEntry>& command_catalog() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. Being const, the vector never reallocates afterwards, which keeps pointers to its
  // entries valid.
  static const std::vector<CatalogEntry> catalog = build();
  return catalog;
}

// Returns a pointer the caller does not own, or null for an unknown name, so check it before use.
// The name is compared byte for byte: "get_app_url" is found, "Get_App_Url" is not. The view is
// needed only during the call.
const CatalogEntry* find_catalog_entry(std::string_view name) {
  // A linear scan is enough for a table this small; if a name were listed twice, the earlier row
  // would win.
  for (const auto& e : command_catalog()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace varnex::desktop::commands
