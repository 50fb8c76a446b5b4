/*
 * Copies, deletes and renames session folders inside the open project. Each operation checks its
 * titles before they become path parts, then works through handles opened beneath the project
 * folder; the Windows-style host paths built along the way serve only messages and logs. Copy
 * gathers a list of relative paths and treats each file on its own, so one bad file costs a count
 * and not the whole call. Delete and rename go through open_history and act on the entry named by
 * the title within that handle, answering an absent folder with a zero count.
 */
#include "desktop/src/commands/local_session_folders.h"

#include "common/log/log.h"
#include "common/winapi/paths.h"
#include "desktop/src/commands/local_session_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnex::desktop::commands {
namespace {

constexpr const char* kLeadsOut = "leads outside the project folder";

// An escape is reported in fixed words and its carried text is dropped; other failures pass their
// text through.
std::string error_text(const fs::ContainedError& e) { return e.escapes ? std::string(kLeadsOut) : e.text; }

// `a` is taken by value, so the copy loop can reuse the same base parts for every file.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `History` opened beneath the project folder: the handle, nothing when it is absent, or an error text when it
// leads out of the project.
Result<std::optional<fs::UniqueFd>> open_history(const OpenedProject& project, const std::string& host_shown) {
  // O_DIRECTORY refuses a plain file at this name, so that case ends up as absent below. Only an
  // escape is turned into an error.
  auto fd = project.folder.open({std::string(kHistoryFolder)}, O_RDONLY | O_DIRECTORY);
  if (fd) return std::optional<fs::UniqueFd>(std::move(fd).value());
  if (fd.error().escapes) return err(file::outside_project(host_shown));
  return std::optional<fs::UniqueFd>();
}

}  // namespace

// The JSON library finds these functions by argument type, so they must stay in the namespace of
// the result structs. ordered_json keeps the keys as written here.
void to_json(nlohmann::ordered_json& j, const SessionFolderCopyResult& r) {
  j = nlohmann::ordered_json{{"copied", r.copied}, {"skipped", r.skipped}, {"dest_virtual_path", r.dest_virtual_path}};
}
void to_json(nlohmann::ordered_json& j, const SessionFolderDeleteResult& r) {
  j = nlohmann::ordered_json{{"deleted", r.deleted}, {"source_virtual_path", r.source_virtual_path}};
}
void to_json(nlohmann::ordered_json& j, const SessionFolderRenameResult& r) {
  j = nlohmann::ordered_json{
      {"renamed", r.renamed}, {"source_virtual_path", r.source_virtual_path}, {"dest_virtual_path", r.dest_virtual_path}};
}

