/*
 * Queues a container re-creation behind the single project-opening permit: the calling thread
 * blocks until the permit is free, then hands it, with the work, to a task. The restart for new
 * SSH settings does that waiting inside a task of its own, so its caller is not held up.
 */
#include "desktop/src/local_runtime/mount_update_exclusive.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"

namespace varnex::desktop::local_runtime {

using utils::AppHandle;

bool spawn_mount_update_exclusive(AppHandle app, std::string platform_name, MountUpdateOperation work,
                                  std::stop_token stop) {
  auto permit = services::OPEN_PROJECT_SEMAPHORE.acquire(stop);
  if (!permit) return false;
  // The task body must be copyable; the permit moves only, so it travels in a shared holder.
  auto held = std::make_shared<std::optional<services::ProjectOpenPermit>>(std::move(*permit));
  tasks::spawn("mount-update", [app = std::move(app), platform_name = std::move(platform_name),
                                work = std::move(work), held](std::stop_token) mutable {
    run_mount_update(app, platform_name, std::move(**held), work);
    // The permit was moved into run_mount_update, which released it on return; this drops the
    // emptied shell.
    held->reset();
  });
  return true;
}

void restart_runtime_for_project(const AppHandle& app, const std::string& project_path) {
  auto shared = app.state().try_get<platform::SharedPlatform>();
  if (!shared || !shared->platform) {
    VLOG_WARN(kLocalRuntimeLogTarget, "[SshRuntime] no platform registered; cannot restart containers for {}",
              project_path);
    return;
  }
  auto platform = shared->platform;
  std::string name = platform->name();
  tasks::spawn("ssh-restart-runtime", [app, platform, name, project_path](std::stop_token stop) {
    // A stop request to this task ends the wait; the work is then never run.
    spawn_mount_update_exclusive(
app, name, orchestrator_restart_work(app, platform, project_path), stop);
  });
}

}  // namespace varnex::desktop::local_runtime
