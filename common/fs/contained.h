// File access confined to one folder: every path is resolved by the kernel beneath an open handle of the
// folder, so "..", absolute links and links that point elsewhere cannot lead out of it, also when such a link
// appears between a check and the access. Writes go through a temporary file and a rename, so a crash leaves
// either the old or the new content.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fd.h"
#include "common/result.h"

namespace varnex::fs {

struct ContainedError {
  bool escapes = false;  // the path would lead out of the folder; `text` is then empty
  std::string text;      // the system's error text otherwise
  bool in_parents = false;  // a write failed while it made the missing parent folders
};
template <typename T>
using ContainedResult = BasicResult<T, ContainedError>;

// A relative path's names in order, as the operations below take them: "/" and "\" both separate names, and
// empty names are dropped.
std::vector<std::string> path_names(std::string_view relative_path);

// A folder whose inside alone may be reached. The folder itself may be reached through links.
class ContainedFolder {
 public:
  static Result<ContainedFolder> open(const std::filesystem::path& host_folder);

  // Creates every missing folder of `parts` (names below the folder, in order; none of them "", "." or "..")
  // and returns an open handle of the last one (of the folder itself for no parts).
  ContainedResult<UniqueFd> make_folders(const std::vector<std::string>& parts) const;

  // What stands at `parts`: the file type (S_IFREG, S_IFDIR, ...) with links inside the folder followed,
  // 0 when nothing does.
  ContainedResult<unsigned> kind_of(const std::vector<std::string>& parts) const;

  // Writes `content` as the whole file at `parts` (at least one name), creating missing parent folders. A link
  // at the last name that stays inside the folder is written through; an existing file keeps its mode.
  ContainedResult<bool> write_file(const std::vector<std::string>& parts, std::string_view content) const;

  // Opens what stands at `parts` (the folder itself for none) with `flags`; links are followed while they stay
  // inside. Fails with escapes=true for a path that would lead out.
  ContainedResult<UniqueFd> open(const std::vector<std::string>& parts, int flags) const;

  // Copies the whole content of the open file `source_fd` to `parts` (at least one name) as write_file does:
  // missing parents made, a temporary file renamed into place.
  ContainedResult<bool> copy_file_from(int source_fd, const std::vector<std::string>& parts) const;

  // The folder's own handle, for walks beneath it; valid while this object lives.
  int handle() const { return fd_->get(); }
  const std::filesystem::path& real_path() const { return real_; }

  // Creates the folder `parts` (at least one name) with its missing parents; false when it existed already
  // as a folder, an error with the system's text when something else stands there.
  ContainedResult<bool> create_folder(const std::vector<std::string>& parts) const;

 private:
  explicit ContainedFolder(UniqueFd fd, std::filesystem::path real) : fd_(std::make_shared<UniqueFd>(std::move(fd))), real_(std::move(real)) {}
  // The names below the folder of where `parts` leads once every link is followed (beneath the folder).
  ContainedResult<std::vector<std::string>> resolve(const std::vector<std::string>& parts) const;
  std::shared_ptr<UniqueFd> fd_;
  std::filesystem::path real_;  // the folder's canonical host path
};

// Writes `content` to `name` in the open folder `dir_fd`: a unique temporary name beside it, flushed, then
// renamed over it (a link at `name` is replaced, never followed). An existing file keeps its mode; a new one
// gets the default mode. Returns an empty text on success, else the system's error text.
std::string write_file_atomic_at(int dir_fd, const std::string& name, std::string_view content);
// The same with the content read from the open file `source_fd` from its current offset to its end.
std::string copy_file_atomic_at(int dir_fd, const std::string& name, int source_fd);

}  // namespace varnex::fs
