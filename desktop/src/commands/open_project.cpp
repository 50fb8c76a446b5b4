/*
 * Turns a folder chosen by the user into the current project. The text is first brought to one
 * Windows form, then checked for existence, kind and drive, then put to the user if a cloud client
 * syncs it. Only after that do the current project, the file watcher and the environment file
 * change, and the background mount update starts last. A single permit, taken before anything
 * else, travels through the whole sequence and ends up with the mount update, so a second opening
 * is refused until that update lets go of it.
 */
#include "desktop/src/commands/open_project.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "desktop/src/commands/file/file_upload.h"
#include "desktop/src/commands/file/project_context.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/watch/watcher_manager.h"

#include <filesystem>
#include <system_error>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Folds both separators and letter case so one prefix test covers each spelling: "\\WSL$\Ubuntu"
// becomes "//wsl$/ubuntu". Bytes outside A-Z and the backslash stay as they are, which keeps UTF-8
// text intact.
std::string ascii_lower_slashed(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty when the folder has no host path, as for a drive letter that is not mapped; callers treat
// that as a folder that does not exist.
std::optional<std::filesystem::path> host_folder(std::string_view folder) {
  auto host = winapi::to_host_path(folder);
  if (!host) return std::nullopt;
  return *host;
}

// Takes the permit by value: an early return destroys it and frees the gate, while the normal path
// moves it on into the spawned update.
void start_platform_mount_update(const AppHandle& app, const std::string& folder,
                                 services::ProjectOpenPermit permit) {
  auto shared = app.state().try_get<platform::SharedPlatform>();
  if (!shared || !shared->platform) {
    // Start-up always registers the platform; without it there is nothing to remount and the permit goes back.
    VLOG_ERROR(kOpenProjectLogTarget, "state() called before manage() for platform::SharedPlatform");
    return;
  }
  local_runtime::spawn_mount_update(app, shared->platform->name(), folder, shared->platform,
                                           std::move(permit));
}

// With a signed-in user, a detached task tells the service the project was opened now; nobody waits for it and
// its outcome changes nothing but the log.
void stamp_last_opened(const AppHandle& app, const std::string& project_id) {
  auto users = app.state().try_get<UserInfoState>();
  auto user = users ? users->signed_in_user() : std::nullopt;
  if (!user) return;
  auto update = app.state().try_get<ProjectLastOpenedUpdate>();
  if (!update || !update->send) return;
  // The token and the id are captured as copies because the references passed in may be gone when
  // the task runs. The stop token is unnamed, so a request already under way is not cut short by
  // it.
  tasks::spawn("project-last-opened", [update, token = user->token, project_id](std::stop_token) {
    if (auto sent = update->send(token, project_id)) {
      VLOG_INFO(kOpenProjectLogTarget, "Successfully updated project last_opened_at");
    } else {
      VLOG_WARN(kOpenProjectLogTarget, "Failed to update project last_opened_at: {}", sent.error());
    }
  });
}

}  // namespace

const std::string kFolderNotOnDriveMessage =
    "The selected folder is not on a Windows drive and cannot be accessed by the analysis environment.\n\n"
    "Folders inside a WSL distribution (\\\\wsl.localhost\\...) or on a network share are not reachable by "
    "Varnex's compute VM.\n\n"
    "Please copy this folder to a location on a Windows drive (for example C:\\Users\\<you>\\Documents\\) and "
    "select it from there.";

std::string_view folder_location_kind_name(FolderLocationKind kind) {
  switch (kind) {
    case FolderLocationKind::DriveLetter: return "DriveLetter";
    case FolderLocationKind::WslUnc: return "WslUnc";
    case FolderLocationKind::OtherUnc: return "OtherUnc";
  }
  // Reached only for a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new kind is not handled above.
  return "OtherUnc";
}

FolderLocationKind classify_folder_location(std::string_view folder) {
  // The size test comes first so that "D:" is accepted without reading a third character.
  // "C:relative" is not a drive folder here, since Windows resolves it against the current
  // directory of that drive.
  if (folder.size() >= 2 && is_ascii_letter(folder[0]) && folder[1] == ':' &&
      (folder.size() == 2 || folder[2] == '/' || folder[2] == '\\')) {
    return FolderLocationKind::DriveLetter;
  }
  // Only the ASCII prefixes are compared, so ASCII lower-casing decides the same as full case mapping here.
  const std::string folded = ascii_lower_slashed(folder);
  // The closing slash belongs to the prefix: without it a server called "wsl.localhostx" would
  // pass for a WSL distribution.
  if (folded.starts_with("//wsl.localhost/") || folded.starts_with("//wsl$/")) return FolderLocationKind::WslUnc;
  return FolderLocationKind::OtherUnc;
}

