/*
 * Keeps a stored flag for a successful WSL set-up and runs that set-up in the background.
 * setup_lima only starts the task and returns; wsl_setup_task then runs the set-up, stores the
 * flag on success and emits the event that carries the outcome. A failure leaves the stored flag
 * as it was.
 */
#include "desktop/src/commands/setup/lima_setup.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/commands/setup/setup_run.h"

namespace varnex::desktop::commands::setup {

using utils::AppHandle;

Result<bool> get_lima_setup_status(const AppHandle& app) {
  auto value = utils::store_get(app, kLimaSetupKey);
  if (!value) return err(value.error());
  const auto& stored = value.value();
  // The type is tested before get, which would throw on a value that is not a boolean.
  return stored.has_value() && stored->is_boolean() && stored->get<bool>();
}

Status set_lima_setup_status(const AppHandle& app, bool status) {
  return utils::store_set(app, kLimaSetupKey, nlohmann::json(status));
}

Status setup_lima(const AppHandle& app, VmSetup setup) {
  VLOG_INFO(kLimaSetupLogTarget, "[Windows] Starting WSL setup via wsl.exe...");
  // Captured by value because the task can outlive this call; mutable lets the set-up be moved
  // out.
  tasks::spawn("wsl-setup", [app, setup = std::move(setup)](std::stop_token) mutable {
    wsl_setup_task(std::move(app), std::move(setup));
  });
  return {};
}

Status ensure_vm_running(const AppHandle&) {
  VLOG_INFO(kLimaSetupLogTarget, "[Windows] ensure_vm_running: WSL is started on-demand, no action needed");
  return {};
}

void wsl_setup_task(AppHandle app, VmSetup setup) {
  // An empty function means the real set-up.
  Status result = setup ? setup(app) : local_runtime::windows::start_vm_setup(app);
  if (result) {
    VLOG_INFO(kLimaSetupLogTarget, "[Windows] WSL setup initiated successfully");
    // Stored before the event, so a listener that reads the flag finds it set. A failed save is
    // only logged.
    if (auto saved = utils::store_set(app, kLimaSetupKey, nlohmann::json(true)); !saved) {
      VLOG_WARN(kLimaSetupLogTarget, "[Windows] Failed to persist lima_setup status: {}", saved.error());
    }
    ipc_emit(app, "lima-setup-complete", LimaSetupCompletePayload{true, std::nullopt, std::nullopt});
    return;
  }
  VLOG_ERROR(kLimaSetupLogTarget, "[Windows] Failed to start WSL setup: {}", result.error());
  ipc_emit(app, "lima-setup-complete", LimaSetupCompletePayload{false, std::nullopt, result.error()});
}

}  // namespace varnex::desktop::commands::setup
