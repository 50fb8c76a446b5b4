/*
 * Turns a path as the pages know it into an existing item on the host and hands it to the
 * registered file manager. The path is first mapped into the project's folder as text, then
 * converted to a host path, checked and resolved, so the file manager receives only canonical
 * paths of items that were found.
 */
#include "desktop/src/commands/file/file_explorer.h"

#include "common/log/log.h"
#include "common/winapi/paths.h"

#include <system_error>

namespace varnex::desktop::commands::file {
namespace {

using utils::AppHandle;

// Continues after the inserted text, so a replacement that itself contains `from` is not replaced
// again. `from` must not be empty, since it would be found at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

std::string explorer_path(const ProjectRef& project, std::string_view file_path) {
  std::string path(file_path);
  // An empty name would count as a prefix of every path in the test further down.
  if (project.name.empty() || project.path.empty()) return path;
  const std::string root = workspace_root(project.name);
  if (path.find(root) != std::string::npos) return replace_all(std::move(path), root, project.path);
  // With demo at D:\work\demo, "demo/data/a.csv" becomes "D:\work\demo/data/a.csv".
  if (path.starts_with(project.name)) return project.path + path.substr(project.name.size());
  return path;
}

Status open_file_in_explorer(const CurrentProjectInfo& project, const FileRevealer* revealer,
                             const std::string& file_path) {
  auto current = require_current_project(project);
  if (!current) return err(current.error());
  const std::string mapped = explorer_path(*current, file_path);

  auto host = winapi::to_host_path(mapped);
  std::error_code ec;
  // With an error code, exists gives false instead of throwing, so a path that cannot be examined
  // is also reported as not found.
  if (!host || !std::filesystem::exists(*host, ec)) return err("File not found: " + mapped);
  // Links are resolved here, so the file manager selects the target and not the link.
  const auto canonical = std::filesystem::canonical(*host, ec);
  if (ec) return err("Failed to resolve path: " + ec.message());
  auto shown = winapi::to_windows_path(canonical);
  VLOG_INFO(kFileExplorerLogTarget, "Opening file in explorer: {}", shown ? *shown : canonical.string());

  // Checked last, so a missing file is reported as such even when no file manager is registered.
  if (!revealer || !revealer->reveal) return err("Failed to open in file explorer: no file manager is available");
  if (auto revealed = revealer->reveal(canonical); !revealed)
    return err("Failed to open in file explorer: " + revealed.error());
  return {};
}

std::vector<CommandRow> file_explorer_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"open_file_in_explorer", Form::Sync, kFileExplorerLogTarget},
                         args(arg::path("filePath"), arg::state<CurrentProjectInfo>("current_project"), arg::app()),
                         logs(show<0>("file_path")),
                         [](std::string file_path, std::shared_ptr<CurrentProjectInfo> project, AppHandle app) {
                           auto revealer = app.state().try_get<FileRevealer>();
                           return open_file_in_explorer(*project, revealer.get(), file_path);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands::file