std::string expand_home_dir(std::string_view text) {
  if (!text.starts_with('~')) return std::string(text);
  // "~ana\proj" is left alone, because only the user's own profile is known here.
  if (text.size() > 1 && text[1] != '/' && text[1] != '\\') return std::string(text);
  const std::string profile = winapi::user_profile();
  // Without a profile the tilde stays in the text; cutting it would turn "~\proj" into the rooted
  // path "\proj".
  if (profile.empty()) return std::string(text);
  return profile + std::string(text.substr(1));
}

std::string windows_form_folder(std::string_view folder) {
  // Two leading slashes mark a network path written with forward slashes, not a host path, so it
  // must reach the classification unchanged.
  if (!folder.starts_with('/') || folder.starts_with("//")) return std::string(folder);
  auto windows = winapi::to_windows_path(std::filesystem::path(std::string(folder)));
  // A host path outside the mapped drives keeps its text, is later classified as OtherUnc and gets
  // the drive warning.
  return windows ? *windows : std::string(folder);
}

bool check_path_exists(std::string_view path) {
  auto host = host_folder(windows_form_folder(expand_home_dir(path)));
  if (!host) return false;
  std::error_code ec;
  // The error_code overload turns a failed lookup, such as denied access, into false instead of an
  // exception.
  return std::filesystem::is_directory(*host, ec);
}

Status reject_non_drive_folder(const AppHandle& app, std::string_view folder) {
  const auto kind = classify_folder_location(folder);
  if (kind == FolderLocationKind::DriveLetter) return {};
  VLOG_WARN(kOpenProjectLogTarget, "Rejecting workspace folder that is not on a Windows drive (kind={}): {}",
            folder_location_kind_name(kind), folder);
  auto dialogs = app.state().try_get<ProjectDialogs>();
  // The error below is the same whether or not a dialog could be shown.
  if (dialogs && dialogs->warn) dialogs->warn(std::string(kFolderNotOnDriveTitle), kFolderNotOnDriveMessage);
  return err("wsl_unc_path_unsupported");
}

Result<std::filesystem::path> check_project_folder(const AppHandle& app, const std::string& folder,
                                                   const char* log_target) {
  // Folders off the drives have no host form here; they go straight to the refusal below.
  std::optional<std::filesystem::path> host;
  if (classify_folder_location(folder) == FolderLocationKind::DriveLetter) {
    host = host_folder(folder);
    std::error_code ec;
    // One lookup serves both tests below, so existence and kind describe the same moment. A lookup
    // error is reported as a missing folder.
    const auto status = host ? std::filesystem::status(*host, ec) : std::filesystem::file_status{};
    if (!host || ec || !std::filesystem::exists(status)) return err("Project folder does not exist: " + folder);
    if (!std::filesystem::is_directory(status)) return err("Project path is not a directory: " + folder);
    VLOG_INFO(log_target, "Project path validated: {}", folder);
  }
  if (auto rejected = reject_non_drive_folder(app, folder); !rejected) return err(rejected.error());
  // Dereferencing is valid because the refusal above lets only DriveLetter through, and that
  // branch returned early unless it had filled the host path.
  return *host;
}

bool confirm_cloud_folder(const AppHandle& app, const std::string& folder, ProjectAction action,
                          const char* log_target) {
  auto provider = file::detect_cloud_storage_provider(folder);
  if (!provider) return true;
  VLOG_WARN(log_target, "Project folder is inside a cloud-synced directory (provider={}): {}", *provider, folder);
  const std::string message = "The selected folder is located in " + *provider +
                              " cloud storage.\n\nCloud-synced folders may reduce performance and cause intermittent "
                              "file access errors during analysis.\n\nWe recommend using a local folder instead.";
  auto dialogs = app.state().try_get<ProjectDialogs>();
  // A missing record or an empty callback leaves this false, so a synced folder is declined when
  // nobody can be asked.
  bool confirmed = dialogs && dialogs->confirm &&
                   dialogs->confirm("Cloud Storage Folder Detected", message, "Continue Anyway",
                                    "Select a Different Folder");
  // The action changes only the log wording; the dialog text is the same for both.
  const bool create = action == ProjectAction::Create;
  if (confirmed) {
    VLOG_INFO(log_target, "User confirmed {} project in cloud folder: {}", create ? "creating" : "opening", folder);
  } else {
    VLOG_INFO(log_target, "User declined to {} project in cloud folder: {}", create ? "create" : "open", folder);
  }
  return confirmed;
}

