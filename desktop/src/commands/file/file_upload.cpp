/*
 * Imports files into an upload folder of the open project and removes one such folder again. A
 * pick goes from the project check to the upload folder, then to the sources, either checked
 * against the window's record of chosen files or asked for in the dialog, and then to the import.
 * The import opens the upload folder once and does the rest relative to that descriptor: it finds
 * a free name, tries a hard link and falls back to a copy through a temporary file. Progress
 * events come only from the copy, while telemetry and the returned list cover both ways.
 */
#include "desktop/src/commands/file/file_upload.h"

#include "common/fs/contained.h"
#include "common/fs/walk.h"
#include "common/log/log.h"
#include "common/net/stream_io.h"
#include "common/text/strings.h"
#include "common/winapi/paths.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/app_folders/paths.h"
#include "common/telemetry/events.h"
#include "framework/chosen_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace varnex::desktop::commands::file {
namespace {

using utils::AppHandle;
namespace stdfs = std::filesystem;
using telemetry::attr;
using telemetry::EventResult;
// 256 KiB is the most one read takes, and so the finest step of progress: a file of 1 MiB is
// reported at 25, 50, 75 and 100 percent.
constexpr std::size_t kCopyBufferBytes = 262144;

// The kind name of a failed link's error, as the warning names it.
std::string error_kind_name(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EXDEV: return "CrossesDevices";
    case ENOTSUP: return "Unsupported";
    case EEXIST: return "AlreadyExists";
    case ENOENT: return "NotFound";
    default: return "Other";
  }
}

// The last component of a source as the caller named it: Windows-form text splits at both separators, a host
// path at "/" only (a backslash is an ordinary character in a host file name).
std::string source_file_name(std::string_view source) {
  // A path that starts with "/" has at least that one separator, so the search cannot miss. A
  // trailing "/" gives an empty name, which the import refuses.
  if (source.starts_with('/')) {
    auto cut = source.find_last_of('/');
    return std::string(source.substr(cut + 1));
  }
  return winapi::windows_file_name(source);
}

// Rounds down, so 100 appears only when everything is copied: 999 of 1000 gives 99. An empty file
// counts as complete, which also avoids dividing by zero. The upper bound matters when the source
// grows during the copy and more is read than `total` said.
std::uint32_t whole_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (pct > 100.0) pct = 100.0;
  if (pct < 0.0) pct = 0.0;
  return static_cast<std::uint32_t>(pct);
}

