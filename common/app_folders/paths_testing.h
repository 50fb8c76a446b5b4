// Test helpers for the data-folder units: a scoped environment variable and a temporary folder.
#pragma once

#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

namespace varnex::app_folders::testing {

using ScopedEnv = varnex::testing_support::ScopedEnv;
using TempDir = varnex::testing_support::TempDir;

}  // namespace varnex::app_folders::testing
