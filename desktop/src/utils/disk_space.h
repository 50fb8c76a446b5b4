// The one query behind every disk space figure of the program: the free and total space of the drive that holds
// the user's profile folder, asked of PowerShell (Win32_LogicalDisk). Nothing is cached; every call starts one
// PowerShell process. Figures called GB are GiB (2^30 bytes), unrounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace varnex::desktop::utils {

inline constexpr const char* kDiskSpaceLogTarget = "varnex_desktop_lib::commands::setup::check_disk_space";
inline constexpr const char* kPowerShellProgram = "powershell.exe";
// PowerShell that does not answer within this time is killed and the query fails: a stuck child must not hold
// up the set-up or a pull.
inline constexpr std::chrono::seconds kDiskSpaceQueryLimit{60};

struct DiskSpaceGb {
  double available_gb = 0;
  double total_gb = 0;
};

// The query's script for a drive letter; only an ASCII letter ever reaches it (the script is PowerShell source).
std::string disk_space_script(char drive_letter);

// The drive letter of the profile folder (USERPROFILE; HOME only when USERPROFILE is unset or not UTF-8). A
// host path (`/home/ana`) is read through the drive map first. Errors: "Could not get home directory", "Could
// not determine drive letter", and a refusal of a folder that does not begin with an ASCII drive letter.
Result<char> profile_drive_letter();

// Reads PowerShell's answer: two numbers of bytes (more are ignored) to GiB, or the error texts of a short or
// unparsable answer (logging the short one).
Result<DiskSpaceGb> parse_disk_space_output(std::string_view stdout_bytes);

// Runs the query; (available, total) or the error text the command shows. Blocks the calling task up to `limit`.
Result<DiskSpaceGb> check_disk_space_windows(std::chrono::milliseconds limit = kDiskSpaceQueryLimit);

// The available figure, or nothing when the query failed (the error is dropped: each caller words its own).
std::optional<double> get_available_disk_space_gb();

}  // namespace varnex::desktop::utils
