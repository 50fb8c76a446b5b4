// The working folders of the hosted application's sessions inside the open project: one folder per session in
// `History`, named by the session's source title. This unit owns their layout and path rules, the title check,
// the shared file filters and file types, and the read-only listings the pages call (selectable files, every
// file, one folder level for a file browser). Every access goes beneath the project folder's own handle, so a
// link (at `History`, at the session folder or inside it) can never lead a listing out of the project.
#pragma once

#include "common/fs/contained.h"
#include "common/fs/walk.h"
#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::desktop::commands {

inline constexpr const char* kLocalSessionFilesLogTarget = "varnex_desktop_lib::commands::local_session_files";
inline constexpr std::string_view kHistoryFolder = "History";

// An optional field of a session answer: its value, or null when absent.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A walk of a session folder lists at most this many files; the rest is left out with one warning, so a folder
// of millions of files answers with a bounded list instead of exhausting memory.
inline constexpr std::size_t kMaxSessionWalkFiles = 200'000;

// --- layout ---------------------------------------------------------------------------------------------------

// Project folder, `History`, title (Windows-form text). No check inside: callers check the title first.
std::string session_context_dir(std::string_view project_path, std::string_view source_title);
// The session folders of two titles; the listings pass an empty second title and ignore its path.
std::pair<std::string, std::string> history_dirs(std::string_view project_path, std::string_view first_title,
                                                 std::string_view second_title);
// "/home/user/user_data/{name}/History/{title}", then "/{relative}" when a relative path is given and not empty.
std::string session_virtual_path(std::string_view project_name, std::string_view source_title,
                                 std::optional<std::string_view> relative_path = std::nullopt);

// Ok, or "source_title must not be empty" / "source_title contains path separators or '..'" (the latter with
// the warning "[<who>] rejecting suspicious source_title: {}"). Besides "..", "/", "\" and ":", a title that is
// only dots and white space (".", " . ") or holds a control character is refused the same way: "." would name
// `History` itself, and a NUL would end the name early at the file system.
Status validate_session_title(std::string_view title, std::string_view who = "local_session_files");
// The same rules for the title a folder is renamed to, with texts that name new_title.
Status validate_new_title(std::string_view title);

// A relative path or folder id from a page that must stay below its folder: not empty, no "..", no ":", no
// NUL, no leading "/" or "\".
bool is_suspicious_relative_path(std::string_view path);

// Names below the session folder joined with "/", each made valid text (what cannot be shown becomes U+FFFD).
std::string relative_slash_path(const std::vector<std::string>& names);

bool is_excluded_from_selection(std::string_view relative_path);  // note.ipynb, contexts, contexts/...
bool is_hidden_artifact(std::string_view file_name);              // subagent_*, conversation_*.txt (any case)
std::optional<std::string> lowercase_extension(std::string_view file_name);
std::optional<std::string> mime_type_for_extension(std::string_view extension);

// --- the session folder on disk -------------------------------------------------------------------------------

// The open project with its folder opened for contained access.
struct OpenedProject {
  file::ProjectRef ref;
  fs::ContainedFolder folder;
};
// require_current_project's errors unchanged; a project folder that cannot be opened fails with
// "Failed to open project folder {}: {}".
Result<OpenedProject> open_current_project(const file::CurrentProjectInfo& info);

// The names below the project folder of a session folder: History, title.
std::vector<std::string> session_parts(std::string_view source_title);

// A file met by the walk of a session folder.
struct SessionWalkFile {
  const std::vector<std::string>& names;  // below the session folder
  int parent_fd;
};

// Walks the session folder (opened from `session_fd`) without following any link, handing every entry that
// is neither a folder nor a link to `visit`. Unreadable entries are skipped with the warning
// "[<command>] skipping unreadable entry: {}". At most kMaxSessionWalkFiles files are handed on.
void walk_session_files(int session_fd, std::string_view session_host_path, std::string_view command,
                        const std::function<void(const SessionWalkFile&)>& visit);

// --- records --------------------------------------------------------------------------------------------------

// A shareable file of a session folder.
struct LocalShareFile {
  std::string file_id;
  std::string original_filename;  // "" when the name is not valid text
  std::string relative_path;
  std::uint64_t file_size = 0;
};
void to_json(nlohmann::ordered_json& j, const LocalShareFile& f);

struct SessionTreeItem {
  std::string name;
  std::string path;  // virtual path
  bool is_folder = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> last_modified;
  std::optional<std::string> file_id;
  std::optional<std::string> folder_id;
  std::optional<std::string> mime_type;
  std::string relative_path;
};
void to_json(nlohmann::ordered_json& j, const SessionTreeItem& item);

struct SessionFileTree {
  std::vector<SessionTreeItem> items;
  std::string root_path;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> current_folder_id;
  std::optional<std::string> current_folder_name;
};
void to_json(nlohmann::ordered_json& j, const SessionFileTree& tree);

// --- commands -------------------------------------------------------------------------------------------------

Result<std::vector<LocalShareFile>> list_local_session_files(const file::CurrentProjectInfo& project,
                                                             const std::string& source_title);
Result<std::vector<LocalShareFile>> list_all_local_session_files(const file::CurrentProjectInfo& project,
                                                                 const std::string& source_title);
Result<SessionFileTree> list_session_file_tree(const file::CurrentProjectInfo& project, const std::string& source_title,
                                               const std::optional<std::string>& folder_id);

// The rows of every session-folder command (listings, copy/delete/rename, search and grouping).
std::vector<CommandRow> local_session_file_rows();

}  // namespace varnex::desktop::commands
