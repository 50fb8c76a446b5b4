// Creating a project for a folder on the user's computer: the folder checks and questions of opening, the
// registration with the service for the signed-in user, then the runtime's containers re-created with the
// folder mounted. Creation does not make the folder the current project; opening it does. Creation and opening
// share the one project permit, so their container re-creations never run over each other.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/varnex_api/requests/service_request.h"

namespace varnex::desktop::commands {

inline constexpr const char* kProjectCreationLogTarget = "varnex_desktop_lib::commands::project_creation";

// The command body: "Project '{name}' created successfully at: {folder}" (the folder with "~" expanded), or the
// first error: "A project is already being opened" (an opening, creation or container re-creation holds the
// permit), the folder checks' texts, "cloud_path_declined", "No auth token found - user may not be logged in",
// the create-project request's texts, or the text of the platform's workspace mount update.
Result<std::string> create_project_with_details(
    const utils::AppHandle& app, const std::string& folder_path, const std::string& project_name,
    const std::string& description,
    const varnex_api::requests::ServiceEndpoint& endpoint = varnex_api::requests::ServiceEndpoint::process());

// The row of `create_project_with_details`.
std::vector<CommandRow> project_creation_rows();

}  // namespace varnex::desktop::commands
