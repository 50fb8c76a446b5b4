#include "desktop/src/commands/get_local_file_tree.h"

#include "common/fs/contained.h"
#include "common/fs/walk.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/winapi/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace varnex::desktop::commands {

std::optional<std::int64_t> seconds_since_epoch(std::chrono::system_clock::time_point time) {
  if (time < std::chrono::system_clock::time_point{}) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace varnex::desktop::commands

namespace varnex::desktop::commands {
namespace {

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

// The answer is written as text while the folders are read: a project of 100,000 files answers with about 15 MB
// of JSON, and a tree of values beside it would cost several times that.
struct TreeWrite {
  const fs::ContainedFolder& folder;
  const file::ProjectRef& project;
  std::string& out;
  std::vector<Identity> ancestors;  // the folders being listed, outermost first
  std::size_t entries = 0;
  bool cut_logged = false;
  const char* present_base = nullptr;  // the answer's buffer when its pages were last made present
  std::size_t present_end = 0;         // the pages below this offset of it are present
};

std::optional<std::int64_t> created_at(const struct statx& sx) {
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;  // not reported by this file system
  if (sx.stx_btime.tv_sec < 0) return std::nullopt;
  return sx.stx_btime.tv_sec;
}

// Only what the record needs: the type, the identity (to stop at a cycle) and the birth time.
int statx_at(int dir_fd, const char* name, int flags, struct statx& out) {
  return ::statx(dir_fd, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &out) == 0 ? 0 : errno;
}

// The entry's own metadata (no link followed) into `out`, or the error text for the record.
std::optional<std::string> read_own_metadata(int parent_fd, const char* name, int stat_flags, const std::string& host,
                                             struct statx& out) {
  if (int e = statx_at(parent_fd, name, stat_flags | AT_SYMLINK_NOFOLLOW, out); e != 0)
    return fmt::format("Failed to read metadata for '{}': {}", host, std::strerror(e));
  return std::nullopt;
}

// `s` as a JSON string; text that is not UTF-8 is written as its lossy decoding. `valid` says it is known to be
// UTF-8 already (names are checked as the listing is read), which spares a second pass over it.
void append_string(std::string& out, const std::string& s, bool valid) {
  if (valid || text::is_valid_utf8(s)) text::append_json_string(out, s);
  else text::append_json_string(out, text::decode_utf8_lossy(s));
}

// The members after "children", in the byte order of their keys. `name` is UTF-8.
void append_node_tail(std::string& out, const std::optional<std::int64_t>& created, const std::string& name,
                      const std::string& path, bool path_valid, bool is_folder) {
  if (created) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *created).ptr;
    out += ",\"created_at\":";
    out.append(digits, end);
  }
  out += ",\"name\":";
  text::append_json_string(out, name);
  out += ",\"path\":";
  append_string(out, path, path_valid);
  out += is_folder ? ",\"type\":\"folder\"}" : ",\"type\":\"file\"}";
}

// The host path and workspace path of each entry of one folder. For most names they are the folder's own with
// the name appended, which is what this keeps ready; a name that the general mapping could read otherwise (one
// holding a backslash, which Windows paths read as a separator, or one that could complete an occurrence of the
// project folder's own path across the join) takes the general way.
class EntryPaths {
 public:
  EntryPaths(const file::ProjectRef& project, const std::string& folder_host)
      : project_(project), folder_host_(folder_host) {
    if (folder_host.empty()) return;
    host_prefix_ = winapi::join_windows_path(folder_host, "_");
    host_prefix_.pop_back();  // the folder's path and its separator
    if (!text::is_valid_utf8(host_prefix_)) return;
    // The workspace path replaces each occurrence of the project folder's path ("/" form, no trailing "/").
    std::string project_folder = project.path;
    std::replace(project_folder.begin(), project_folder.end(), '\\', '/');
    while (project_folder.size() > 1 && project_folder.back() == '/') project_folder.pop_back();
    // Without a "/" the folder's path could occur whole inside a name.
    if (!project_folder.empty() && project_folder.find('/') == std::string::npos) return;
    std::string before = host_prefix_;
    std::replace(before.begin(), before.end(), '\\', '/');
    before.pop_back();
    // An occurrence that would start before the separator and run on into the name: the name's first byte
    // would be the one after a "/" of the folder's path whose part before it ends this folder's path.
    for (std::size_t k = 0; k + 1 < project_folder.size(); ++k) {
      if (project_folder[k] != '/') continue;
      if (std::string_view(before).ends_with(std::string_view(project_folder).substr(0, k)))
        risky_first_[static_cast<unsigned char>(project_folder[k + 1])] = true;
    }
    vm_prefix_ = file::host_path_to_vm(project.path, project.name, host_prefix_);
    vm_prefix_valid_ = text::is_valid_utf8(vm_prefix_);
    appendable_ = true;
  }

  // Both paths of the entry `name` (UTF-8, not empty).
  void set(const std::string& name) {
    if (appendable_ && name.find('\\') == std::string::npos && !risky_first_[static_cast<unsigned char>(name[0])]) {
      host_.assign(host_prefix_).append(name);
      vm_.assign(vm_prefix_).append(name);
      vm_valid_ = vm_prefix_valid_;
      return;
    }
    host_ = winapi::join_windows_path(folder_host_, name);
    vm_ = file::host_path_to_vm(project_.path, project_.name, text::decode_utf8_lossy(host_));
    vm_valid_ = text::is_valid_utf8(vm_);
  }
  const std::string& host() const { return host_; }
  const std::string& vm() const { return vm_; }
  bool vm_valid() const { return vm_valid_; }

 private:
  const file::ProjectRef& project_;
  const std::string& folder_host_;
  bool appendable_ = false;
  std::string host_prefix_, vm_prefix_;
  bool vm_prefix_valid_ = false;
  std::array<bool, 256> risky_first_{};
  std::string host_, vm_;
  bool vm_valid_ = false;
};

// Room for the next entries of the answer. A small answer grows as strings do; one that outgrows that gets a
// large capacity at once, since capacity not yet written costs address space rather than memory, while each
// step of growth copies, and touches again, all that was written before it. The pages of a large answer are made
// present a batch ahead of the writing, one call for a batch instead of one fault for each page, which is most of
// the cost of writing it where a fault is dear (as on virtual machines).
void make_room(TreeWrite& w) {
  constexpr std::size_t kEntryRoom = 4096, kSmall = 64 * 1024, kLarge = 64 * 1024 * 1024;
  constexpr std::size_t kPresentBatch = 1024 * 1024;
  std::string& out = w.out;
  if (out.capacity() - out.size() < kEntryRoom)
    out.reserve(out.size() < kSmall ? kSmall : std::max(kLarge, out.capacity() * 2));
  if (out.capacity() < kLarge) return;
  if (out.data() != w.present_base) {  // a new buffer: what was copied into it is present already
    w.present_base = out.data();
    w.present_end = out.size();
  }
  if (out.size() + kEntryRoom <= w.present_end) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t from = (base + out.size()) & ~(page - 1);
  const std::uintptr_t to = std::min(from + kPresentBatch, (base + out.capacity()) & ~(page - 1));
  // Without this call (older kernels) the pages come one fault at a time, as they would anyway.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  w.present_end = std::max(w.present_end, to - base);
}

// The names of one listing that the tree shows, in byte order (the order of a JSON object's keys as the pages
// have always received them).
std::vector<std::string> listed_names(TreeWrite& w, DIR* dir, const std::string& host) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;  // a listing error ends the listing without a log line, as an unreadable entry would
    std::string child_name = e->d_name;
    if (child_name == "." || child_name == ".." || child_name.empty() || !text::is_valid_utf8(child_name)) continue;
    if (w.entries >= kMaxTreeEntries) {
      if (!w.cut_logged) {
        VLOG_WARN(kLocalFileTreeLogTarget, "[get_local_file_tree] More than {} entries; the rest of '{}' is left out",
                  kMaxTreeEntries, host);
        w.cut_logged = true;
      }
      break;
    }
    ++w.entries;
    names.push_back(std::move(child_name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One node, whose own metadata `own` has been read: `parent_fd`/`name` is the entry itself; `parts` its names
// below the project folder (for following a link beneath it); `host` its Windows-form path; `shown_name` and
// `path` what the record says of it.
void write_tree_node(TreeWrite& w, int parent_fd, const char* name, const struct statx& own,
                     const std::vector<std::string>& parts, const std::string& host, const std::string& shown_name,
                     const std::string& path, bool path_valid) {
  struct statx used = own;
  fs::UniqueFd through_link;
  if (S_ISLNK(own.stx_mode)) {
    // Followed only while it stays inside the project: a link that leads out stays a link, and so a file.
    auto target = w.folder.open(parts, O_PATH);
    struct statx followed {};
    if (target && statx_at(target->get(), "", AT_EMPTY_PATH, followed) == 0) {
      used = followed;
      through_link = std::move(target).value();
    }
  }
  const auto created = created_at(used);
  const bool is_folder = S_ISDIR(used.stx_mode);
  w.out += "{\"children\":{";
  const auto finish = [&] {
    w.out += '}';
    append_node_tail(w.out, created, shown_name, path, path_valid, is_folder);
  };
  if (!is_folder) return finish();

  const Identity self{makedev(used.stx_dev_major, used.stx_dev_minor), used.stx_ino};
  for (const auto& a : w.ancestors) {
    if (a == self) {
      VLOG_WARN(kLocalFileTreeLogTarget,
                "[get_local_file_tree] Not entering '{}': it leads back to a folder that contains it", host);
      return finish();
    }
  }
  if (w.ancestors.size() >= static_cast<std::size_t>(fs::kMaxWalkDepth)) {
    VLOG_WARN(kLocalFileTreeLogTarget, "[get_local_file_tree] Not entering '{}': nested more than {} folders deep",
              host, fs::kMaxWalkDepth);
    return finish();
  }
  if (w.entries >= kMaxTreeEntries) {
    if (!w.cut_logged) {
      VLOG_WARN(kLocalFileTreeLogTarget,
                "[get_local_file_tree] More than {} entries; folders from '{}' on are left unlisted", kMaxTreeEntries,
                host);
      w.cut_logged = true;
    }
    return finish();
  }

  int listing_fd;
  if (through_link.valid()) listing_fd = ::openat(through_link.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  else if (*name == '\0') listing_fd = ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  else listing_fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  DIR* dir = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (!dir) {
    const int e = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    VLOG_ERROR(kLocalFileTreeLogTarget, "[get_local_file_tree] Skipping unreadable directory '{}': {}", host,
               std::strerror(e));
    return finish();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const int dir_fd = ::dirfd(dir);
  w.ancestors.push_back(self);
  std::vector<std::string> child_parts = parts;
  child_parts.emplace_back();
  EntryPaths paths(w.project, host);
  struct statx meta;
  bool first = true;
  for (const std::string& child_name : listed_names(w, dir, host)) {
    child_parts.back() = child_name;
    paths.set(child_name);
    if (auto error = read_own_metadata(dir_fd, child_name.c_str(), 0, paths.host(), meta)) {
      VLOG_ERROR(kLocalFileTreeLogTarget, "[get_local_file_tree] Skipping inaccessible entry '{}': {}", paths.host(),
                 *error);
      continue;
    }
    make_room(w);
    if (!first) w.out += ',';
    first = false;
    text::append_json_string(w.out, child_name);
    w.out += ':';
    write_tree_node(w, dir_fd, child_name.c_str(), meta, child_parts, paths.host(), child_name, paths.vm(),
                    paths.vm_valid());
  }
  w.ancestors.pop_back();
  finish();
}

}  // namespace

Result<JsonText> get_local_file_tree(const file::CurrentProjectInfo& info,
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
  VLOG_INFO(kLocalFileTreeLogTarget, "Building file tree starting from: {}", root_host);

  // The root's own record: the project itself is "Local Files" at the empty path.
  std::string shown_name =
      !folder_path ? std::string("Local Files") : parts.empty() ? winapi::windows_file_name(root_host) : parts.back();
  if (!text::is_valid_utf8(shown_name)) shown_name.clear();
  const std::string path =
      !folder_path ? std::string() : file::host_path_to_vm(project->path, project->name, text::decode_utf8_lossy(root_host));
  std::string out;
  TreeWrite w{*folder, *project, out, {}, 0, false};
  const bool path_valid = text::is_valid_utf8(path);
  struct statx own;
  if (parts.empty()) {
    if (auto error = read_own_metadata(folder->handle(), "", AT_EMPTY_PATH, root_host, own)) return err(*error);
    write_tree_node(w, folder->handle(), "", own, parts, root_host, shown_name, path, path_valid);
  } else {
    std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
    auto parent = folder->open(parent_parts, O_PATH | O_DIRECTORY);
    if (!parent) return err(missing);
    if (auto error = read_own_metadata(parent->get(), parts.back().c_str(), 0, root_host, own)) return err(*error);
    write_tree_node(w, parent->get(), parts.back().c_str(), own, parts, root_host, shown_name, path, path_valid);
  }
  return JsonText{std::move(out)};
}

std::vector<CommandRow> get_local_file_tree_rows() {
  using Project = std::shared_ptr<file::CurrentProjectInfo>;
  std::vector<CommandRow> rows;
  rows.push_back(command({"get_local_file_tree", Form::Sync, kLocalFileTreeLogTarget},
                         args(arg::opt_path("folderPath"), arg::state<file::CurrentProjectInfo>("current_project")),
                         logs(show<0>("folder_path")),
                         [](std::optional<std::string> folder_path, Project project) {
                           return get_local_file_tree(*project, folder_path);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