// Copies `source` into `dir_fd` as `dest_name` through a temporary file beside it, reporting progress. The
// result's error is the text the import fails with.
Status copy_through_temporary(const AppHandle& app, const stdfs::path& source, const std::string& file_name,
                              int dir_fd, const std::string& dest_name, std::uint64_t size) {
  // The search starts at the second character, so a leading dot is no extension: "a.csv" becomes
  // "a.csv.tmp", while "notes" and ".bashrc" become "notes..tmp" and ".bashrc..tmp".
  const bool has_extension = dest_name.find('.', 1) != std::string::npos;
  const std::string temp_name = dest_name + (has_extension ? ".tmp" : "..tmp");
  // The way out for failures before the rename. Callers build the text, `errno` included, before
  // this runs, so the unlink here cannot change the cause they report.
  auto fail = [&](std::string text) -> Status {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    VLOG_ERROR(kFileUploadLogTarget, "Copy fallback also failed for {} -> {}: {}", file_name, temp_name, text);
    return err(std::move(text));
  };

  fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(fmt::format("Failed to open source file {}: {}", file_name, net::errno_text(errno)));
  // Whatever stands at the temporary name goes first; the new one is made afresh and never through a link.
  ::unlinkat(dir_fd, temp_name.c_str(), 0);
  fs::UniqueFd out(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(fmt::format("Failed to create temp file {}: {}", temp_name, net::errno_text(errno)));

  auto buffer = std::make_unique<char[]>(kCopyBufferBytes);
  std::uint64_t copied = 0;
  std::uint32_t last_pct = 0;
  for (;;) {
    ssize_t got = ::read(in.get(), buffer.get(), kCopyBufferBytes);
    if (got < 0) {
      // A signal interrupted the call before any byte arrived, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return fail(fmt::format("Failed to read {}: {}", file_name, net::errno_text(errno)));
    }
    if (got == 0) break;
    // A write may take fewer bytes than offered, so the rest of the chunk is offered again from
    // `put`. A write of zero bytes is treated as an I/O error, since retrying it could loop
    // forever.
    for (ssize_t put = 0; put < got;) {
      ssize_t n = ::write(out.get(), buffer.get() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("Failed to write {}: {}", file_name, net::errno_text(n < 0 ? errno : EIO)));
      put += n;
    }
    copied += static_cast<std::uint64_t>(got);
    const std::uint32_t pct = whole_percent(copied, size);
    // An event goes out only when the whole percentage changes, which limits this loop to 100
    // events however large the file is. Progress still below 1 percent is not sent.
    if (pct != last_pct) {
      last_pct = pct;
      FileCopyProgress p{file_name, copied, size, pct};
      ipc_emit_summarized(app, "file-copy-progress", p, file_copy_progress_summary(p));
    }
  }
  // Sent whatever the loop reported: an empty file gets its only event here, and other files
  // usually see 100 twice. The sync and the rename are still to come, so the command's answer, not
  // this event, tells whether the import succeeded.
  ipc_emit(app, "file-copy-progress", FileCopyProgress{file_name, size, size, 100});
  // The bytes are flushed to disk before the file gets its final name, so that name does not stand
  // for data that is still unwritten.
  if (::fsync(out.get()) != 0) return fail(fmt::format("Failed to write {}: {}", file_name, net::errno_text(errno)));
  out = fs::UniqueFd();
  in = fs::UniqueFd();

  // Never over a file that appeared at the chosen name meanwhile: existing files are not overwritten.
  if (::renameat2(dir_fd, temp_name.c_str(), dir_fd, dest_name.c_str(), RENAME_NOREPLACE) != 0) {
    // The cause is turned into text first because the unlink that follows may overwrite `errno`.
    const std::string why = net::errno_text(errno);
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    VLOG_ERROR(kFileUploadLogTarget, "Rename after copy failed for {}: {}", file_name, why);
    return err(fmt::format("Failed to rename temp file to {}: {}", dest_name, why));
  }
  return {};
}

// Works on text alone. With a folder from the page, "/home/user/user_data/Demo/data/in///" and
// "x.csv" give "/home/user/user_data/Demo/data/in/x.csv"; without one the path is built from the
// project name and the default folder.
std::string linked_path_of(const ImportRequest& request, const std::string& final_name) {
  if (request.dest_folder) {
    std::string folder = *request.dest_folder;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder + "/" + final_name;
  }
  return fmt::format("{}{}/Project Files/{}", kWorkspaceUserDataRoot, request.project_name, final_name);
}

}  // namespace

// The first match wins, so the order matters: the named clients under Library/CloudStorage come
// before the general entry, which would otherwise claim them. The needles are lower case because
// they are compared with the folded text.
std::optional<std::string> detect_cloud_storage_provider(std::string_view path) {
  const std::string p = text::fold_for_ascii_search(path);
  auto has = [&p](std::string_view needle) { return p.find(needle) != std::string::npos; };
  // The name must be a whole component with the same separator on both sides. "OneDrive - Contoso"
  // and a file called "dropbox.txt" therefore do not match.
  auto folder = [&has](std::string_view name) {
    return has("\\" + std::string(name) + "\\") || has("/" + std::string(name) + "/");
  };
  if (has("library/mobile documents/com~apple~clouddocs")) return "iCloud Drive";
  if (has("library/cloudstorage/googledrive")) return "Google Drive";
  if (has("library/cloudstorage/onedrive")) return "OneDrive";
  if (has("library/cloudstorage/dropbox")) return "Dropbox";
  if (has("library/cloudstorage/")) return "Cloud Storage";
  if (folder("onedrive")) return "OneDrive";
  if (folder("google drive")) return "Google Drive";
  if (folder("dropbox")) return "Dropbox";
  if (folder("iclouddrive")) return "iCloud Drive";
  if (has("/run/user/") && has("gvfs")) return "Cloud Storage (GVFS)";
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, const ImportedFileLink& link) {
  j = nlohmann::ordered_json{{"original_path", link.original_path},
                             {"linked_path", link.linked_path},
                             {"filename", link.filename},
                             {"size", link.size},
                             {"method", link.method}};
}

