#include "desktop/src/services/orchestrator_log_tail.h"

namespace varnex::desktop::services {

void spawn_orchestrator_log_tail() {}

}  // namespace varnex::desktop::services
