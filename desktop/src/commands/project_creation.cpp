/*
 * Creates a project for a folder the page names: it checks the folder, has the user confirm a
 * cloud folder, registers the project through the API with the signed-in user's token and then
 * moves the platform's workspace mount to the folder. The first step that fails ends the command
 * with its error, so no project is registered for a refused folder or without a user.
 */
#include "desktop/src/commands/project_creation.h"

#include "common/log/log.h"
#include "desktop/src/commands/open_project.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/varnex_api/requests/projects.h"

namespace varnex::desktop::commands {

using utils::AppHandle;

Result<std::string> create_project_with_details(const AppHandle& app, const std::string& folder_path,
                                                const std::string& project_name, const std::string& description,
                                                const varnex_api::requests::ServiceEndpoint& endpoint) {
  // The container re-creation below would otherwise run over one that an opening started (or another creation):
  // two compose stops, downs and ups on one project at once. The permit is held until the re-creation ends.
  auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
  // try_acquire does not wait: a call that comes while another holds the permit is answered with
  // an error at once and is not queued.
  if (!permit) {
    VLOG_WARN(kProjectCreationLogTarget,
              "create_project_with_details called while a project is being opened, ignoring");
    return err("A project is already being opened");
  }
  VLOG_INFO(kProjectCreationLogTarget, "Creating project with details - name: {}, path: {}", project_name, folder_path);
  // The home directory is expanded before the path is brought into its Windows form. The steps
  // below and the final message use this result, not the text the page sent.
  const std::string folder = windows_form_folder(expand_home_dir(folder_path));
  if (auto host = check_project_folder(app, folder, kProjectCreationLogTarget); !host) return err(host.error());
  if (!confirm_cloud_folder(app, folder, ProjectAction::Create, kProjectCreationLogTarget))
    return err("cloud_path_declined");

  auto users = app.state().try_get<UserInfoState>();
  // A missing user state and a state with nobody signed in both become an empty user, and so the
  // same error.
  auto user = users ? users->signed_in_user() : std::nullopt;
  if (!user) return err("No auth token found - user may not be logged in");

  if (auto created = varnex_api::requests::create_project(user->token, project_name, description, folder, endpoint); !created)
    return err(created.error());

  auto shared = app.state().try_get<platform::SharedPlatform>();
  // Two cases share this error: nothing registered, and a registered holder whose platform pointer
  // is empty.
  if (!shared || !shared->platform) return err("state() called before manage() for platform::SharedPlatform");
  VLOG_INFO(kProjectCreationLogTarget, "Restarting VM via Platform::update_workspace_mount()...");
  if (auto mounted = shared->platform->update_workspace_mount(folder); !mounted) return err(mounted.error());
  VLOG_INFO(kProjectCreationLogTarget, "VM restarted with new mount path successfully");
  return "Project '" + project_name + "' created successfully at: " + folder;
}

std::vector<CommandRow> project_creation_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"create_project_with_details", Form::Async, kProjectCreationLogTarget},
                         args(arg::path("folderPath"), arg::text("projectName"), arg::text("description"), arg::app()),
                         logs(show<0>("folder_path"), show<1>("project_name"), show<2>("description")),
                         [](std::string folder, std::string name, std::string description, AppHandle app) {
                           // The row passes the page's arguments first and the application last,
                           // while the function takes the application first. Name and description
                           // are both strings, so the compiler would not notice them swapped.
                           return create_project_with_details(app, folder, name, description);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
