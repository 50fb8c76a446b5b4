/*
 * Checks session titles and lists what lies in a session's folder below a project's History
 * folder, either as a flat list of files at any depth or as one folder level with metadata. A
 * listing checks the title first, then opens the current project, then opens the session folder
 * through the project's folder handle, which reports links that lead outside. A refused title or
 * id, or a project that can't be opened, is an error, while an absent session folder gives an
 * empty result. In the listings, the Windows paths built along the way serve log lines and error
 * text, and entries are reached through descriptors.
 */
#include "desktop/src/commands/local_session_files.h"

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "common/text/unicode.h"
#include "common/winapi/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace varnex::desktop::commands {
namespace {

bool contains_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

// The cast matters where char is signed: bytes of 0x80 and above, as in any non-ASCII UTF-8 text,
// would be negative and count as control characters.
bool has_c0_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Windows drops trailing dots and spaces from a name, so such a title names `History` itself or its parent.
bool only_dots_and_space(std::string_view trimmed) {
  // Catches what the search for ".." misses, such as "." or ". .".
  return !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c == '.' || c == ' '; });
}

// Why a title must be refused: empty, unsafe, or fine.
enum class TitleCheck { Fine, Empty, Unsafe };
// Emptiness is judged on the trimmed title, but the unsafe characters are looked for in the whole
// one, so a line break at the end is still found. "v1.2" is Fine, while "a..b" and "a:b" are
// Unsafe.
TitleCheck check_title(std::string_view title) {
  auto trimmed = text::trim_unicode_space(title);
  if (trimmed.empty()) return TitleCheck::Empty;
  if (title.find("..") != std::string_view::npos || contains_any(title, "/\\:") || has_c0_control_character(title) ||
      only_dots_and_space(trimmed))
    return TitleCheck::Unsafe;
  return TitleCheck::Fine;
}

// File names on disk can hold bytes that aren't UTF-8. The result is for showing and reporting; a
// name changed here no longer opens the file.
std::string lossy(std::string_view name) { return text::decode_utf8_lossy(name); }

}  // namespace

// --- layout ---------------------------------------------------------------------------------------------------

std::string session_context_dir(std::string_view project_path, std::string_view source_title) {
  // Joins text without looking at the disk or checking the title, so callers validate the title
  // first.
  return winapi::join_windows_path(project_path, {kHistoryFolder, source_title});
}

std::pair<std::string, std::string> history_dirs(std::string_view project_path, std::string_view first_title,
                                                 std::string_view second_title) {
  return {session_context_dir(project_path, first_title), session_context_dir(project_path, second_title)};
}

std::string session_virtual_path(std::string_view project_name, std::string_view source_title,
                                 std::optional<std::string_view> relative_path) {
  // No slash is put between the root and the project name, so the constant has to end with one.
  // Project "Alpha", title "Talk" and path "docs/a.md" give the root followed by
  // "Alpha/History/Talk/docs/a.md".
  std::string out = std::string(file::kWorkspaceUserDataRoot) + std::string(project_name) + "/History/" +
                    std::string(source_title);
  // An empty relative path counts as none, so the session folder's own path never ends in a slash.
  if (relative_path && !relative_path->empty()) {
    out += '/';
    out += *relative_path;
  }
  return out;
}

// `who` names the calling command and appears in the log line alone, not in the error.
Status validate_session_title(std::string_view title, std::string_view who) {
  switch (check_title(title)) {
    case TitleCheck::Empty: return err("source_title must not be empty");
    case TitleCheck::Unsafe:
      VLOG_WARN(kLocalSessionFilesLogTarget, "[{}] rejecting suspicious source_title: {}", who, title);
      // One text covers every unsafe title, including those refused for a colon, a control
      // character or being made up of dots and spaces.
      return err("source_title contains path separators or '..'");
    case TitleCheck::Fine: break;
  }
  return {};
}

