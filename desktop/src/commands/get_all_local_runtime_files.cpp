#include "desktop/src/commands/get_all_local_runtime_files.h"

#include "common/fs/walk.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/uuid.h"
#include "common/winapi/paths.h"
#include "common/process/cli.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace varnex::desktop::commands {

RuntimeFileRecord make_runtime_file_record(std::string file_path, std::string original_filename,
                                           std::chrono::system_clock::time_point created) {
  return RuntimeFileRecord{text::new_uuid_v4(), std::move(file_path), std::move(original_filename),
                           text::rfc3339_utc(created)};
}

void sort_listing(std::vector<RuntimeFileEntry>& items) {
  std::stable_sort(items.begin(), items.end(), [](const RuntimeFileEntry& a, const RuntimeFileEntry& b) {
    if (a.is_folder != b.is_folder) return a.is_folder;
    return a.name < b.name;  // std::string compares bytes
  });
}

nlohmann::json to_json_value(const RuntimeFileRecord& r) {
  return nlohmann::json{{"file_id", r.file_id},
                        {"file_path", r.file_path},
                        {"original_filename", r.original_filename},
                        {"created_at", r.created_at}};
}

nlohmann::json to_json_value(const RuntimeFilesResponse& r) {
  nlohmann::json j{{"success", true}, {"message", "Local runtime tree fetched successfully"}};
  if (r.local_runtime_tree) {
    nlohmann::json tree = nlohmann::json::array();
    for (const auto& record : *r.local_runtime_tree) tree.push_back(to_json_value(record));
    j["data"] = nlohmann::json{{"local_runtime_tree", std::move(tree)}};
  }
  return j;
}

nlohmann::json to_json_value(const RuntimeFileEntry& e) {
  return nlohmann::json{{"name", e.name},           {"path", e.path},        {"type", e.is_folder ? "directory" : "file"},
                        {"size", nullptr},          {"last_modified", nullptr}, {"children", nullptr}};
}

nlohmann::json to_json_value(const RuntimeFileListing& l) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& e : l.items) items.push_back(to_json_value(e));
  return nlohmann::json{{"items", std::move(items)}, {"root_path", l.root_path}};
}

// Through the generic value, so the ordered form keeps the byte order of the keys.
void to_json(nlohmann::ordered_json& j, const RuntimeFilesResponse& r) {
  j = nlohmann::ordered_json(to_json_value(r));
}
void to_json(nlohmann::ordered_json& j, const RuntimeFileListing& l) {
  j = nlohmann::ordered_json(to_json_value(l));
}

}  // namespace varnex::desktop::commands

// --- The command --------------------------------------------------------------------------------------------

namespace varnex::desktop::commands {
namespace {

namespace fsys = std::filesystem;

// A host file name as text: ill-formed UTF-8 shown with U+FFFD (for paths) or nothing at all (for names).
std::string lossy_name(const fsys::path& name) { return text::decode_utf8_lossy(name.native()); }
std::string exact_name(const fsys::path& name) {
  return text::is_valid_utf8(name.native()) ? name.native() : std::string();
}

std::string join_win(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') return folder + '\\' + name;
  return folder + name;
}

// When the file came to be, as the file system keeps it; a file system that keeps no creation time gives the
// last modification. Nothing when the file cannot be examined.
std::optional<std::string> created_at(int dir_fd, const std::string& name) {
  struct statx sx {};
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return text::rfc3339_utc(t.tv_sec, t.tv_nsec);
}

// Depth first, each folder's entries in the order the file system lists them. The walk goes by folder handles
// and never through a link, so a folder swapped for a link while it runs cannot lead it out of the project.
void walk(int root_fd, const std::string& win_root, const file::ProjectRef& project,
          std::vector<RuntimeFileRecord>& out) {
  fs::walk_beneath(
      root_fd,
      [&](const fs::WalkEntry& entry) {
        if (entry.kind == S_IFDIR || entry.kind == S_IFLNK) return fs::WalkStep::Continue;
        auto created = created_at(entry.parent_fd, entry.name());
        if (!created) return fs::WalkStep::Continue;
        std::string win_path = win_root;
        for (const auto& part : entry.parts) win_path = join_win(win_path, lossy_name(part));
        out.push_back(RuntimeFileRecord{text::new_uuid_v4(),
                                        file::host_path_to_vm(project.path, project.name, win_path),
                                        exact_name(entry.name()), std::move(*created)});
        return fs::WalkStep::Continue;
      },
      [](const fs::WalkError&) {});
}

bool inside(const fsys::path& folder, const fsys::path& item) {
  auto f = folder.begin();
  auto i = item.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == item.end() || *f != *i) return false;
  }
  return true;
}

}  // namespace

