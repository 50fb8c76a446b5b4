#include "desktop/src/commands/file/file_write.h"

#include "common/fs/contained.h"
#include "common/log/log.h"
#include "common/winapi/paths.h"

namespace varnex::desktop::commands::file {
namespace {

struct Place {
  fs::ContainedFolder folder;
  std::vector<std::string> names;  // below the project folder
  std::string host_text;           // Windows-form, for the log
};

// Maps a workspace path onto the project folder and opens that folder for contained access. `shown` is the
// text a refusal names.
Result<Place> place_in_project(const ProjectRef& project, std::string_view mapped_host, std::string_view shown,
                               std::string_view failure_prefix) {
  auto names = names_below_project(project.path, mapped_host);
  if (!names) return err(outside_project(shown));
  auto host_folder = winapi::to_host_path(project.path);
  if (!host_folder) return err(std::string(failure_prefix) + host_folder.error());
  auto folder = fs::ContainedFolder::open(*host_folder);
  if (!folder) return err(std::string(failure_prefix) + folder.error());
  return Place{std::move(folder).value(), std::move(*names), std::string(mapped_host)};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const WriteFileResult& r) {
  j = nlohmann::ordered_json{{"message", r.message}, {"file_name", r.file_name}, {"session_id", r.session_id}};
}
void to_json(nlohmann::json& j, const WriteFileResult& r) {
  j = nlohmann::json{{"message", r.message}, {"file_name", r.file_name}, {"session_id", r.session_id}};
}

Result<WriteFileResult> write_file(const CurrentProjectInfo& project, const std::string& session_id,
                                   const std::string& file_name, std::string_view content) {
  auto current = require_current_project(project);
  if (!current) return err(current.error());
  auto host = vm_path_to_host(current->path, current->name, file_name);
  if (!host) return err(host.error());
  VLOG_INFO(kFileWriteLogTarget, "Writing file to: {}", *host);
  auto place = place_in_project(*current, *host, file_name, "Failed to write file: ");
  if (!place) return err(place.error());
  auto written = place->folder.write_file(place->names, content);
  if (!written) {
    if (written.error().escapes) return err(outside_project(file_name));
    if (written.error().in_parents) return err("Failed to create parent directories: " + written.error().text);
    return err("Failed to write file: " + written.error().text);
  }
  VLOG_INFO(kFileWriteLogTarget, "Successfully wrote file: {}", *host);
  return WriteFileResult{"Successfully saved " + file_name, file_name, session_id};
}

Result<std::string> create_folder(const CurrentProjectInfo& project, const std::string& dest_path,
                                  const std::string& folder_name) {
  auto current = require_current_project(project);
  if (!current) return err(current.error());
  const std::string shown = dest_path + "/" + folder_name;
  auto dest = vm_path_to_host(current->path, current->name, dest_path);
  if (!dest) return err(outside_project(shown));
  std::string target = *dest;
  if (!target.empty() && target.back() != '\\' && target.back() != '/') target += '\\';
  target += folder_name;
  VLOG_INFO(kFileFolderLogTarget, "Creating folder at: {}", target);
  auto place = place_in_project(*current, target, shown, "Failed to create folder: ");
  if (!place) return err(place.error());
  // A name that climbs back to the destination's parent or to the project folder names no new folder.
  if (place->names.empty()) return err("Folder already exists: " + folder_name);
  auto created = place->folder.create_folder(place->names);
  if (!created) {
    if (created.error().escapes) return err(outside_project(shown));
    return err("Failed to create folder: " + created.error().text);
  }
  if (!*created) return err("Folder already exists: " + folder_name);
  VLOG_INFO(kFileFolderLogTarget, "Successfully created folder: {}", target);
  return "Successfully created folder: " + folder_name;
}

std::vector<CommandRow> file_write_rows() {
  using Project = std::shared_ptr<CurrentProjectInfo>;
  std::vector<CommandRow> rows;
  rows.push_back(command({"write_file", Form::Async, kFileWriteLogTarget},
                         args(arg::text("sessionId"), arg::path("fileName"), arg::secret_text("content"),
                              arg::state<CurrentProjectInfo>("current_project")),
                         logs(show<0>("session_id"), show<1>("file_name"), length_of<2>("content_len")),
                         [](std::string session_id, std::string file_name, Secret<std::string> content,
                            Project project) { return write_file(*project, session_id, file_name, content.expose()); }));
  rows.push_back(command({"create_folder", Form::Async, kFileFolderLogTarget},
                         args(arg::path("destPath"), arg::path("folderName"),
                              arg::state<CurrentProjectInfo>("current_project")),
                         logs(show<0>("dest_path"), show<1>("folder_name")),
                         [](std::string dest_path, std::string folder_name, Project project) {
                           return create_folder(*project, dest_path, folder_name);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands::file
