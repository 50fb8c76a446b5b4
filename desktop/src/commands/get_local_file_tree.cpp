#include "desktop/src/commands/get_local_file_tree.h"

#include "common/fs/contained.h"
#include "common/fs/walk.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/winapi/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace varnex::desktop::commands {

nlohmann::json to_json_value(const FileTreeNode& node) {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = node.name;
  j["type"] = node.is_folder ? "folder" : "file";
  j["path"] = node.path;
  nlohmann::json children = nlohmann::json::object();
  for (const auto& [key, child] : node.children) children[key] = to_json_value(child);
  j["children"] = std::move(children);
  if (node.created_at) j["created_at"] = *node.created_at;
  return j;
}

void to_json(nlohmann::json& j, const FileTreeNode& node) { j = to_json_value(node); }
// Through the generic value first, so the ordered form keeps the byte order of the keys.
void to_json(nlohmann::ordered_json& j, const FileTreeNode& node) {
  j = nlohmann::ordered_json(to_json_value(node));
}

std::optional<std::int64_t> seconds_since_epoch(std::chrono::system_clock::time_point time) {
  if (time < std::chrono::system_clock::time_point{}) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace varnex::desktop::commands

namespace varnex::desktop::commands {
namespace {

constexpr const char* kTarget = kLocalFileTreeLogTarget;

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

struct TreeBuild {
  const fs::ContainedFolder& folder;
  const file::ProjectRef& project;
  std::vector<Identity> ancestors;  // the folders being listed, outermost first
  std::size_t entries = 0;
  bool cut_logged = false;
};

std::optional<std::int64_t> created_at(const struct statx& sx) {
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;  // not reported by this file system
  if (sx.stx_btime.tv_sec < 0) return std::nullopt;
  return sx.stx_btime.tv_sec;
}

int statx_at(int dir_fd, const char* name, int flags, struct statx& out) {
  return ::statx(dir_fd, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &out) == 0 ? 0 : errno;
}

// One node: `parent_fd`/`name` is the entry itself (no link followed); `parts` its names below the project
// folder (for following a link beneath it); `host` its Windows-form path.
Result<FileTreeNode> build_tree_node(TreeBuild& b, int parent_fd, const char* name, int stat_flags,
                                     const std::vector<std::string>& parts, const std::string& host) {
  FileTreeNode node;
  node.name = parts.empty() ? winapi::windows_file_name(host) : parts.back();
  if (!text::is_valid_utf8(node.name)) node.name.clear();
  node.path = file::host_path_to_vm(b.project.path, b.project.name, text::decode_utf8_lossy(host));

  struct statx own {};
  if (int e = statx_at(parent_fd, name, stat_flags | AT_SYMLINK_NOFOLLOW, own); e != 0)
    return err(fmt::format("Failed to read metadata for '{}': {}", host, std::strerror(e)));
  struct statx used = own;
  fs::UniqueFd through_link;
  if (S_ISLNK(own.stx_mode)) {
    // Followed only while it stays inside the project: a link that leads out stays a link, and so a file.
    auto target = b.folder.open(parts, O_PATH);
    struct statx followed {};
    if (target && statx_at(target->get(), "", AT_EMPTY_PATH, followed) == 0) {
      used = followed;
      through_link = std::move(target).value();
    }
  }
  node.created_at = created_at(used);
  if (!S_ISDIR(used.stx_mode)) return node;
  node.is_folder = true;

  const Identity self{makedev(used.stx_dev_major, used.stx_dev_minor), used.stx_ino};
  for (const auto& a : b.ancestors) {
    if (a == self) {
      VLOG_WARN(kTarget, "[get_local_file_tree] Not entering '{}': it leads back to a folder that contains it", host);
      return node;
    }
  }
  if (b.ancestors.size() >= static_cast<std::size_t>(fs::kMaxWalkDepth)) {
    VLOG_WARN(kTarget, "[get_local_file_tree] Not entering '{}': nested more than {} folders deep", host,
              fs::kMaxWalkDepth);
    return node;
  }
  if (b.entries >= kMaxTreeEntries) {
    if (!b.cut_logged) {
      VLOG_WARN(kTarget, "[get_local_file_tree] More than {} entries; folders from '{}' on are left unlisted",
                kMaxTreeEntries, host);
      b.cut_logged = true;
    }
    return node;
  }

  int listing_fd;
  if (through_link.valid()) listing_fd = ::openat(through_link.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  else if (*name == '\0') listing_fd = ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  else listing_fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  DIR* dir = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (!dir) {
    const int e = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    VLOG_ERROR(kTarget, "[get_local_file_tree] Skipping unreadable directory '{}': {}", host, std::strerror(e));
    return node;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const int dir_fd = ::dirfd(dir);
  b.ancestors.push_back(self);
  std::vector<std::string> child_parts = parts;
  child_parts.emplace_back();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;  // a listing error ends the listing without a log line, as an unreadable entry would
    std::string child_name = e->d_name;
    if (child_name == "." || child_name == ".." || child_name.empty() || !text::is_valid_utf8(child_name)) continue;
    if (b.entries >= kMaxTreeEntries) {
      if (!b.cut_logged) {
        VLOG_WARN(kTarget, "[get_local_file_tree] More than {} entries; the rest of '{}' is left out", kMaxTreeEntries,
                  host);
        b.cut_logged = true;
      }
      break;
    }
    ++b.entries;
    child_parts.back() = child_name;
    const std::string child_host = winapi::join_windows_path(host, child_name);
    auto child = build_tree_node(b, dir_fd, child_name.c_str(), 0, child_parts, child_host);
    if (!child) {
      VLOG_ERROR(kTarget, "[get_local_file_tree] Skipping inaccessible entry '{}': {}", child_host, child.error());
      continue;
    }
    node.children.insert_or_assign(child->name, std::move(child).value());
  }
  b.ancestors.pop_back();
  return node;
}

}  // namespace

Result<nlohmann::json> get_local_file_tree(const file::CurrentProjectInfo& info,
                                           const std::optional<std::string>& folder_path) {
  auto project = file::require_current_project(info);
  if (!project) return err(project.error());
  std::string root_host = project->path;
  std::vector<std::string> parts;
  if (folder_path) {
    auto host = file::vm_path_to_host(project->path, project->name, *folder_path);
    if (!host) return err(host.error());
    root_host = *host;
    auto names = file::names_below_project(project->path, root_host);
    if (!names) return err(file::outside_project(*folder_path));
    parts = std::move(*names);
  }
  const std::string missing = "Path does not exist: " + root_host;
  auto host_folder = winapi::to_host_path(project->path);
  if (!host_folder) return err(missing);
  auto folder = fs::ContainedFolder::open(*host_folder);
  if (!folder) return err(missing);
  // Where the root leads, once links inside the project are followed, must itself be inside.
  auto root = folder->open(parts, O_PATH);
  if (!root) {
    if (root.error().escapes) return err(file::outside_project(*folder_path));
    return err(missing);
  }
  VLOG_INFO(kTarget, "Building file tree starting from: {}", root_host);

  TreeBuild b{*folder, *project, {}, 0, false};
  Result<FileTreeNode> node = err("");
  if (parts.empty()) {
    node = build_tree_node(b, folder->handle(), "", AT_EMPTY_PATH, parts, root_host);
  } else {
    std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
    auto parent = folder->open(parent_parts, O_PATH | O_DIRECTORY);
    if (!parent) return err(missing);
    node = build_tree_node(b, parent->get(), parts.back().c_str(), 0, parts, root_host);
  }
  if (!node) return err(node.error());
  if (!folder_path) {
    node->name = "Local Files";
    node->path.clear();
  }
  return to_json_value(*node);
}

std::vector<CommandRow> get_local_file_tree_rows() {
  using Project = std::shared_ptr<file::CurrentProjectInfo>;
  std::vector<CommandRow> rows;
  rows.push_back(command({"get_local_file_tree", Form::Sync, kTarget},
                         args(arg::opt_path("folderPath"), arg::state<file::CurrentProjectInfo>("current_project")),
                         logs(show<0>("folder_path")),
                         [](std::optional<std::string> folder_path, Project project) {
                           return get_local_file_tree(*project, folder_path);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