// Joins three sources into one list: the notebook, the context files and the selection. The files
// are then copied one by one with no rollback, so those copied before a failure stay in place and
// the two counts tell the caller how far it went.
Result<SessionFolderCopyResult> copy_local_session_folder(const file::CurrentProjectInfo& info,
                                                          const std::string& source_title,
                                                          const std::string& dest_title,
                                                          const std::vector<std::string>& selected) {
  if (auto ok = validate_session_title(source_title); !ok) return err(ok.error());
  if (auto ok = validate_session_title(dest_title); !ok) return err(ok.error());
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  const auto [source_host, dest_host] = history_dirs(project->ref.path, source_title, dest_title);
  const auto source_parts = session_parts(source_title);
  const auto dest_parts = session_parts(dest_title);

  // Made before the source is looked at, so a missing source session still leaves a destination
  // folder and a successful result with nothing copied.
  if (auto made = project->folder.make_folders(dest_parts); !made)
    return err(fmt::format("Failed to create destination folder {}: {}", dest_host, error_text(made.error())));

  std::vector<std::string> list;
  // O_PATH is enough for fstat and neither needs read permission nor waits on a pipe. A missing
  // notebook is simply not listed, so by itself it does not raise `skipped`.
  if (auto nb = project->folder.open(concat(source_parts, {"note.ipynb"}), O_PATH)) {
    struct stat st {};
    if (::fstat(nb->get(), &st) == 0 && S_ISREG(st.st_mode)) list.emplace_back("note.ipynb");
  }
  if (auto contexts = project->folder.open(concat(source_parts, {"contexts"}), O_RDONLY | O_DIRECTORY)) {
    std::size_t files = 0;
    fs::walk_beneath(
        contexts->get(),
        [&](const fs::WalkEntry& e) {
          // Entries of other kinds are passed over before the counter, so they do not use up the
          // file limit.
          if (e.kind != S_IFREG) return fs::WalkStep::Continue;
          // Counting comes before the test: with a limit of 3, the fourth file stops the walk
          // before it is listed, and the three before it are still copied.
          if (++files > kMaxSessionWalkFiles) return fs::WalkStep::Stop;
          // The walk's parts start below `contexts`, while the list is relative to the session
          // folder: parts `a`, `b.json` become `contexts/a/b.json`.
          list.push_back("contexts/" + relative_slash_path(e.parts));
          return fs::WalkStep::Continue;
        },
        [](const fs::WalkError&) {});
  }
  for (const auto& rel : selected) {
    if (is_suspicious_relative_path(rel)) {
      VLOG_WARN(kLocalSessionFilesLogTarget, "[copy_local_session_folder] rejecting suspicious relative path: {}", rel);
      continue;
    }
    list.push_back(rel);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. If the selection
  // names note.ipynb again, the list note.ipynb, contexts/a.json, note.ipynb shrinks to two
  // entries and the notebook is copied and counted once. Equality is by exact text.
  std::stable_sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());

  SessionFolderCopyResult result;
  result.dest_virtual_path = session_virtual_path(project->ref.name, dest_title);
  for (const auto& rel : list) {
    const auto names = fs::path_names(rel);
    const std::string source_file = winapi::join_windows_path(source_host, rel);
    const std::string dest_file = winapi::join_windows_path(dest_host, rel);
    // Without blocking on a pipe that stands at the name; only a regular file is copied.
    auto source = names.empty() ? fs::ContainedResult<fs::UniqueFd>(fs::ContainedError{false, "no name"})
                                : project->folder.open(concat(source_parts, names), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    // The type is read from the opened handle, not from the path again, so what is checked is what
    // gets copied. The open must be tested first, as there is no descriptor to ask otherwise.
    if (!source || ::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      VLOG_WARN(kLocalSessionFilesLogTarget, "[copy_local_session_folder] source file missing, skipping: {}",
                source_file);
      ++result.skipped;
      continue;
    }
    ::fcntl(source->get(), F_SETFL, ::fcntl(source->get(), F_GETFL) & ~O_NONBLOCK);
    // The same relative names are used on both sides, so subfolders of the source session are kept
    // in the destination.
    auto copied = project->folder.copy_file_from(source->get(), concat(dest_parts, names));
    if (!copied) {
      // The flag only chooses the log text, naming either the parent folder or the file; both
      // cases count as one skipped file.
      if (copied.error().in_parents) {
        VLOG_WARN(kLocalSessionFilesLogTarget, "[copy_local_session_folder] failed to create parent {}: {}",
                  winapi::windows_parent(dest_file).value_or(dest_file), error_text(copied.error()));
      } else {
        VLOG_WARN(kLocalSessionFilesLogTarget, "[copy_local_session_folder] copy failed {} -> {}: {}", source_file,
                  dest_file, error_text(copied.error()));
      }
      ++result.skipped;
      continue;
    }
    // Every pass ends in exactly one of the two counters, so copied plus skipped equals the length
    // of the list after duplicates are removed.
    ++result.copied;
  }
  VLOG_INFO(kLocalSessionFilesLogTarget, "[copy_local_session_folder] done: copied={}, skipped={}, dest={}",
            result.copied, result.skipped, result.dest_virtual_path);
  return result;
}

// `deleted` counts the session folder and not the files in it: 0 for an absent folder, 1 after a
// removal.
Result<SessionFolderDeleteResult> delete_local_session_folder(const file::CurrentProjectInfo& info,
                                                              const std::string& source_title) {
  if (auto ok = validate_session_title(source_title, "delete_local_session_folder"); !ok) return err(ok.error());
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  const std::string host = session_context_dir(project->ref.path, source_title);
  // Built up front so that the `absent` answer already carries the virtual path, with `deleted`
  // still 0.
  SessionFolderDeleteResult result{0, session_virtual_path(project->ref.name, source_title)};
  auto absent = [&] {
    VLOG_INFO(kLocalSessionFilesLogTarget, "[delete_local_session_folder] folder already absent (idempotent no-op): {}",
              host);
    return result;
  };
  auto history = open_history(*project, host);
  if (!history) return err(history.error());
  if (!*history) return absent();
  // Borrowed from `history`, which must stay alive as long as this number is used.
  const int history_fd = (*history)->get();

  struct stat own {};
  // Looks at the entry itself, so a link is seen as a link and can be judged separately below. A
  // link whose target is gone then counts as absent and stays in place.
  if (::fstatat(history_fd, source_title.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return absent();
  bool folder = S_ISDIR(own.st_mode);
  if (S_ISLNK(own.st_mode)) {
    // A link is judged by where it leads, while that is inside the project; only the link is ever removed.
    auto followed = project->folder.open(session_parts(source_title), O_PATH);
    if (!followed) {
      if (followed.error().escapes) return err(file::outside_project(host));
      return absent();
    }
    struct stat st {};
    // If the target cannot be examined it does not count as a folder, and the call refuses instead
    // of removing.
    folder = ::fstat(followed->get(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!folder) {
    VLOG_WARN(kLocalSessionFilesLogTarget, "[delete_local_session_folder] target exists but is not a directory: {}",
              host);
    return err(fmt::format("Refusing to delete {}: not a directory", host));
  }
  // Removal goes by name beneath the handle already held, so `History` is not looked up a second
  // time.
  auto removed = fs::remove_tree_at(history_fd, source_title);
  if (!removed) {
    VLOG_ERROR(kLocalSessionFilesLogTarget, "[delete_local_session_folder] failed to delete {}: {}", host,
               removed.error());
    return err(fmt::format("Failed to delete session folder {}: {}", host, removed.error()));
  }
  VLOG_INFO(kLocalSessionFilesLogTarget, "[delete_local_session_folder] removed {} ({})", host,
            result.source_virtual_path);
  result.deleted = 1;
  return result;
}

// The order of the checks decides the answer: equal titles first, then an absent source, then a
// taken destination, and only then the rename. The entry itself is renamed, so a link keeps its
// target.
Result<SessionFolderRenameResult> rename_local_session_folder(const file::CurrentProjectInfo& info,
                                                              const std::string& old_title,
                                                              const std::string& new_title) {
  if (auto ok = validate_session_title(old_title); !ok) return err(ok.error());
  if (auto ok = validate_new_title(new_title); !ok) return err(ok.error());
  // Only the project's reference is needed for the paths and the no-op answer; its folder is
  // opened after the equal-title case.
  auto ref = file::require_current_project(info);
  if (!ref) return err(ref.error());
  // Named copies rather than a structured binding: the lambda below captures them.
  const auto dirs = history_dirs(ref->path, old_title, new_title);
  const auto& source_host = dirs.first;
  const auto& dest_host = dirs.second;
  SessionFolderRenameResult result{0, session_virtual_path(ref->name, old_title),
                                   session_virtual_path(ref->name, new_title)};
  // Without this case the check for a taken destination would find the source folder itself and
  // report an error.
  if (old_title == new_title) {
    VLOG_INFO(kLocalSessionFilesLogTarget, "[rename_local_session_folder] old_title == new_title, no-op: {}",
              source_host);
    return result;
  }
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  auto absent = [&] {
    VLOG_INFO(kLocalSessionFilesLogTarget, "[rename_local_session_folder] source folder absent (idempotent no-op): {}",
              source_host);
    return result;
  };
  auto history = open_history(*project, source_host);
  if (!history) return err(history.error());
  if (!*history) return absent();
  const int history_fd = (*history)->get();
  // Tested before the destination, so repeating a finished rename of A to B reports a no-op and
  // not that B exists. A link leading outside is not absent: it goes on, since the rename moves
  // the link without following it.
  if (auto source = project->folder.open(session_parts(old_title), O_PATH); !source && !source.error().escapes)
    return absent();
  struct stat st {};
  // Not following links means that even a link with no target makes the new title taken.
  if (::fstatat(history_fd, new_title.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    VLOG_WARN(kLocalSessionFilesLogTarget, "[rename_local_session_folder] destination already exists: {}", dest_host);
    return err("destination already exists");
  }
  // Never over something that appeared since the look above.
  if (::renameat2(history_fd, old_title.c_str(), history_fd, new_title.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because the logging calls that follow may change errno.
    const int e = errno;
    // The same text as for the earlier look, so callers see one error whichever check finds the
    // destination taken.
    if (e == EEXIST) {
      VLOG_WARN(kLocalSessionFilesLogTarget, "[rename_local_session_folder] destination already exists: {}", dest_host);
      return err("destination already exists");
    }
    VLOG_ERROR(kLocalSessionFilesLogTarget, "[rename_local_session_folder] failed to rename {} -> {}: {}", source_host,
               dest_host, std::strerror(e));
    return err(fmt::format("Failed to rename {} -> {}: {}", source_host, dest_host, std::strerror(e)));
  }
  VLOG_INFO(kLocalSessionFilesLogTarget, "[rename_local_session_folder] renamed {} -> {} ({} -> {})", source_host,
            dest_host, result.source_virtual_path, result.dest_virtual_path);
  result.renamed = 1;
  return result;
}

}  // namespace varnex::desktop::commands