// Applies the same check as validate_session_title, but the errors name the other argument.
Status validate_new_title(std::string_view title) {
  switch (check_title(title)) {
    case TitleCheck::Empty: return err("new_title must not be empty");
    case TitleCheck::Unsafe:
      VLOG_WARN(kLocalSessionFilesLogTarget, "[rename_local_session_folder] rejecting suspicious new_title: {}", title);
      return err("new_title contains path separators or '..'");
    case TitleCheck::Fine: break;
  }
  return {};
}

bool is_suspicious_relative_path(std::string_view path) {
  // Emptiness has to be tested first, since front() on an empty view is undefined. Two dots are
  // refused anywhere, even in "a..b". Backslashes inside the path pass; list_session_file_tree
  // turns them into slashes.
  return path.empty() || path.find("..") != std::string_view::npos || path.find(':') != std::string_view::npos ||
         path.find('\0') != std::string_view::npos || path.front() == '/' || path.front() == '\\';
}

// {"docs", "a.md"} becomes "docs/a.md". Because of the lossy decoding, two names that differ in
// invalid bytes can end up with the same path.
std::string relative_slash_path(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += lossy(n);
  }
  return out;
}

bool is_excluded_from_selection(std::string_view relative_path) {
  // Compared with case and from the session folder down: "docs/note.ipynb" and "contexts2/a.md"
  // stay selectable. The slash in the prefix is what keeps "contexts2" apart from "contexts".
  return relative_path == "note.ipynb" || relative_path == "contexts" || relative_path.starts_with("contexts/");
}

bool is_hidden_artifact(std::string_view file_name) {
  // Lower-cased first, so "Subagent_1.json" is hidden too. "conversation_a.txt" is hidden, but
  // "conversation_a.md" is not.
  const std::string lower = text::unicode_lower(file_name);
  return lower.starts_with("subagent_") || (lower.starts_with("conversation_") && lower.ends_with(".txt"));
}

std::optional<std::string> lowercase_extension(std::string_view file_name) {
  if (!text::is_valid_utf8(file_name)) return std::nullopt;
  auto dot = file_name.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".env" has none, while "a.tar.gz"
  // gives "gz". A name that ends in a dot gives an empty extension, which matches no MIME type.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::unicode_lower(file_name.substr(dot + 1));
}