// The first limit that is not exceeded decides: 524288 is still "lt_512kb", 524289 is "lt_10mb".
// Telemetry thus carries a range instead of the exact size.
std::string size_bucket(std::uint64_t size) {
  if (size <= 524288ULL) return "lt_512kb";
  if (size <= 10485760ULL) return "lt_10mb";
  if (size <= 104857600ULL) return "lt_100mb";
  if (size <= 1073741824ULL) return "lt_1gb";
  return "gt_1gb";
}

std::string link_fallback_reason(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM: return "permission_denied";
    case EXDEV: return "cross_device";
    case ENOTSUP: return "unsupported";
    default: return "other";
  }
}

// Asks `taken` about each candidate and returns the first it denies, so it ends only if `taken`
// denies one at some point. "archive.tar.gz" becomes "archive.tar_1.gz". "name." has an empty
// extension and becomes "name_1", losing its dot. The answer holds only for the moment of asking,
// so callers need a final step that refuses an existing name.
std::string free_name(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  const auto dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot > 0;
  std::string stem = split ? name.substr(0, dot) : name;
  const std::string extension = split ? name.substr(dot + 1) : "";
  // Reached only for an empty name, because a dot at position 0 does not split and any other split
  // leaves a stem.
  if (stem.empty()) stem = "file";
  for (std::uint64_t counter = 1;; ++counter) {
    std::string candidate = extension.empty() ? fmt::format("{}_{}", stem, counter)
                                              : fmt::format("{}_{}.{}", stem, counter, extension);
    if (!taken(candidate)) return candidate;
  }
}

