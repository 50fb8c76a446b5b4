// A depth-first walk of a folder tree beneath an open folder handle that never follows a link: every folder is
// opened relative to its parent's handle with no link allowed at its name, so a link (to a file or a folder,
// inside or outside) is only ever reported, never entered, and a swapped-in link cannot redirect the walk.
// Folders are reported before their contents, entries in the order the file system lists them. Depth is
// bounded (kMaxWalkDepth) and a folder that is its own ancestor (a bind mount loop) is not entered again.
#pragma once

#include "common/fs/contained.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::fs {

// Folders nested deeper than this below the walk's root are reported but not entered. It keeps one open handle
// per level within a small fixed budget; Windows paths of ordinary length never come near it.
inline constexpr int kMaxWalkDepth = 256;

struct WalkEntry {
  const std::vector<std::string>& parts;  // names below the root; the entry's own name last
  int depth;                              // 1 for the root's own entries
  unsigned kind;                          // S_IFREG, S_IFDIR, S_IFLNK, ... of the entry itself (links not followed)
  int parent_fd;                          // open handle of the folder that holds the entry
  const std::string& name() const { return parts.back(); }
};

struct WalkError {
  const std::vector<std::string>& parts;  // the entry or folder that could not be read
  std::string text;                       // the system's error text, or why the walk did not enter it
};

enum class WalkStep { Continue, SkipChildren, Stop };

// Walks the tree below `root_fd` (which stays open and owned by the caller). `visit` sees every entry;
// `failed` every entry or folder that could not be read, after which the walk goes on. Returns false when a
// visit stopped it.
bool walk_beneath(int root_fd, const std::function<WalkStep(const WalkEntry&)>& visit,
                  const std::function<void(const WalkError&)>& failed, int max_depth = kMaxWalkDepth);

// The file type of `name` in `dir_fd` without following a link (0 when it cannot be read, errno set).
unsigned own_kind_at(int dir_fd, const std::string& name);

// The names in the open folder `dir_fd` (which stays open and owned by the caller), without "." and "..", in the
// order the file system lists them; errno is set and nothing returned when it cannot be listed.
std::optional<std::vector<std::string>> names_at(int dir_fd);

// Opens `rel` ("a/b", "." for the folder itself) beneath `root_fd`: links are followed only while they stay
// beneath it. Fails with escapes=true for a path that would lead out.
ContainedResult<UniqueFd> open_beneath_fd(int root_fd, const std::string& rel, int flags);

// "a/b/c" from names; "." for none.
std::string join_rel(const std::vector<std::string>& parts);

// Removes `name` in `dir_fd` with everything below it; a link is removed as a link, never followed. An error
// names the system's text of the first removal that failed (what was removed before stays removed).
Status remove_tree_at(int dir_fd, const std::string& name);

}  // namespace varnex::fs
