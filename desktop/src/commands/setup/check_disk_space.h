// The `check_disk_space` command: the free and total space of the profile folder's drive, for the page that
// warns before an image that does not fit is chosen.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/utils/disk_space.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kCheckDiskSpaceLogTarget = utils::kDiskSpaceLogTarget;

// {"available_gb": …, "total_gb": …} in this order, GiB unrounded.
nlohmann::ordered_json disk_space_info_json(const utils::DiskSpaceGb& space);

// The query's figures, or its error text unchanged.
Result<nlohmann::ordered_json> check_disk_space();

// The command's row.
std::vector<CommandRow> check_disk_space_rows();

}  // namespace varnex::desktop::commands::setup
