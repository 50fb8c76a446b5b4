// The setup status commands: the remembered "the user finished the set-up pages" flag, trusted only while
// `varnex-vm` still exists, and the failure text of the last pipeline run for pages that missed its event.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kSetupStatusLogTarget = "varnex_desktop_lib::commands::setup::setup_status";
// Settings store key: JSON true once the user has finished the set-up pages.
inline constexpr const char* kSetupCompleteKey = "local_runtime_setup_complete";

// True only when the store holds JSON true under the key and `varnex-vm` is registered; a stored true whose
// distribution is gone is reset to false (saved) before the answer.
Result<bool> get_setup_status(const utils::AppHandle& app);
// Saves the flag; true also ends a re-provisioning the pipeline announced (the reprovision latch).
Status set_setup_status(const utils::AppHandle& app, bool status);
// The last setup error, or none; reading does not clear it.
std::optional<std::string> get_last_setup_pipeline_error(const utils::AppHandle& app);

}  // namespace varnex::desktop::commands::setup
