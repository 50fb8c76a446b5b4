// The orchestrator log tail: copies the orchestrator container's output into the program's log.
#pragma once

namespace varnex::desktop::services {

// Starts the tailer unless it already tails; returns at once.
void spawn_orchestrator_log_tail();

}  // namespace varnex::desktop::services
