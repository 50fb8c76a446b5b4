/*
 * Settles which image reference and which registry apply, then answers with a fixed text, since
 * Windows does no further check. Text from outside is validated before it reaches a log line. The
 * runtime environment file is loaded on every path past the first check, because the registry
 * comes from it even when the caller names an image.
 */
#include "desktop/src/commands/setup/validate_workspace_image.h"

#include <optional>

#include "common/log/log.h"
#include "desktop/src/services/image_manager.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/power/types.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {

using utils::AppHandle;

Result<std::string> validate_workspace_image(const AppHandle& app, const std::string& docker_image_id) {
  // A page's text is a reference, or it goes no further (not into a keep-awake detail, not into a log line).
  if (!docker_image_id.empty()) {
    if (auto valid = services::validate_image_reference(docker_image_id); !valid) return err(valid.error());
  }
  // Declared at function scope so that the guard lives until whichever return ends the call. Going
  // without one is logged and is no error.
  std::optional<power::PowerGuard> keep_awake;
  if (auto power = power::power_actor_handle(app); !power) {
    VLOG_DEBUG(kValidateWorkspaceImageLogTarget,
               "[power.wire.validate_image] PowerActorHandle not in state — skipping keep-awake");
  } else if (auto guard = power->acquire(power::AcquireReason::ValidateImage, "image_id=" + docker_image_id)) {
    VLOG_INFO(kValidateWorkspaceImageLogTarget, "[power.wire.validate_image] acquired handle={} image_id={}",
              guard->handle(), docker_image_id);
    keep_awake.emplace(std::move(guard).value());
  } else {
    VLOG_WARN(kValidateWorkspaceImageLogTarget,
              "[power.wire.validate_image] acquire failed (continuing without keep-awake): err={}",
              power::acquire_error_text(guard.error()));
  }

  auto env = utils::load_env_file();
  if (!env) return err(env.error());
  const auto registry_entry = env->find("IMAGE_REGISTRY");
  // The default stands in only for an absent key. A key present with an empty value is passed on
  // as it is to the registry check below.
  const std::string registry =
      registry_entry == env->end() ? std::string(services::DEFAULT_PUBLIC_REGISTRY) : registry_entry->second;

  std::string image = docker_image_id;
  if (image.empty()) {
    // A store that cannot be read, a missing key, a value that is not a string (say 42) and an
    // empty string all fall through to the environment file.
    if (auto stored = utils::store_get(app, "selected_docker_image_id");
        stored && *stored && (*stored)->is_string() && !(*stored)->get<std::string>().empty())
      image = (*stored)->get<std::string>();
    else if (auto from_env = env->find("VARNEX_LOCAL_RUNTIME_IMAGE"); from_env != env->end())
      image = from_env->second;
    if (image.empty()) {
      VLOG_WARN(kValidateWorkspaceImageLogTarget,
                "[validate_workspace_image] No docker_image_id from caller and none found in store/.env — cannot "
                "validate");
      return err(std::string("No docker image ID provided and none found in store or .env"));
    }
    // The check at the top saw only the argument, so a reference from the store or the file is
    // checked here, before it is logged.
    if (auto valid = services::validate_image_reference(image); !valid) return err(valid.error());
    VLOG_INFO(kValidateWorkspaceImageLogTarget,
              "[validate_workspace_image] docker_image_id was empty, resolved from store/.env: {}", image);
  }
  // Comes after the image checks, so when both are malformed the image's error is the one
  // returned.
  if (auto valid = services::validate_registry_name(registry); !valid) return err(valid.error());

  VLOG_INFO(kValidateWorkspaceImageLogTarget, "{}", log::kBlockRule);
  VLOG_INFO(kValidateWorkspaceImageLogTarget, "Validating workspace image: {}", image);
  VLOG_INFO(kValidateWorkspaceImageLogTarget, "Registry URL: {}", registry);
  VLOG_INFO(kValidateWorkspaceImageLogTarget, "{}", log::kBlockRule);
  VLOG_INFO(kValidateWorkspaceImageLogTarget, "[Windows] Skipping workspace image validation (not needed on Windows)");
  return std::string("Validation skipped on Windows");
}

}  // namespace varnex::desktop::commands::setup
