// Folders that only the administrators can change, for what a process with administrator rights keeps, stages
// or runs on a machine it shares with ordinary users (who may create folders in the machine's shared data root,
// as they may in C:\ProgramData). A folder counts as admin-only when it and each folder above it up to a given
// top are real folders (never links), owned by the administrators (user id 0) and writable by no one else; a
// folder above that others may write still counts when it is root's and sticky, since others may then add
// names to it but never rename or remove root's. Everything is walked by folder handles from the top down, so
// a link swapped in between a check and a use is never followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs/fd.h"
#include "common/result.h"

namespace varnex::fs {

// Why a folder is not admin-only: the first folder of the chain that fails, from the top down, and the reason
// ("/c/ProgramData/Vendor is owned by uid 65534, not by the administrators", "… is a link or not a folder",
// "… can be written by others (mode 0777)", "… cannot be examined: …").
struct AdminOnlyProblem {
  std::filesystem::path at;
  std::string reason;
};
// Nothing when `folder` (absolute, at or below the absolute `top`) and every folder from it up to and including
// `top` are admin-only. Changes nothing.
std::optional<AdminOnlyProblem> admin_only_problem(const std::filesystem::path& folder,
                                                   const std::filesystem::path& top);

// Makes `folder` admin-only and returns an open handle of it. `top` must already pass the check (it is never
// changed: its failure is returned). Each folder below it down to `folder` is made with `mode` when missing;
// one that fails the check (another user's folder, a link or a file in its place) is taken over: it is set
// aside in its parent as "<name>.untrusted-<Unix seconds>" (kept whole, never entered) and made anew. The names
// set aside are appended to `set_aside` when given. Without `take_over`, such a folder is the error instead.
// Errors carry the system's text.
Result<UniqueFd> make_admin_only_folder(const std::filesystem::path& folder, const std::filesystem::path& top,
                                        mode_t mode = 0755, std::vector<std::string>* set_aside = nullptr,
                                        bool take_over = true);

// Opens the file `file` with `flags` by a handle of its folder, never following a link at its name (O_NOFOLLOW
// and O_CLOEXEC are added); `mode` applies when O_CREAT makes it. An invalid handle with errno set on failure
// (ELOOP for a link).
UniqueFd open_no_follow(const std::filesystem::path& file, int flags, mode_t mode = 0644);

// Whether an open file is a plain file of this process's user with no other name (no hard link to something
// else), as a file that the administrators' process made itself is.
bool is_own_single_file(int fd);

}  // namespace varnex::fs