Result<std::string> open_project(const AppHandle& app, const std::string& folder_path,
                                 const std::optional<std::string>& project_id,
                                 const std::optional<std::string>& project_name) {
  // Does not wait for a busy gate. The permit is a local, so each early return below gives it
  // back.
  auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
  if (!permit) {
    VLOG_WARN(kOpenProjectLogTarget, "open_project called while another open is in progress, ignoring");
    return err("A project is already being opened");
  }
  VLOG_INFO(kOpenProjectLogTarget, "Opening project - path: {}, project_id: {}, project_name: {}", folder_path,
            project_id.value_or("None"), project_name.value_or("None"));
  const std::string folder = windows_form_folder(expand_home_dir(folder_path));

  auto host = check_project_folder(app, folder, kOpenProjectLogTarget);
  if (!host) return err(host.error());
  if (!confirm_cloud_folder(app, folder, ProjectAction::Open, kOpenProjectLogTarget)) return err("cloud_path_declined");

  // The name is passed on even when empty, which clears the name of the project opened before.
  if (auto info = app.state().try_get<file::CurrentProjectInfo>()) info->set(folder, project_name);

  if (auto watchers = app.state().try_get<watch::WatcherManagerState>()) {
    // The manager is shared state, so starting it needs its mutex. It watches the host path, while
    // the current project keeps the Windows form.
    std::lock_guard lock(watchers->mutex);
    watchers->manager.start(app, host->string());
  }

  utils::EnvEntries entries;
  if (project_name) {
    VLOG_INFO(kOpenProjectLogTarget, "✓ Project name stored in global state");
    entries.emplace_back("PROJECT_NAME", *project_name);
  }
  // The runtime sees drives under /mnt: "C:\Work\Demo" becomes "/mnt/c/Work/Demo".
  auto vm_path = platform::to_vm_mount_path(folder);
  if (!vm_path) return err(vm_path.error());
  VLOG_INFO(kOpenProjectLogTarget, "WSL workspace path: {}", *vm_path);
  entries.emplace_back("WORKSPACE_HOST_PATH", *vm_path);
  VLOG_INFO(kOpenProjectLogTarget, "Writing {} env var(s) to .env file...", entries.size());
  // Must come before the mount update starts, so that the new values are already on disk when it
  // runs. A failed write ends the opening and frees the permit.
  if (auto written = utils::write_env_file(utils::env_file_path(), entries); !written) return err(written.error());
  VLOG_INFO(kOpenProjectLogTarget, "✓ Env vars written to .env file");

  // Placed after the steps that can fail, so an opening that returned an error is not stamped.
  if (project_id) stamp_last_opened(app, *project_id);

  VLOG_INFO(kOpenProjectLogTarget, "Triggering workspace mount update in background...");
  // Exactly one branch runs and moves the permit out; it must not be used after this point.
  if (auto starter = app.state().try_get<MountUpdateStarter>(); starter && starter->start) {
    starter->start(app, folder, std::move(*permit));
  } else {
    start_platform_mount_update(app, folder, std::move(*permit));
  }
  VLOG_INFO(kOpenProjectLogTarget, "Workspace mount update triggered successfully");
  return "Project opening initiated at: " + folder;
}

std::vector<CommandRow> open_project_rows() {
  std::vector<CommandRow> rows;
  // The order of args has to match the lambda's parameters, and the show indexes count the same
  // positions: 0 is folderPath, 2 is projectName.
  rows.push_back(command({"open_project", Form::Async, kOpenProjectLogTarget},
                         args(arg::path("folderPath"), arg::opt_text("projectId"), arg::opt_text("projectName"),
                              arg::app()),
                         logs(show<0>("folder_path"), show<1>("project_id"), show<2>("project_name")),
                         [](std::string folder, std::optional<std::string> id, std::optional<std::string> name,
                            AppHandle app) { return open_project(app, folder, id, name); }));
  rows.push_back(command({"check_path_exists", Form::Sync, kOpenProjectLogTarget}, args(arg::path("path")),
                         logs(show<0>("path")), [](std::string path) -> Result<bool> {
                           return check_path_exists(path);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