// Expects the extension without its dot. One that isn't in the table gives nullopt, which the tree
// listing passes on as a null mime_type.
std::optional<std::string> mime_type_for_extension(std::string_view extension) {
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kTable = {
      {{"md", "txt", "log"}, "text/plain"},
      {{"py"}, "text/x-python"},
      {{"js", "mjs"}, "application/javascript"},
      {{"ts", "tsx"}, "application/typescript"},
      {{"json"}, "application/json"},
      {{"ipynb"}, "application/x-ipynb+json"},
      {{"html", "htm"}, "text/html"},
      {{"css"}, "text/css"},
      {{"csv"}, "text/csv"},
      {{"xml"}, "application/xml"},
      {{"yaml", "yml"}, "application/yaml"},
      {{"png"}, "image/png"},
      {{"jpg", "jpeg"}, "image/jpeg"},
      {{"gif"}, "image/gif"},
      {{"webp"}, "image/webp"},
      {{"svg"}, "image/svg+xml"},
      {{"pdf"}, "application/pdf"},
      {{"doc"}, "application/msword"},
      {{"docx"}, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {{"xls"}, "application/vnd.ms-excel"},
      {{"xlsx"}, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {{"ppt"}, "application/vnd.ms-powerpoint"},
      {{"pptx"}, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {{"zip"}, "application/zip"},
      {{"tar"}, "application/x-tar"},
      {{"gz"}, "application/gzip"},
  };
  // The table is in lower case, so a new row must be as well or it will never match.
  const std::string ext = text::unicode_lower(extension);
  for (const auto& [exts, mime] : kTable) {
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return std::string(mime);
  }
  return std::nullopt;
}

// --- the session folder on disk -------------------------------------------------------------------------------

Result<OpenedProject> open_current_project(const file::CurrentProjectInfo& info) {
  // The project's path is turned into a host path for opening, but the errors show the project's
  // own path, which is the one the user knows.
  auto ref = file::require_current_project(info);
  if (!ref) return err(ref.error());
  auto host = winapi::to_host_path(ref->path);
  if (!host) return err(fmt::format("Failed to open project folder {}: {}", ref->path, host.error()));
  auto folder = fs::ContainedFolder::open(*host);
  if (!folder) return err(fmt::format("Failed to open project folder {}: {}", ref->path, folder.error()));
  return OpenedProject{std::move(ref).value(), std::move(folder).value()};
}

// The title is one path component here, not text to be split, which is why separators in it are
// refused beforehand.
std::vector<std::string> session_parts(std::string_view source_title) {
  return {std::string(kHistoryFolder), std::string(source_title)};
}

// Calls `visit` for each file below the session folder, up to kMaxSessionWalkFiles. Unreadable
// entries are logged and don't end the walk.
void walk_session_files(int session_fd, std::string_view session_host_path, std::string_view command,
                        const std::function<void(const SessionWalkFile&)>& visit) {
  std::size_t files = 0;
  // Builds the full path of an entry for a warning, so the joining is done only when something
  // fails.
  auto shown = [&](const std::vector<std::string>& names) {
    std::string p(session_host_path);
    for (const auto& n : names) p = winapi::join_windows_path(p, lossy(n));
    return p;
  };
  fs::walk_beneath(
      session_fd,
      [&](const fs::WalkEntry& e) {
        // Folders and links are neither reported nor counted toward the limit.
        if (e.kind == S_IFDIR || e.kind == S_IFLNK) return fs::WalkStep::Continue;
        // Tested before counting, so exactly the limit is visited and the warning appears only
        // when one more file turns up.
        if (files == kMaxSessionWalkFiles) {
          VLOG_WARN(kLocalSessionFilesLogTarget, "[{}] more than {} files under {}; the rest is left out", command,
                    kMaxSessionWalkFiles, session_host_path);
          return fs::WalkStep::Stop;
        }
        ++files;
        visit(SessionWalkFile{e.parts, e.parent_fd});
        return fs::WalkStep::Continue;
      },
      [&](const fs::WalkError& e) {
        VLOG_WARN(kLocalSessionFilesLogTarget, "[{}] skipping unreadable entry: {}: {}", command, shown(e.parts),
                  e.text);
      });
}

// --- records --------------------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const LocalShareFile& f) {
  j = nlohmann::ordered_json{{"file_id", f.file_id},
                             {"original_filename", f.original_filename},
                             {"relative_path", f.relative_path},
                             {"file_size", f.file_size}};
}

void to_json(nlohmann::ordered_json& j, const SessionTreeItem& item) {
  // Made an object first, then filled in the order the keys are to appear. Values that are not set
  // are written as null, so every key is present for files and folders alike.
  j = nlohmann::ordered_json::object();
  j["name"] = item.name;
  j["path"] = item.path;
  j["type"] = item.is_folder ? "directory" : "file";
  j["size"] = or_null(item.size);
  j["last_modified"] = or_null(item.last_modified);
  // Null for folders as well, because a listing covers a single level; a deeper one is asked for
  // by its folder_id.
  j["children"] = nullptr;
  j["file_id"] = or_null(item.file_id);
  j["folder_id"] = or_null(item.folder_id);
  j["mime_type"] = or_null(item.mime_type);
  j["relative_path"] = item.relative_path;
}

void to_json(nlohmann::ordered_json& j, const SessionFileTree& tree) {
  j = nlohmann::ordered_json::object();
  j["items"] = tree.items;
  j["root_path"] = tree.root_path;
  // Null for the session folder itself, but an empty string for a folder directly below it, so the
  // two must not be merged.
  j["parent_folder_id"] = or_null(tree.parent_folder_id);
  j["current_folder_id"] = or_null(tree.current_folder_id);
  j["current_folder_name"] = or_null(tree.current_folder_name);
}

// --- commands -------------------------------------------------------------------------------------------------

namespace {

// The session folder opened for a listing, or nothing (with the command's "does not exist" line written by the
// caller) when it is absent, no folder, or leads out of the project.
std::optional<fs::UniqueFd> open_session_folder(const OpenedProject& project, std::string_view title,
                                                std::string_view command, const std::string& host_path) {
  // O_DIRECTORY makes a plain file in this place fail to open, so it is treated like a missing
  // folder.
  auto fd = project.folder.open(session_parts(title), O_RDONLY | O_DIRECTORY);
  if (fd) return std::move(fd).value();
  // Only a link that leads outside gets a warning here. Other failures return nullopt in the same
  // way, and list_session_files answers them with an empty list.
  if (fd.error().escapes)
    VLOG_WARN(kLocalSessionFilesLogTarget, "[{}] session folder leads outside the project folder: {}", command,
              host_path);
  return std::nullopt;
}

Result<std::vector<LocalShareFile>> list_session_files(const file::CurrentProjectInfo& info, const std::string& title,
                                                       std::string_view command, bool selectable_only) {
  // Comes before the project is opened, so a bad title gets its own error even when no project is
  // set.
  if (auto ok = validate_session_title(title); !ok) return err(ok.error());
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  const std::string host = session_context_dir(project->ref.path, title);
  auto session = open_session_folder(*project, title, command, host);
  if (!session) {
    VLOG_INFO(kLocalSessionFilesLogTarget, "[{}] source session folder does not exist: {} — returning empty list",
              command, host);
    return std::vector<LocalShareFile>{};
  }
  std::vector<LocalShareFile> out;
  walk_session_files(session->get(), host, command, [&](const SessionWalkFile& f) {
    std::string rel = relative_slash_path(f.names);
    // The filter runs after the walk has counted the file, so excluded files use up part of the
    // walk's limit too.
    if (selectable_only && is_excluded_from_selection(rel)) return;
    struct stat st {};
    // Looks the file up by its raw name in the folder being walked, since the decoded path might
    // not lead back to it. If this fails, the file stays in the list with size 0.
    const bool sized = ::fstatat(f.parent_fd, f.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string& name = f.names.back();
    // The path serves as the id as well. A name that isn't valid UTF-8 gives an empty
    // original_filename, while its path still shows the decoded form.
    out.push_back(LocalShareFile{rel, text::is_valid_utf8(name) ? name : std::string(), rel,
                                 sized ? static_cast<std::uint64_t>(st.st_size) : 0});
  });
  // Sorted by bytes, so "B.md" comes before "a.md". The stable sort keeps files with equal decoded
  // paths in walk order.
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalShareFile& a, const LocalShareFile& b) { return a.relative_path < b.relative_path; });
  if (selectable_only)
    VLOG_INFO(kLocalSessionFilesLogTarget, "[{}] listed {} selectable file(s) under {}", command, out.size(), host);
  else
    VLOG_INFO(kLocalSessionFilesLogTarget, "[{}] listed {} file(s) under {}", command, out.size(), host);
  return out;
}

// Drops empty segments: "a//b/" gives {"a", "b"}, and an empty id gives an empty list, which
// stands for the session folder itself.
std::vector<std::string> split_segments(std::string_view id) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes id.size(), where find returns npos and nothing is added; the next start is
  // then past the end and the loop stops.
  while (start <= id.size()) {
    auto end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    if (end > start) out.emplace_back(id.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<std::vector<LocalShareFile>> list_local_session_files(const file::CurrentProjectInfo& project,
                                                             const std::string& source_title) {
  return list_session_files(project, source_title, "list_local_session_files", true);
}

// Differs from list_local_session_files only in keeping note.ipynb and everything under contexts.
Result<std::vector<LocalShareFile>> list_all_local_session_files(const file::CurrentProjectInfo& project,
                                                                 const std::string& source_title) {
  return list_session_files(project, source_title, "list_all_local_session_files", false);
}

Result<SessionFileTree> list_session_file_tree(const file::CurrentProjectInfo& info, const std::string& source_title,
                                               const std::optional<std::string>& folder_id) {
  if (auto ok = validate_session_title(source_title); !ok) return err(ok.error());
  std::string id;
  // An empty folder_id means the session folder, the same as none at all. This matches the empty
  // parent_folder_id given out for its direct subfolders.
  const bool root = !folder_id || folder_id->empty();
  if (!root) {
    // Checks the id as it was passed in; the backslashes are replaced only afterwards.
    if (is_suspicious_relative_path(*folder_id)) {
      VLOG_WARN(kLocalSessionFilesLogTarget, "[list_session_file_tree] rejecting suspicious folder_id: {}", *folder_id);
      return err("folder_id contains '..' or absolute path");
    }
    id = *folder_id;
    // Brings the id into the slash form used for the ids in the answer: "docs\Images\" ends up as
    // "docs/Images" once the trailing slash is removed.
    std::replace(id.begin(), id.end(), '\\', '/');
    auto first = id.find_first_not_of('/');
    id = first == std::string::npos ? std::string() : id.substr(first);
    while (!id.empty() && id.back() == '/') id.pop_back();
  }
  auto project = open_current_project(info);
  if (!project) return err(project.error());

  SessionFileTree tree;
  tree.root_path = session_virtual_path(project->ref.name, source_title, root ? std::nullopt : std::optional<std::string_view>(id));
  tree.current_folder_id = id;
  const auto segments = split_segments(id);
  if (root) {
    tree.current_folder_name = source_title;
  } else {
    // For "docs/Images" the parent is "docs" and the name "Images". For "docs" there is no slash,
    // so the parent is the empty id of the session folder.
    auto slash = id.rfind('/');
    tree.parent_folder_id = slash == std::string::npos ? std::string() : id.substr(0, slash);
    tree.current_folder_name = slash == std::string::npos ? id : id.substr(slash + 1);
  }

  // `parts` and `host` grow together and name the same folder: the first is what gets opened, the
  // second is for messages.
  auto parts = session_parts(source_title);
  std::string host = session_context_dir(project->ref.path, source_title);
  for (const auto& s : segments) {
    parts.push_back(s);
    host = winapi::join_windows_path(host, s);
  }
  // Returns the tree as filled so far, so an absent folder still reports its path, ids and name,
  // with no items.
  auto absent = [&] {
    VLOG_INFO(kLocalSessionFilesLogTarget,
              "[list_session_file_tree] target folder absent: {} — returning empty listing", host);
    return tree;
  };
  // O_PATH needs no read permission on the folder itself. A folder that exists but can't be read
  // therefore gets past this point and becomes an error below, not an empty listing.
  auto target = project->folder.open(parts, O_PATH);
  if (!target) {
    if (target.error().escapes)
      VLOG_WARN(kLocalSessionFilesLogTarget, "[list_session_file_tree] target leads outside the project folder: {}",
                host);
    return absent();
  }
  struct stat target_st {};
  if (::fstat(target->get(), &target_st) != 0 || !S_ISDIR(target_st.st_mode)) return absent();
  // A descriptor opened with O_PATH can't be read from. Opening "." relative to it gives a
  // readable one for the very folder just checked, without going through the path again.
  int listing_fd = ::openat(target->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (!listing) {
    // Saved at once, because close may change errno. The descriptor still has to be closed here,
    // since fdopendir takes it over only when it succeeds.
    const int e = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    return err(fmt::format("Failed to read directory {}: {}", host, std::strerror(e)));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  // Belongs to `listing` and is closed together with it by closedir, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(listing);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because calls in the loop body may have set it.
    errno = 0;
    dirent* e = ::readdir(listing);
    if (!e) {
      if (errno != 0)
        VLOG_WARN(kLocalSessionFilesLogTarget, "[list_session_file_tree] skipping unreadable entry: {}",
                  std::strerror(errno));
      // An error ends the reading as well, and the entries gathered until then are still returned.
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names that aren't valid UTF-8 are left out here, whereas the flat lists keep them in decoded
    // form.
    if (name.empty() || !text::is_valid_utf8(name)) continue;
    std::vector<std::string> rel_names = segments;
    rel_names.push_back(name);
    const std::string rel = relative_slash_path(rel_names);
    // Only the contexts entry directly in the session folder is left out; "docs/contexts" is
    // listed. The notebook that the selection list excludes is shown here.
    if (root && name == "contexts") continue;
    // Tested before the entry's type is known, so a folder with such a name is hidden as well.
    if (is_hidden_artifact(name)) continue;
    const std::string entry_host = winapi::join_windows_path(host, name);
    struct stat st {};
    // Describes the entry itself, so for a link the time and size below are those of the link. An
    // entry that vanished since readdir is logged and skipped.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      VLOG_WARN(kLocalSessionFilesLogTarget, "[list_session_file_tree] skipping unreadable metadata for {}: {}",
                entry_host, std::strerror(errno));
      continue;
    }
    bool folder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      // Judged by where it leads while that stays inside the project; one that leads out counts as unreadable.
      auto link_parts = parts;
      link_parts.push_back(name);
      auto followed = project->folder.open(link_parts, O_PATH);
      struct stat tst {};
      // Any failure along the way, such as a dangling link or one that leads outside, makes the
      // entry a file.
      folder = followed && ::fstat(followed->get(), &tst) == 0 && S_ISDIR(tst.st_mode);
    }
    SessionTreeItem item;
    item.name = name;
    item.path = session_virtual_path(project->ref.name, source_title, rel);
    item.is_folder = folder;
    item.last_modified = text::rfc3339_utc(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                           static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    item.relative_path = rel;
    // Exactly one of folder_id and file_id is set, and it can be passed back as it is, being
    // relative to the session folder. Size and MIME type are given for files only.
    if (folder) {
      item.folder_id = rel;
    } else {
      item.size = static_cast<std::uint64_t>(st.st_size);
      item.file_id = rel;
      if (auto ext = lowercase_extension(name)) item.mime_type = mime_type_for_extension(*ext);
    }
    tree.items.push_back(std::move(item));
  }
  // "directory" before "file", then by lower-cased name; ties keep the listing's order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  // Lower-cases each name once and sorts these small keys with their indexes, rather than
  // lower-casing in every comparison or moving whole items about.
  keys.reserve(tree.items.size());
  for (std::size_t i = 0; i < tree.items.size(); ++i) keys.emplace_back(text::unicode_lower(tree.items[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool fa = tree.items[a.second].is_folder, fb = tree.items[b.second].is_folder;
    // When the kinds differ, the folder goes first whatever its name. Folder "b" with files
    // "A.txt" and "a.md" comes out as "b", "a.md", "A.txt".
    if (fa != fb) return fa;
    return a.first < b.first;
  });
  std::vector<SessionTreeItem> sorted;
  sorted.reserve(keys.size());
  // Each index appears once in the keys, so each item is moved once. This has to follow the sort,
  // because the comparison reads is_folder from tree.items.
  for (const auto& k : keys) sorted.push_back(std::move(tree.items[k.second]));
  tree.items = std::move(sorted);
  VLOG_INFO(kLocalSessionFilesLogTarget, "[list_session_file_tree] listed {} item(s) under {} (rel={})",
            tree.items.size(), host, id);
  return tree;
}

}  // namespace varnex::desktop::commands
