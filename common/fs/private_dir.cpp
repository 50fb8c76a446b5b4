#include "common/fs/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varnex::fs {

Status make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return err("no folder given");
  // The missing part of the path, outermost first, each made with mode 0700 (mkdir applies the mode at
  // creation, so no other user can open it in between).
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return err(std::strerror(errno));

  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return err(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return err(std::strerror(ENOTDIR));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0) return err(std::strerror(errno));
  return {};
}

}  // namespace varnex::fs
