// Where this checkout and its build lie, for tests that read source fixtures or run built tools.
// Kept behind functions so that only one file of the build sees the absolute paths: every other file compiles
// the same in any checkout, and a compiler cache shared by several checkouts serves it.
#pragma once

#include <filesystem>

namespace varnex::testing_support {

const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();

}  // namespace varnex::testing_support
