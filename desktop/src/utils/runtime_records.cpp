#include "desktop/src/utils/runtime_records.h"

namespace varnex::desktop::utils {

std::unique_lock<std::mutex> lock_runtime_records() {
  static std::mutex records;
  return std::unique_lock<std::mutex>(records);
}

}  // namespace varnex::desktop::utils
