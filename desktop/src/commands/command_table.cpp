#include "desktop/src/commands/setup/setup_rows.h"
#include "desktop/src/commands/setup/setup_state_rows.h"
#include "desktop/src/commands/setup/check_disk_space.h"
#include "desktop/src/commands/setup/start_image_pull_from_env.h"
#include "desktop/src/commands/setup/handle_image_selection.h"
#include "desktop/src/commands/setup/clear_and_start_from_scratch.h"
#include "desktop/src/commands/command_table.h"

#include "desktop/src/commands/setup/create_runtime_gateway.h"

#include "desktop/src/commands/app_lifecycle.h"
#include "desktop/src/commands/workspace_check.h"
#include "desktop/src/commands/app_info.h"
#include "desktop/src/commands/file/file_read.h"
#include "desktop/src/commands/file/file_write.h"
#include "desktop/src/commands/file/file_upload.h"
#include "desktop/src/commands/file/file_download.h"
#include "desktop/src/commands/get_local_file_tree.h"
#include "desktop/src/commands/local_session_files.h"
#include "desktop/src/commands/local_share_upload.h"
#include "desktop/src/commands/search_local_files.h"
#include "desktop/src/commands/project_session.h"
#include "desktop/src/commands/ssh_settings.h"
#include "desktop/src/commands/power.h"
#include "desktop/src/commands/open_project.h"
#include "desktop/src/commands/project_creation.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/commands/sign_out.h"
#include "desktop/src/commands/endpoint_settings.h"
#include "desktop/src/commands/file/file_explorer.h"
#include "desktop/src/commands/get_all_local_runtime_files.h"
#include "desktop/src/commands/update.h"
#include "desktop/src/commands/installer_launch.h"
#include "desktop/src/commands/verify_signature.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace varnex::desktop::commands {

using utils::AppHandle;

CommandTable::CommandTable(std::vector<CommandRow> rows) {
  for (auto& row : rows) {
    if (find(row.name)) {
      std::fprintf(stderr, "command registered twice: %s\n", row.name.c_str());
      std::abort();
    }
    rows_.push_back(std::make_shared<const CommandRow>(std::move(row)));
  }
}

std::shared_ptr<const CommandRow> CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_) {
    if (row->name == name) return row;
  }
  return nullptr;
}

namespace {

// `relaunch_app` is never answered: the program ends and starts again while its worker waits here.
[[noreturn]] void wait_for_process_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Each command's row, in the order of the command catalogue. Rows join as their handlers are written.
std::vector<CommandRow> program_rows() {
  std::vector<CommandRow> rows;
  // Desktop shell and shared services
  rows.push_back(command({"get_app_url", Form::Sync, "varnex_desktop_lib::commands::app_info"}, args(), logs(),
                         []() -> Result<std::string> { return get_app_url(); }));
  rows.push_back(command({"get_effective_platform", Form::Sync, "varnex_desktop_lib::commands::app_info"}, args(), logs(),
                         []() -> Result<std::string> { return get_effective_platform(); }));
  rows.push_back(command({"pre_relaunch_cleanup", Form::Async, kLifecycleCommandsLogTarget, Entry::Neither},
                         args(arg::app()), logs(), [](AppHandle app) -> Status { return pre_relaunch_cleanup(app); }));
  rows.push_back(command({"relaunch_app", Form::Async, kLifecycleCommandsLogTarget, Entry::Neither}, args(arg::app()),
                         logs(), [](AppHandle app) -> Status {
                           relaunch_app(app);
                           wait_for_process_end();
                         }));
  // Local runtime platform
  for (auto& row : setup::wsl_setup_rows()) rows.push_back(std::move(row));
  // Service API, gateway and account: the signed-in user
  for (auto& row : user_info_rows()) rows.push_back(std::move(row));
  for (auto& row : sign_out_rows()) rows.push_back(std::move(row));
  for (auto& row : endpoint_settings_rows()) rows.push_back(std::move(row));
  // Service API, gateway and account: gateway ownership
  for (auto& row : setup::gateway_command_rows()) rows.push_back(std::move(row));
  // Container engine and runtime monitoring
  rows.push_back(command({"check_workspace_ready", Form::Async, kWorkspaceCheckLogTarget, Entry::RecordOnly},
                         args(arg::app()), logs(),
                         [](AppHandle app) { return check_workspace_ready(app); })
                     .with_wording({log::Level::Debug,
                                    "Command [check_workspace_ready] called — checking workspace readiness..."}));
  // Setup pipeline and workspace images
  for (auto& row : setup::setup_state_rows()) rows.push_back(std::move(row));
  for (auto& row : setup::check_disk_space_rows()) rows.push_back(std::move(row));
  for (auto& row : setup::image_pull_rows()) rows.push_back(std::move(row));
  for (auto& row : setup::image_selection_rows()) rows.push_back(std::move(row));
  for (auto& row : setup::reset_rows()) rows.push_back(std::move(row));
  // Files, projects and sessions
  for (auto& row : file::file_upload_rows()) rows.push_back(std::move(row));
  for (auto& row : file::file_read_rows()) rows.push_back(std::move(row));
  for (auto& row : search_local_files_rows()) rows.push_back(std::move(row));
  for (auto& row : get_local_file_tree_rows()) rows.push_back(std::move(row));
  for (auto& row : local_session_file_rows()) rows.push_back(std::move(row));
  for (auto& row : local_share_upload_rows()) rows.push_back(std::move(row));
  for (auto& row : file::file_write_rows()) rows.push_back(std::move(row));
  for (auto& row : file::file_download_rows()) rows.push_back(std::move(row));
  for (auto& row : open_project_rows()) rows.push_back(std::move(row));
  for (auto& row : project_session_rows()) rows.push_back(std::move(row));
  for (auto& row : ssh_settings_rows()) rows.push_back(std::move(row));
  // Power management
  for (auto& row : power_rows()) rows.push_back(std::move(row));
  for (auto& row : file::file_explorer_rows()) rows.push_back(std::move(row));
  for (auto& row : runtime_files_rows()) rows.push_back(std::move(row));
  for (auto& row : project_creation_rows()) rows.push_back(std::move(row));
  // Updates and install health
  for (auto& row : update_rows()) rows.push_back(std::move(row));
  for (auto& row : verify_signature_rows()) rows.push_back(std::move(row));
  for (auto& row : installer_launch_rows()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable* table = new CommandTable(program_rows());  // never destroyed: tasks may outlive main
  return *table;
}

}  // namespace varnex::desktop::commands
