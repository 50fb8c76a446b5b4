#include "desktop/src/services/inspect_loop.h"

namespace varnex::desktop::services {

void spawn_inspect_loop(const AppHandle&) {}

}  // namespace varnex::desktop::services
