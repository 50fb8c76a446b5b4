// The command rows of the session-folder commands, in the order of the command catalogue.
#include "common/text/strings.h"
#include "common/text/unicode.h"
#include "desktop/src/commands/local_session_files.h"
#include "desktop/src/commands/local_session_folders.h"
#include "desktop/src/commands/local_session_search.h"

namespace varnex::desktop::commands {

// A row joins a command's name, its argument readers, what is logged of the arguments, and a
// handler. The handler's parameters must follow the order of args(...), and the numbers in show,
// count_of and derived are positions in that same list from zero: in the rename row, show<1> is
// newTitle.
std::vector<CommandRow> local_session_file_rows() {
  using Project = std::shared_ptr<file::CurrentProjectInfo>;
  // Called anew for each row. The project is taken from held state under this key and stands last
  // in every argument list, so adding it does not shift the logged positions.
  auto project = [] { return arg::state<file::CurrentProjectInfo>("current_project"); };
  // The same target that the command bodies log to, so one filter catches both.
  const char* target = kLocalSessionFilesLogTarget;
  std::vector<CommandRow> rows;
  // The handler puts the project first, as the function expects, although it arrives last. An
  // absent folderId is passed on as an empty optional.
  rows.push_back(command({"list_session_file_tree", Form::Sync, target},
                         args(arg::path("sourceTitle"), arg::opt_path("folderId"), project()),
                         logs(show<0>("source_title"), show<1>("folder_id")),
                         [](std::string title, std::optional<std::string> folder_id, Project p) {
                           return list_session_file_tree(*p, title, folder_id);
                         }));
  rows.push_back(command({"list_local_session_files", Form::Sync, target}, args(arg::path("sourceTitle"), project()),
                         logs(show<0>("source_title")),
                         [](std::string title, Project p) { return list_local_session_files(*p, title); }));
  rows.push_back(command({"list_all_local_session_files", Form::Sync, target},
                         args(arg::path("sourceTitle"), project()), logs(show<0>("source_title")),
                         [](std::string title, Project p) { return list_all_local_session_files(*p, title); }));
  // Only the number of selected paths is logged, not the list. Both titles are plain strings, so
  // the compiler would not notice if source and destination were swapped.
  rows.push_back(command({"copy_local_session_folder", Form::Sync, target},
                         args(arg::path("sourceTitle"), arg::path("destTitle"), arg::path_list("selectedRelativePaths"),
                              project()),
                         logs(show<0>("source_title"), show<1>("dest_title"), count_of<2>("selected_count")),
                         [](std::string source, std::string dest, std::vector<std::string> selected, Project p) {
                           return copy_local_session_folder(*p, source, dest, selected);
                         }));
  rows.push_back(command({"delete_local_session_folder", Form::Sync, target},
                         args(arg::path("sourceTitle"), project()), logs(show<0>("source_title")),
                         [](std::string title, Project p) { return delete_local_session_folder(*p, title); }));
  // The old title comes first in the arguments, the log and the call; a swap would compile and
  // rename in the wrong direction.
  rows.push_back(command({"rename_local_session_folder", Form::Sync, target},
                         args(arg::path("oldTitle"), arg::path("newTitle"), project()),
                         logs(show<0>("old_title"), show<1>("new_title")),
                         [](std::string old_title, std::string new_title, Project p) {
                           return rename_local_session_folder(*p, old_title, new_title);
                         }));
  // The derived value affects only the log: the handler receives the query as sent, and the search
  // trims it itself. Page and page size stay optional up to page_window, which turns absent values
  // into page 1 and size 20.
  rows.push_back(command(
      {"search_local_session_files", Form::Sync, target},
      args(arg::path("sourceTitle"), arg::text("query"), arg::opt_u32("page"), arg::opt_u32("pageSize"), project()),
      // The query is logged as it is searched for: without surrounding white space.
      logs(show<0>("source_title"),
           derived<1>("query", [](const std::string& q) { return std::string(text::trim_unicode_space(q)); }),
           show<2>("page"), show<3>("page_size")),
      [](std::string title, std::string query, std::optional<std::uint32_t> page,
         std::optional<std::uint32_t> page_size, Project p) {
        return search_local_session_files(*p, title, query, page, page_size);
      }));
  // Takes no page arguments, since the grouped answer is returned whole.
  rows.push_back(command({"list_local_session_files_by_type", Form::Sync, target},
                         args(arg::path("sourceTitle"), project()), logs(show<0>("source_title")),
                         [](std::string title, Project p) { return list_local_session_files_by_type(*p, title); }));
  return rows;
}

}  // namespace varnex::desktop::commands
