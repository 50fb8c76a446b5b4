// The user's choice of workspace image: saved with a fresh gateway instance name (which then wakes or starts the
// setup pipeline) and read back for the set-up progress screen. The choice lives only in the settings store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kImageSelectionLogTarget = "varnex_desktop_lib::commands::setup::handle_image_selection";

struct ImageSelection {
  std::string docker_image_id;
  bool is_gpu = false;
  double size_gb = 0;
  double compressed_size_gb = 0;
};

// Writes instance_name and the four choice keys in that order (one save each; the first failing write ends it),
// then wakes a waiting run and starts one when none is claimed. Refuses with "Missing auth token. Please login."
// and writes nothing while nobody is signed in. "Image selection saved: {image}".
Result<std::string> save_image_selection(const utils::AppHandle& app, const UserInfoState& users,
                                         const ImageSelection& selection);

// {"docker_image_id", "is_gpu"}, or null when no non-empty reference is stored.
Result<nlohmann::ordered_json> get_stored_image_selection(const utils::AppHandle& app);

// Rows of save_image_selection and get_stored_image_selection.
std::vector<CommandRow> image_selection_rows();

}  // namespace varnex::desktop::commands::setup
