// The on-demand answer to "can the local workspace be used?": asks the engine directly for a running, healthy
// sandbox and the runtime image, and announces the step from not ready to ready once with `workspace-ready`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/docker/engine_models.h"
#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/services/container_phase.h"

namespace varnex::desktop::commands {

inline constexpr const char* kWorkspaceCheckLogTarget = "varnex_desktop_lib::commands::workspace_check";
inline constexpr const char* kWorkspaceReadyEvent = "workspace-ready";

// The outcome of the last check that got past the container listing.
struct LastWorkspaceCheck {
  std::size_t sandbox_count = 0;
  bool vm_exists = true;   // pre-flight values; always true on this platform
  bool vm_running = true;
  bool workspace_ready = false;
  friend bool operator==(const LastWorkspaceCheck&, const LastWorkspaceCheck&) = default;
};

// Compares a check's outcome with the remembered one and remembers it when it differs.
struct WorkspaceEdge {
  bool changed = false;
  bool previous_ready = false;  // false when nothing was remembered
};
WorkspaceEdge remember_workspace_check(std::optional<LastWorkspaceCheck>& remembered,
                                       const LastWorkspaceCheck& candidate);

// The index of the first running and healthy sandbox in the listing (the engine's order), if any. Each examined
// container is logged at debug level; the walk stops at the first hit.
std::optional<std::size_t> first_ready_sandbox(const std::vector<docker::ContainerSummary>& sandboxes);

// What a check needs beyond the engine; tests replace them.
struct WorkspaceCheckDeps {
  std::function<bool()> image_present;                      // default: is_runtime_image_present
  std::function<void(const utils::AppHandle&)> spawn_watcher;      // default: spawn_docker_watcher
  // Started as a detached task when the workspace stops being ready (the disk snapshot with its reason).
  std::function<void(const std::string& reason)> disk_snapshot;
};

// The command `check_workspace_ready`: a WorkspaceStatus, or the listing's error text.
Result<services::WorkspaceStatus> check_workspace_ready(const utils::AppHandle& app, const WorkspaceCheckDeps& deps = {});

}  // namespace varnex::desktop::commands
