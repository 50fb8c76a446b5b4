// The waiting way into the single project-opening permit: a mount update that must run (re-creating the open
// project's containers after the SSH settings changed) waits for any opening or update under way to end first.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "desktop/src/platform/platform.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/local_runtime/mount_update.h"

namespace varnex::desktop::local_runtime {

// Waits for the permit of OPEN_PROJECT_SEMAPHORE (no time limit; gives up only when `stop` is requested), then
// starts the mount-update task that runs `work` under it and returns; the task gives the permit back when it
// ends. False only when stopped before the permit came.
bool spawn_mount_update_exclusive(utils::AppHandle app, std::string platform_name, MountUpdateOperation work,
                                  std::stop_token stop = {});

// Starts a detached task that re-creates the runtime's containers for `project_path` with the current SSH
// settings: the orchestrator and sandbox containers are removed, then the workspace mount is updated, under the
// permit. Returns at once. Does nothing (with a warning) when no platform is registered.
void restart_runtime_for_project(const utils::AppHandle& app, const std::string& project_path);

}  // namespace varnex::desktop::local_runtime
