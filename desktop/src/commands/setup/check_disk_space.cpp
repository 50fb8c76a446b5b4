/*
 * Passes the disk space query's figures or its error text on as the command's answer, going from
 * the row through check_disk_space to the JSON builder.
 */
#include "desktop/src/commands/setup/check_disk_space.h"

namespace varnex::desktop::commands::setup {

// ordered_json keeps insertion order, so the order of these assignments is the order the page
// receives.
nlohmann::ordered_json disk_space_info_json(const utils::DiskSpaceGb& space) {
  nlohmann::ordered_json info;
  info["available_gb"] = space.available_gb;
  info["total_gb"] = space.total_gb;
  return info;
}

Result<nlohmann::ordered_json> check_disk_space() {
  auto space = utils::check_disk_space_windows();
  if (!space) return err(space.error());
  return disk_space_info_json(space.value());
}

std::vector<CommandRow> check_disk_space_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"check_disk_space", Form::Async, kCheckDiskSpaceLogTarget}, args(), logs(),
                         [] { return check_disk_space(); }));
  return rows;
}

}  // namespace varnex::desktop::commands::setup
