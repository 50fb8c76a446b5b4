// Test rows shaped like the program's own commands (same names, forms, argument kinds, logged items and entry
// work), with handlers that answer what they decoded, and a count of handler runs.
#pragma once

#include "desktop/src/commands/command_table.h"

#include <string>
#include <string_view>

namespace varnex::desktop::commands::testing {

struct LocalShareFile {
  std::string path;
  std::uint64_t size = 0;
};

struct UserInfoState {
  std::string email;
};

inline constexpr std::string_view kFilesLogTarget = "varnex_desktop_lib::commands::search_local_files";
inline constexpr std::string_view kOpenProjectLogTarget = "varnex_desktop_lib::commands::open_project";
inline constexpr std::string_view kImageLogTarget = "varnex_desktop_lib::commands::setup::image_selection";
inline constexpr std::string_view kShareLogTarget = "varnex_desktop_lib::commands::local_share_upload";
inline constexpr std::string_view kGatewayLogTarget = "varnex_desktop_lib::commands::setup::create_runtime_gateway";
inline constexpr std::string_view kUserInfoLogTarget = "varnex_desktop_lib::commands::auth::user_info";
inline constexpr std::string_view kWorkspaceLogTarget = "varnex_desktop_lib::commands::workspace_check";
inline constexpr std::string_view kWriteFileLogTarget = "varnex_desktop_lib::commands::file::file_write";
inline constexpr std::string_view kSshLogTarget = "varnex_desktop_lib::commands::ssh_settings";

// Rows for search_local_files, open_project, save_image_selection, hash_local_share_files,
// create_runtime_gateway, get_user_info, check_workspace_ready, check_path_exists, write_file, set_user_info
// and ssh_unlock_key. open_project fails with "project busy" for the folder "busy"; check_path_exists answers
// true for a path that starts with "C:\".
const CommandTable& test_table();

// How often the handler of `name` ran since the last reset.
int handler_runs(std::string_view name);
void reset_handler_runs();

}  // namespace varnex::desktop::commands::testing
