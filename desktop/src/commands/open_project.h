// Opening a project folder: the folder checks and the user's decisions, the current project, the file watcher,
// the runtime environment file, and the background mount update that re-creates the runtime's containers on the
// folder. Opening and the mount update it starts run one at a time under OPEN_PROJECT_SEMAPHORE.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/local_runtime/mount_update.h"

namespace varnex::desktop::commands {

inline constexpr const char* kOpenProjectLogTarget = "varnex_desktop_lib::commands::open_project";

enum class FolderLocationKind { DriveLetter, WslUnc, OtherUnc };
std::string_view folder_location_kind_name(FolderLocationKind kind);

// DriveLetter for "X:" alone or followed by "/" or "\"; WslUnc for \\wsl.localhost\... and \\wsl$\... (either
// separator, any letter case); OtherUnc for everything else.
FolderLocationKind classify_folder_location(std::string_view folder);

// A leading "~" alone or followed by "/" or "\" becomes the user's profile folder; other texts are unchanged.
std::string expand_home_dir(std::string_view text);

// A folder as the program keeps it: the native folder picker hands over host paths ("/home/ana/proj"), which
// take their Windows form through the drive map; any other text is returned unchanged.
std::string windows_form_folder(std::string_view folder);

// True only when the expanded path names an existing directory (links followed). Never fails.
bool check_path_exists(std::string_view path);

// The native warnings the project commands show, waiting for the user. Registered as state at start-up (the
// shell wires them to the window framework's dialog plug-in); a missing record counts as every dialog closed
// without a choice.
struct ProjectDialogs {
  // A warning with one OK button; returns when it is closed.
  std::function<void(const std::string& title, const std::string& message)> warn;
  // A warning with a confirm and a cancel button; true only when the confirm button was pressed.
  std::function<bool(const std::string& title, const std::string& message, const std::string& confirm_label,
                     const std::string& cancel_label)>
      confirm;
};

inline constexpr std::string_view kFolderNotOnDriveTitle = "Folder Location Not Supported";
extern const std::string kFolderNotOnDriveMessage;

// Success for a folder on a Windows drive; otherwise shows the "Folder Location Not Supported" warning and
// fails with "wsl_unc_path_unsupported" once it is closed.
Status reject_non_drive_folder(const utils::AppHandle& app, std::string_view folder);

// The folder checks that opening and creating a project share, on the folder in its Windows form: it must
// exist and be a directory ("Project folder does not exist: {}", "Project path is not a directory: {}") and lie
// on a Windows drive (reject_non_drive_folder). The folder's host path on success. `log_target` names the
// command that logs.
Result<std::filesystem::path> check_project_folder(const utils::AppHandle& app, const std::string& folder,
                                                   const char* log_target);

enum class ProjectAction { Open, Create };

// For a folder a cloud client keeps in sync: the warning and the "Cloud Storage Folder Detected" question, worded
// for the action. True when the folder is not synced or the user chose to go on.
bool confirm_cloud_folder(const utils::AppHandle& app, const std::string& folder, ProjectAction action,
                          const char* log_target);

// Where open_project hands the permit and the folder: starts the mount update and returns at once. Registered as
// state only by tests that record the hand-over instead; without it the platform's mount update is started.
struct MountUpdateStarter {
  std::function<void(const utils::AppHandle& app, const std::string& windows_folder,
                     services::ProjectOpenPermit permit)>
      start;
};

// The service request that stamps a project's last-opened time with the signed-in user's token. Registered as
// state by the project API client; while none is registered an opening sends nothing.
struct ProjectLastOpenedUpdate {
  std::function<Status(const std::string& token, const std::string& project_id)> send;
};

// The command body: "Project opening initiated at: " + the folder, or the error text.
Result<std::string> open_project(const utils::AppHandle& app, const std::string& folder_path,
                                 const std::optional<std::string>& project_id,
                                 const std::optional<std::string>& project_name);

// Rows of `open_project` and `check_path_exists`.
std::vector<CommandRow> open_project_rows();

}  // namespace varnex::desktop::commands
