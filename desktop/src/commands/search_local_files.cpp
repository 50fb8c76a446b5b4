/*
 * Searches the current project's folder by name and offers the search as a command. The row hands
 * the query, the limit and the shared project state to the search, which turns the project path
 * into a host folder and opens it as the boundary for everything that follows. The project folder
 * itself and then each walked entry go through one matcher, which also turns a match into its
 * workspace path. The search ends when the limit is reached or the walk is done.
 */
#include "desktop/src/commands/search_local_files.h"

#include "common/fs/contained.h"
#include "common/fs/walk.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/unicode.h"
#include "common/winapi/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace varnex::desktop::commands {

void to_json(nlohmann::ordered_json& j, const FileSearchItem& item) {
  j = nlohmann::ordered_json::object();
  j["name"] = item.name;
  j["path"] = item.path;
  j["item_type"] = item.is_folder ? "folder" : "file";
}

// Plain nlohmann::json sorts its keys, so this form comes out as item_type, name, path; use the
// ordered overload where the order matters.
void to_json(nlohmann::json& j, const FileSearchItem& item) {
  j = nlohmann::json{{"name", item.name}, {"path", item.path}, {"item_type", item.is_folder ? "folder" : "file"}};
}

Result<std::vector<FileSearchItem>> search_local_files(const file::CurrentProjectInfo& info, const std::string& query,
                                                       std::optional<std::uint32_t> limit) {
  auto project = file::require_current_project(info);
  if (!project) return err(project.error());
  // Shared by two failures, a path with no host form and a folder that cannot be opened, so
  // callers see one text for both.
  const std::string missing = "Project path does not exist: " + project->path;
  auto host_folder = winapi::to_host_path(project->path);
  if (!host_folder) return err(missing);
  auto folder = fs::ContainedFolder::open(*host_folder);  // the project folder may itself be a link
  if (!folder) return err(missing);
  const std::size_t max_items = limit.value_or(200);
  // Lowered once here, while each name is lowered as it is compared. An empty query is found in
  // every name, so it lists entries up to the limit.
  const std::string needle = text::unicode_lower(query);
  VLOG_INFO(kSearchLocalFilesLogTarget, "Searching for '{}' in project: {} (limit: {})", query, project->name,
            max_items);

  std::vector<FileSearchItem> items;
  // `parts` is the path below the project folder, one element per level, and is empty for the
  // folder itself.
  auto consider = [&](const std::string& name, const std::vector<std::string>& parts, unsigned kind) {
    // Names on disk can be any bytes, but nlohmann's dump() throws on invalid UTF-8 by default, so
    // one such name could spoil the whole answer.
    if (name.empty() || !text::is_valid_utf8(name)) return;
    if (text::unicode_lower(name).find(needle) == std::string::npos) return;
    std::string host = project->path;
    for (const auto& p : parts) host = winapi::join_windows_path(host, p);
    bool is_folder = kind == S_IFDIR;
    // O_PATH gives a descriptor that is enough for fstat, needs no read permission on the target
    // and does not block on a pipe.
    if (kind == S_IFLNK) {
      // What it leads to decides, read only while that is inside the project; anything else is a file.
      auto target = folder->open(parts, O_PATH);
      struct stat st {};
      is_folder = target && ::fstat(target->get(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    items.push_back(FileSearchItem{name, file::host_path_to_vm(project->path, project->name, host), is_folder});
  };
  // With a limit of 0 even the project folder must stay out, and it is added without a size check
  // of its own.
  if (max_items > 0) {
    consider(winapi::windows_file_name(project->path), {}, S_IFDIR);
    // Errors met during the walk are ignored, so they can shorten the list but do not fail the
    // search.
    fs::walk_beneath(
        folder->handle(),
        [&](const fs::WalkEntry& e) {
          if (items.size() >= max_items) return fs::WalkStep::Stop;
          consider(e.name(), e.parts, e.kind);
          return fs::WalkStep::Continue;
        },
        [](const fs::WalkError&) {});
  }
  VLOG_INFO(kSearchLocalFilesLogTarget, "Found {} matching items for query '{}'", items.size(), query);
  return items;
}

std::vector<CommandRow> search_local_files_rows() {
  using Project = std::shared_ptr<file::CurrentProjectInfo>;
  std::vector<CommandRow> rows;
  rows.push_back(command({"search_local_files", Form::Sync, kSearchLocalFilesLogTarget},
                         args(arg::text("query"), arg::opt_u32("limit"),
                              arg::state<file::CurrentProjectInfo>("current_project")),
                         logs(show<0>("query"), show<1>("limit")),
                         [](std::string query, std::optional<std::uint32_t> limit, Project project) {
                           return search_local_files(*project, query, limit);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
