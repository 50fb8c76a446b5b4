#include "desktop/src/utils/disk_snapshot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/log/log.h"
#include "desktop/src/utils/disk_space.h"

namespace varnex::desktop::utils {

std::string disk_snapshot_line(std::string_view reason, const std::optional<double>& host_avail_gb) {
  const std::string host =
      host_avail_gb ? fmt::format("host_avail_gb={:.1f}", *host_avail_gb) : "host_avail_gb=unknown";
  return fmt::format("[DiskSnapshot] reason={} {} guest=na", reason, host);
}

void log_disk_snapshot(std::string_view reason) {
  VLOG_WARN(kDiskSnapshotLogTarget, "{}", disk_snapshot_line(reason, get_available_disk_space_gb()));
}

}  // namespace varnex::desktop::utils
