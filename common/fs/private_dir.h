// Owner-only folders for per-user data (settings, logs that name the user, tokens): what the per-user profile
// folder gives for free on Windows, made explicit here.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace varnex::fs {

// Creates `dir` and any missing parent with mode 0700, and takes group and other access away from an existing
// `dir` (its parents, when they already exist, are left as they are). The error is the system's text.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace varnex::fs
