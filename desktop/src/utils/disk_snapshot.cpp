#include "desktop/src/utils/disk_snapshot.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/log/log.h"
#include "desktop/src/utils/paths.h"

namespace varnex::desktop::utils {

Result<double> get_available_disk_space_gb() {
  const char* home = std::getenv("USERPROFILE");
  if (!home || !*home) home = std::getenv("HOME");
  if (!home || !*home) return err("Neither USERPROFILE nor HOME is set");
  const auto path = host_path(home);
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0)
    return err(fmt::format("Failed to query free space of {}: {}", path.string(), std::strerror(errno)));
  const double bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  return bytes / static_cast<double>(1ull << 30);
}

std::string disk_snapshot_line(std::string_view reason, const Result<double>& host_avail_gb) {
  const std::string host =
      host_avail_gb ? fmt::format("host_avail_gb={:.1f}", host_avail_gb.value()) : "host_avail_gb=unknown";
  return fmt::format("[DiskSnapshot] reason={} {} guest=na", reason, host);
}

void log_disk_snapshot(std::string_view reason) {
  VLOG_WARN(kDiskSnapshotLogTarget, "{}", disk_snapshot_line(reason, get_available_disk_space_gb()));
}

}  // namespace varnex::desktop::utils
