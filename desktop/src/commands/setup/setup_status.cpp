/*
 * Reads and writes the stored set-up flag and passes on the pipeline's last error. A read checks a
 * stored true against the registered WSL distributions and writes false back when the distribution
 * is gone, so a mere query can change the store.
 */
#include "desktop/src/commands/setup/setup_status.h"

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {

using utils::AppHandle;

Result<bool> get_setup_status(const AppHandle& app) {
  auto stored = utils::store_get(app, kSetupCompleteKey);
  if (!stored) return err(stored.error());
  const auto& value = stored.value();
  // Only the JSON boolean true counts; "true" or 1 read as not finished, without asking WSL.
  if (!value || !value->is_boolean() || !value->get<bool>()) return false;
  if (local_runtime::windows::is_distro_registered(wsl::kDistroName)) return true;
  VLOG_WARN(kSetupStatusLogTarget,
            "local_runtime_setup_complete is true but varnex-vm WSL distro not found - resetting setup status to "
            "false");
  // The correction has to be saved before false is answered; a failed save makes the query an
  // error.
  if (auto saved = utils::store_set(app, kSetupCompleteKey, nlohmann::json(false)); !saved) return err(saved.error());
  return false;
}

Status set_setup_status(const AppHandle& app, bool status) {
  // Saving comes first: if it fails, the error goes back and the reprovision latch stays as it
  // was.
  if (auto saved = utils::store_set(app, kSetupCompleteKey, nlohmann::json(status)); !saved) return saved;
  if (status) services::setup_pipeline(app)->clear_reprovision_latch();
  return {};
}

std::optional<std::string> get_last_setup_pipeline_error(const AppHandle& app) {
  return services::setup_pipeline(app)->last_setup_error();
}

}  // namespace varnex::desktop::commands::setup
