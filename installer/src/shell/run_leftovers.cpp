#include "installer/src/shell/run_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs/admin_only.h"
#include "common/fs/fd.h"
#include "common/fs/walk.h"
#include "common/process/cli.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/shell/relocation.h"
#include "installer/src/steps/master_step.h"

namespace varnex::installer {
namespace {


// Opens the folder `name` in `parent` (AT_FDCWD and a full path for the data folder itself), never through a
// link at that name.
fs::UniqueFd open_folder_at(int parent, const std::string& name) {
  return fs::UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder the sweep may look into: it and every folder up to ProgramData are the administrators' alone, so no
// one else may add, rename or swap what is in it between the check and the removal.
bool folder_kept_by_us(const std::filesystem::path& folder, const std::filesystem::path& data_dir) {
  return !fs::admin_only_problem(folder, data_dir.parent_path().parent_path());
}

std::vector<std::string> names_with_prefix(int dir_fd, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& name : fs::names_at(dir_fd).value_or(std::vector<std::string>{}))
    if (name.starts_with(prefix) && name.size() > prefix.size()) out.push_back(std::move(name));
  return out;
}

// Removes `name` in `parent_fd` when it is a stale folder of ours; one note for what happened.
std::string sweep_one(int parent_fd, const std::string& shown, const std::string& name,
                      std::chrono::system_clock::time_point now) {
  const fs::UniqueFd fd = open_folder_at(parent_fd, name);
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return fmt::format("left {}: not a folder (a link or a file)", shown);
    return fmt::format("left {}: {}", shown, process::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fmt::format("left {}: {}", shown, process::os_error_text(errno));
  if (st.st_uid != ::geteuid()) return fmt::format("left {}: it belongs to user {}, not to the administrator", shown, st.st_uid);
  const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  if (now - changed < kStaleRunFolderAge) return fmt::format("left {}: changed within the last day", shown);
  // By name again, in a folder no one else can change: a link put there meanwhile would be removed as a link.
  if (auto removed = fs::remove_tree_at(parent_fd, name); !removed)
    return fmt::format("could not remove {}: {}", shown, removed.error());
  return fmt::format("removed {}", shown);
}

}  // namespace

std::vector<std::string> sweep_stale_run_folders(const std::filesystem::path& data_dir,
                                                 std::chrono::system_clock::time_point now, std::string_view keep) {
  std::vector<std::string> notes;
  if (data_dir.empty()) return notes;
  const fs::UniqueFd data = open_folder_at(AT_FDCWD, data_dir.string());
  if (!data.valid()) {
    if (errno != ENOENT) notes.push_back(fmt::format("left the data folder alone: {}", process::os_error_text(errno)));
    return notes;
  }
  if (!folder_kept_by_us(data_dir, data_dir)) {
    notes.push_back("left the data folder alone: it is not the administrator's alone");
    return notes;
  }
  for (const auto& name : names_with_prefix(data.get(), kRelocationPrefix)) {
    if (name == keep) continue;
    notes.push_back(sweep_one(data.get(), name, name, now));
  }
  const std::string staging(kMasterStagingDir);
  const fs::UniqueFd runs = open_folder_at(data.get(), staging);
  if (!runs.valid()) {
    if (errno != ENOENT) notes.push_back(fmt::format("left {}: {}", staging, process::os_error_text(errno)));
    return notes;
  }
  if (!folder_kept_by_us(data_dir / staging, data_dir)) {
    notes.push_back(fmt::format("left {} alone: it is not the administrator's alone", staging));
    return notes;
  }
  for (const auto& name : names_with_prefix(runs.get(), kStagingRunPrefix))
    notes.push_back(sweep_one(runs.get(), staging + "/" + name, name, now));
  return notes;
}

void sweep_stale_run_folders_at_start(std::string_view keep) {
  for (const auto& note : sweep_stale_run_folders(data_dir(), std::chrono::system_clock::now(), keep))
    diag_log_line("[sweep] " + note);
}

}  // namespace varnex::installer