Result<std::vector<ImportedFileLink>> import_file_into_project(const AppHandle& app, const ImportRequest& request) {
  // The upload folder is made and used through a handle of the project folder, so a link inside the project
  // cannot carry the imported files elsewhere.
  auto names = names_below_project(request.project_path, request.upload_folder);
  if (!names) return err("Failed to create upload directory: " + outside_project(request.upload_folder));
  auto project_host = winapi::to_host_path(request.project_path);
  if (!project_host) return err("Failed to create upload directory: " + project_host.error());
  auto project = fs::ContainedFolder::open(*project_host);
  if (!project) return err("Failed to create upload directory: " + project.error());
  // A folder refused because a link leads out is reported with the requested path, other causes
  // with their own text.
  auto folder = project->make_folders(*names);
  if (!folder) {
    return err("Failed to create upload directory: " +
               (folder.error().escapes ? outside_project(request.upload_folder) : folder.error().text));
  }
  // Borrowed from `folder`, which must stay alive until the last source is done. Using the
  // descriptor keeps later steps in this folder even if its path is replaced.
  const int dir_fd = folder->get();

  std::vector<ImportedFileLink> links;
  for (const auto& source : request.sources) {
    // Being in a cloud folder only causes a warning and an event; the file is imported like any
    // other.
    if (auto provider = detect_cloud_storage_provider(source)) {
      VLOG_WARN(kFileUploadLogTarget, "Upload source file is from cloud storage (provider={}): {}", *provider, source);
      telemetry::emit_event("cloud_folder_detected", {attr("provider", *provider)}, EventResult::ok());
    }
    const std::string file_name = source_file_name(source);
    // These would name the upload folder itself, its parent or nothing. The return ends the whole
    // batch, as do the other errors in this loop.
    if (file_name.empty() || file_name == "." || file_name == "..") return err("Invalid filename");
    // The name goes into the JSON answer and the progress events, so it must be UTF-8. The folders
    // above it need not be; see the end of the loop.
    if (!text::is_valid_utf8(file_name)) return err("Invalid filename encoding");

    // Links are not followed, so a dangling link also counts as taken. A name that fills up after
    // this check is still not overwritten: `linkat` fails on an existing name, and the copy's
    // rename refuses it.
    const std::string dest_name = free_name(file_name, [dir_fd](const std::string& candidate) {
      struct stat st;
      return ::fstatat(dir_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    });
    const std::string dest_text = winapi::join_windows_path(request.upload_folder, dest_name);

    auto source_host = winapi::to_host_path(source);
    if (!source_host) return err("Failed to read file metadata: " + source_host.error());
    struct stat st;
    if (::stat(source_host->c_str(), &st) != 0) return err("Failed to read file metadata: " + net::errno_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    const auto started = std::chrono::steady_clock::now();
    std::string method;
    // With AT_SYMLINK_FOLLOW a source that is a symbolic link yields a link to its target file,
    // matching the size `stat` read above. Both names then share one file, so a later change in
    // place shows through either.
    if (::linkat(AT_FDCWD, source_host->c_str(), dir_fd, dest_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      VLOG_INFO(kFileUploadLogTarget, "Created hard link for {} at {}", file_name, dest_text);
      method = "hard_link";
    } else {
      // Saved at once because the calls below may change `errno`, and the value is used three
      // times.
      const int link_error = errno;
      const std::string reason = link_fallback_reason(link_error);
      VLOG_WARN(kFileUploadLogTarget, "Hard link failed for {} (kind={}), falling back to copy: {}", file_name,
                error_kind_name(link_error), net::errno_text(link_error));
      // Expected wherever the source lies on another volume: a warning, not an error.
      telemetry::emit_event("file_copy_fallback", {attr("reason", reason)}, EventResult::warning(reason));
      auto copied = copy_through_temporary(app, *source_host, file_name, dir_fd, dest_name, size);
      if (!copied) return err(copied.error());
      VLOG_INFO(kFileUploadLogTarget, "Copied {} ({} bytes) to {}", file_name, size, dest_text);
      method = "copy";
    }
    // Covers the link attempt and, where it was needed, the copy. Only successful imports get
    // here.
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    telemetry::emit_timed_event("file_upload", elapsed_ms,
                                {attr("method", method), attr("size_bucket", size_bucket(size))}, EventResult::ok());
    // A picked path need not be valid text; the page gets an empty one rather than bytes JSON cannot carry.
    links.push_back(ImportedFileLink{text::is_valid_utf8(source) ? source : std::string(),
                                     linked_path_of(request, dest_name), file_name, size, method});
  }
  return links;
}

std::string not_chosen_by_user(std::string_view path) {
  return "File was not chosen by the user in this window: " + std::string(path);
}

Result<std::vector<ImportedFileLink>> pick_files_for_upload(const AppHandle& app, const std::string& window_label,
                                                            const CurrentProjectInfo& project_info,
                                                            const std::vector<std::string>& file_paths,
                                                            const std::optional<std::string>& dest_folder) {
  // The project is required before anything else, so the user is not shown a dialog whose answer
  // could not be used.
  auto project = require_current_project(project_info);
  if (!project) return err(project.error());
  std::string upload_folder;
  if (dest_folder) {
    auto mapped = vm_path_to_host(project->path, project->name, *dest_folder);
    if (!mapped) return err(mapped.error());
    upload_folder = *mapped;
  } else {
    upload_folder = winapi::join_windows_path(project->path, "Project Files");
  }
  VLOG_INFO(kFileUploadLogTarget, "Using upload directory: {}", upload_folder);

  std::vector<std::string> sources;
  if (!file_paths.empty()) {
    // A page may name only files the user handed to this window; any other path of the user's stays out of the
    // project (and from there out of the service's reach).
    auto chosen = app.state().try_get<framework::ChosenPaths>();
    // All paths are checked before the first import, so one refusal leaves the project untouched.
    // The check uses the host form, which lets "C:\\Users\\ana\\report.csv" match a drop recorded
    // under its host path.
    for (const auto& path : file_paths) {
      auto host = winapi::to_host_path(path);
      // Without a registered record nothing counts as chosen. A file chosen as a save target does
      // not pass, since the use must be Read.
      if (!chosen || !host || !chosen->chosen(window_label, framework::ChosenPaths::Use::Read, *host)) {
        VLOG_WARN(kFileUploadLogTarget, "Refusing a file the user did not drop or pick in window {}: {}", window_label,
                  path);
        return err(not_chosen_by_user(path));
      }
    }
    sources = file_paths;
  } else {
    auto picker = app.state().try_get<FilePicker>();
    // A missing picker, or one without a function, is treated as a cancelled dialog: success with
    // an empty list, and no folder is made.
    auto picked = picker && picker->pick_files ? picker->pick_files(window_label) : std::nullopt;
    if (!picked) return std::vector<ImportedFileLink>{};
    for (const auto& entry : *picked) {
      if (framework::ChosenPaths::normal_local_path(entry).empty())
        return err("Invalid file path: not a local file path: " + entry);
      sources.push_back(entry);
    }
    if (sources.empty()) return std::vector<ImportedFileLink>{};
  }
  return import_file_into_project(app, ImportRequest{project->path, project->name, upload_folder, std::move(sources),
                                                     dest_folder});
}

// Without a project path, or with one that cannot be converted or opened, there is nothing to
// remove and the answer is success. The folder removed is the one under user_data, not the default
// upload folder directly below the project.
Status cleanup_uploaded_files(const CurrentProjectInfo& project_info) {
  const auto snapshot = project_info.get();
  if (!snapshot.project_path || snapshot.project_path->empty()) return {};
  const std::string folder = winapi::join_windows_path(*snapshot.project_path, {"user_data", "Project Files"});
  auto project_host = winapi::to_host_path(*snapshot.project_path);
  if (!project_host) return {};
  auto project = fs::ContainedFolder::open(*project_host);
  if (!project) return {};
  // Links inside the project are followed to the folder that holds the upload folder; one that leads out names
  // nothing of the project's to remove. Everything below is removed through that folder's handle and no link
  // is followed, so a link swapped in after the check cannot carry the removal out of the project.
  auto parent = project->open({"user_data"}, O_RDONLY | O_DIRECTORY);
  // Only a link leading out is an error; any other failure to open user_data counts as nothing to
  // clean up.
  if (!parent) {
    if (parent.error().escapes) return err("Failed to cleanup upload directory: " + outside_project(folder));
    return {};
  }
  if (fs::own_kind_at(parent->get(), "Project Files") == 0) return {};
  // A link standing at the folder's own name goes, not what it points to.
  auto removed = fs::remove_tree_at(parent->get(), "Project Files");
  if (!removed) return err("Failed to cleanup upload directory: " + removed.error());
  VLOG_INFO(kFileUploadLogTarget, "Cleaned up upload directory: {}", folder);
  return {};
}

std::vector<CommandRow> file_upload_rows() {
  using Project = std::shared_ptr<CurrentProjectInfo>;
  std::vector<CommandRow> rows;
  // The argument list and the handler's parameters must stay in the same order. The numbers in
  // `logs` count from zero in that order: 1 is the destination folder, 0 the list of paths, of
  // which only the count is named.
  rows.push_back(command({"pick_files_for_upload", Form::Async, kFileUploadLogTarget},
                         args(arg::path_list("filePaths"), arg::opt_path("destFolder"),
                              arg::state<CurrentProjectInfo>("current_project"), arg::app(), arg::window()),
                         logs(show<1>("dest_folder"), count_of<0>("file_paths_count")),
                         [](std::vector<std::string> file_paths, std::optional<std::string> dest_folder,
                            Project project, AppHandle app, CallingWindow window) -> Result<nlohmann::ordered_json> {
                           auto links = pick_files_for_upload(app, window.label, *project, file_paths, dest_folder);
                           if (!links) return err(links.error());
                           // Starts as an array so that an empty result reaches the page as [] and
                           // not as null.
                           nlohmann::ordered_json out = nlohmann::ordered_json::array();
                           for (const auto& link : *links) out.push_back(link);
                           return out;
                         }));
  rows.push_back(command({"cleanup_uploaded_files", Form::Async, kFileUploadLogTarget},
                         args(arg::state<CurrentProjectInfo>("current_project")), logs(),
                         [](Project project) { return cleanup_uploaded_files(*project); }));
  return rows;
}

void to_json(nlohmann::ordered_json& j, const FileCopyProgress& p) {
  j = nlohmann::ordered_json::object();
  j["filename"] = p.filename;
  j["copied_bytes"] = p.copied_bytes;
  j["total_bytes"] = p.total_bytes;
  j["percentage"] = p.percentage;
}

std::string file_copy_progress_summary(const FileCopyProgress& p) {
  // Doubled braces are fmt's escape for literal ones. The byte counts are left out of the summary.
  return fmt::format("{{filename={} pct={}}}", p.filename, p.percentage);
}

}  // namespace varnex::desktop::commands::file