Result<RuntimeFilesResponse> list_all_runtime_files(const file::CurrentProjectInfo& info) {
  auto project = file::require_current_project(info);
  if (!project) return err(project.error());
  VLOG_INFO(kRuntimeFilesLogTarget, "Fetching all files recursively");
  auto host = winapi::to_host_path(project->path);
  std::error_code ec;
  if (!host || !fsys::exists(fsys::status(*host, ec))) return err("Project path does not exist: " + project->path);
  std::vector<RuntimeFileRecord> records;
  // The project folder itself is followed when it is a link; links below it are not.
  fs::UniqueFd root(::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.valid()) walk(root.get(), project->path, *project, records);
  VLOG_INFO(kRuntimeFilesLogTarget, "Found {} files in local runtime tree", records.size());
  return RuntimeFilesResponse{std::move(records)};
}

Result<RuntimeFileListing> list_runtime_folder(const file::CurrentProjectInfo& info, const std::string& path,
                                               std::uint32_t max_depth) {
  auto project = file::require_current_project(info);
  if (!project) return err(project.error());
  VLOG_INFO(kRuntimeFilesLogTarget, "Fetching tree listing for path: {} with max_depth: {}", path, max_depth);
  auto win_folder = file::vm_path_to_host(project->path, project->name, path);
  if (!win_folder) return err(win_folder.error());
  auto host = winapi::to_host_path(*win_folder);
  std::error_code ec;
  const auto status = host ? fsys::status(*host, ec) : fsys::file_status{};
  if (!host || ec || !fsys::exists(status)) return err("Path does not exist: " + path);
  // The text stays inside the project; a link on the way must not lead the listing out of it either.
  auto project_host = winapi::to_host_path(project->path);
  const auto real_project = project_host ? fsys::canonical(*project_host, ec) : fsys::path();
  const auto real_folder = fsys::canonical(*host, ec);
  if (ec || real_project.empty() || !inside(real_project, real_folder)) return err(file::outside_project(path));
  if (!fsys::is_directory(status)) return err("Path is not a directory: " + path);

  fsys::directory_iterator it(*host, ec);
  if (ec) return err("Failed to read directory: " + process::os_error_text(ec.value()));
  RuntimeFileListing listing;
  for (const fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename();
    std::error_code type_ec;
    const bool folder = fsys::is_directory(it->path(), type_ec);  // links followed; unreadable: a file
    listing.items.push_back(RuntimeFileEntry{
        exact_name(name),
        file::host_path_to_vm(project->path, project->name, join_win(*win_folder, lossy_name(name))),
        folder && !type_ec});
  }
  sort_listing(listing.items);
  VLOG_INFO(kRuntimeFilesLogTarget, "Found {} items in directory", listing.items.size());
  listing.root_path = path;
  return listing;
}

std::vector<CommandRow> runtime_files_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"get_all_local_runtime_files", Form::Sync, kRuntimeFilesLogTarget},
                         args(arg::opt_path("path"), arg::opt_u32("maxDepth"),
                              arg::state<file::CurrentProjectInfo>("current_project")),
                         logs(show<0>("path"), show<1>("max_depth")),
                         [](std::optional<std::string> path, std::optional<std::uint32_t> max_depth,
                            std::shared_ptr<file::CurrentProjectInfo> project) -> Result<nlohmann::ordered_json> {
                           if (!path) {
                             auto all = list_all_runtime_files(*project);
                             if (!all) return err(all.error());
                             return nlohmann::ordered_json(*all);
                           }
                           auto listing = list_runtime_folder(*project, *path, max_depth.value_or(1));
                           if (!listing) return err(listing.error());
                           return nlohmann::ordered_json(*listing);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
