// The one-line disk diagnostic written after a failed image pull (or when the workspace stops being ready): the
// free space of the user's home drive, so that a full disk shows in the log beside the failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace varnex::desktop::utils {

inline constexpr const char* kDiskSnapshotLogTarget = "varnex_desktop_lib::utils::disk_snapshot";

// "[DiskSnapshot] reason={} host_avail_gb={:.1} guest=na", or host_avail_gb=unknown when the figure is missing.
std::string disk_snapshot_line(std::string_view reason, const std::optional<double>& host_avail_gb);

// Logs the line at warning level with the figure of the one disk space query; never fails. Blocks on the
// query (a PowerShell run): run it on a task.
void log_disk_snapshot(std::string_view reason);

}  // namespace varnex::desktop::utils
