// What runs stage in the installer data folder and leave behind when they are killed: the checked copies of the
// desktop program's package (master-staging\run-…) and the uninstaller's relocation folders (varnex-uninstall-…).
// The next run's start sweeps those of earlier runs: only folders old enough that no live run can own them,
// owned by the administrator, and never through a link.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::installer {

// A run's folder younger than this may belong to a run that is still going.
inline constexpr std::chrono::hours kStaleRunFolderAge{24};
inline constexpr std::string_view kStagingRunPrefix = "run-";

// Removes, under `data_dir`, every `varnex-uninstall-*` folder and every `master-staging/run-*` folder that is
// a real folder (not a link), belongs to this process's user (the administrator) and was last changed before
// `now` - kStaleRunFolderAge; `keep` (a folder name) is never removed. Folders whose parent others can change
// are left alone. Returns one note per outcome (removals and what was left, with why); nothing fails.
std::vector<std::string> sweep_stale_run_folders(const std::filesystem::path& data_dir,
                                                 std::chrono::system_clock::time_point now,
                                                 std::string_view keep = {});

// The sweep at a run's start, its notes written to the diagnostic log with the prefix "[sweep] ".
void sweep_stale_run_folders_at_start(std::string_view keep = {});

}  // namespace varnex::installer
