/*
 * Turns two build-time path macros into path objects, each built on the first call and returned by
 * reference.
 */
#include "common/testing/build_paths.h"

#include "varnex/build_paths.h"

namespace varnex::testing_support {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir{VARNEX_SOURCE_DIR};
  return dir;
}

const std::filesystem::path& binary_dir() {
  static const std::filesystem::path dir{VARNEX_BINARY_DIR};
  return dir;
}

}  // namespace varnex::testing_support
