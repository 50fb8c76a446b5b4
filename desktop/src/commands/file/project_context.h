// The open project as every project-scoped command sees it: the current-project record, the check that a
// project is open, and the mappings between a path as the workspace sees the project
// ("/home/user/user_data/<name>/...") and the project folder on the host (Windows-form text).
#pragma once

#include "common/result.h"
#include "desktop/src/services/project_gate.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands::file {

inline constexpr std::string_view kWorkspaceUserDataRoot = "/home/user/user_data/";

// Process-wide state registered at start-up; both fields absent until a project is opened. One record with the
// runtime's monitors, which decide from it whether a project is open.
using CurrentProjectInfo = services::CurrentProjectInfo;

struct ProjectRef {
  std::string path;  // Windows-form host folder
  std::string name;
};

// The open project's folder and name, or "No project path set. Please open a project folder first." /
// "No project name set. Please open a project with a name." (the path is tested first).
Result<ProjectRef> require_current_project(const CurrentProjectInfo& info);

// "/home/user/user_data/" + name: where the workspace sees the project folder.
std::string workspace_root(std::string_view project_name);

// The names below the project folder that `host_path` (Windows-form) stands for, read as Windows reads paths
// (both separators, "." ignored, ".." removing the piece before it, letters compared without case); nothing
// when it is not the folder itself or inside it, or when a piece carries a drive prefix.
std::optional<std::vector<std::string>> names_below_project(std::string_view project_path, std::string_view host_path);

// A workspace path to a host path (Windows-form) inside the project folder. Under the workspace root the rest
// becomes path elements below the folder; any other text is taken as a host path. Fails with
// "Path is outside the project folder: " + path when the result would not lie inside the folder.
Result<std::string> vm_path_to_host(std::string_view project_path, std::string_view project_name, std::string_view path);

// A host path inside the project folder to the path under which the workspace sees it; other paths come back
// with "/" separators and otherwise unchanged.
std::string host_path_to_vm(std::string_view project_path, std::string_view project_name, std::string_view host_path);

// "Path is outside the project folder: " + path
std::string outside_project(std::string_view path);

}  // namespace varnex::desktop::commands::file
