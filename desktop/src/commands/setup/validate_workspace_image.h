// The workspace step's check of the chosen image: which image and which registry would be validated (the
// argument, else the stored choice, else the runtime environment file), with a keep-awake held meanwhile. On
// this platform nothing about the image itself is checked beyond its being a well-formed reference.
#pragma once

#include <string>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kValidateWorkspaceImageLogTarget =
    "varnex_desktop_lib::commands::setup::validate_workspace_image";

// "Validation skipped on Windows", or the error of an unreadable `.env`, a malformed reference or registry, or
// no reference at all.
Result<std::string> validate_workspace_image(const utils::AppHandle& app, const std::string& docker_image_id);

}  // namespace varnex::desktop::commands::setup
