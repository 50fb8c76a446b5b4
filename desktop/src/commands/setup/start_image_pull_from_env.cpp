/*
 * Starts image pulls from two sources: the choice kept in the settings store and the runtime
 * environment file. The stored route asks the gateway for an instance and pulls from the registry
 * it answers with, while the file route skips the gateway and takes the registry from the file or
 * a default. Both save a fresh setup instance identifier before they call the pull service, and
 * both stop at the first failing step. The command rows at the end bind these functions, with one
 * shared set of pull options, to their command names.
 */
#include "desktop/src/commands/setup/start_image_pull_from_env.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log/log.h"
#include "desktop/src/commands/setup/setup_identifiers.h"
#include "desktop/src/commands/setup/validate_workspace_image.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/app_folders/paths.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"
#include "desktop/src/commands/setup/setup_run.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;

constexpr const char* kMissingAuth = "Missing auth token. Please login.";

Result<varnex_api::GatewayResponseData> create_runtime_instance(const AppHandle& app,
                                                               const RuntimeInstanceRequest& request) {
  // The creator is managed state, looked up at each call. A missing registration and a registered
  // but empty function give the same error, because calling an empty std::function would throw
  // instead of returning a Result.
  auto creator = app.state().try_get<RuntimeInstanceCreator>();
  if (!creator || !creator->create) return err(std::string("Gateway allocation is not available in this build"));
  return creator->create(app, request);
}

// The stored value under `key` when it is a JSON string; nothing when absent or of another type.
Result<std::optional<std::string>> stored_string(const AppHandle& app, std::string_view key) {
  // Three outcomes stay apart: a store failure is an error, an absent or non-string value is an
  // empty optional, and a string is returned even when it is empty. The callers rely on this to
  // word their own "not found" errors.
  auto value = utils::store_get(app, key);
  if (!value) return err(value.error());
  if (!*value || !(*value)->is_string()) return std::optional<std::string>();
  return std::optional<std::string>((*value)->get<std::string>());
}

}  // namespace

// Runs in a fixed order: sign-in check, gateway request, new identifier, pull. The gateway must
// come before the pull, since its answer supplies the registry. Nothing is undone on failure: if
// the pull cannot start, the gateway request has already been made and the new identifier stays
// stored.
Status continue_with_gateway_and_pull(const AppHandle& app, const std::string& image, bool is_gpu,
                                      const std::string& instance_name,
                                      const services::ImagePullOptions& pull_options) {
  VLOG_INFO(kImageSetupLogTarget, "{}", log::kBlockRule);
  VLOG_INFO(kImageSetupLogTarget, "Starting image setup for: {}", image);
  VLOG_INFO(kImageSetupLogTarget, "Is GPU: {}", is_gpu);
  VLOG_INFO(kImageSetupLogTarget, "Instance name: {}", instance_name);
  VLOG_INFO(kImageSetupLogTarget, "{}", log::kBlockRule);
  // Sent before the sign-in check, so listeners see this phase even when the call then ends with
  // the missing token error.
  ipc_emit(app, "setup-phase", SetupPhasePayload{"region_discovery"});
  VLOG_INFO(kImageSetupLogTarget, "Step 1: Requesting gateway (with region discovery)...");

  std::optional<UserInfo> user;
  // The user stays empty both when the state is not registered and when nobody is signed in; the
  // two cases end alike below.
  if (auto state = app.state().try_get<UserInfoState>()) user = state->signed_in_user();
  if (!user) {
    VLOG_WARN(kImageSetupLogTarget,
              "[continue_with_gateway_and_pull] Missing auth token (surface=gateway_request) — Stage 3 of setup "
              "pipeline hit while logged-out");
    telemetry::emit_event("auth_missing_token", {telemetry::attr("surface", "gateway_request")},
                          telemetry::EventResult::error("missing"));
    return err(std::string(kMissingAuth));
  }
  RuntimeInstanceRequest request;
  // Only the token is moved out of the local copy, so user_id can still be read on the next line.
  request.token = std::move(user->token);
  // An empty identifier is left out of the request instead of being sent as an empty string.
  if (!user->user_id.empty()) request.owner_user_id = user->user_id;
  request.instance_name = instance_name;
  request.docker_image_id = image;
  request.is_gpu = is_gpu;
  auto gateway = create_runtime_instance(app, request);
  if (!gateway) return err(gateway.error());
  VLOG_INFO(kImageSetupLogTarget, "Orchestrator image: {}", gateway->orchestrator_image);
  VLOG_INFO(kImageSetupLogTarget, "Image Registry: {}", gateway->image_registry);

  VLOG_INFO(kImageSetupLogTarget, "Step 2: Generating setup instance ID...");
  const std::string setup_instance_id = generate_setup_instance_id();
  VLOG_INFO(kImageSetupLogTarget, "Generated setup instance ID: {}", setup_instance_id);
  // Saved before the pull starts, so the identifier is already in the store while the pull runs. A
  // failed save returns here and no pull begins.
  if (auto stored = utils::store_set(app, kSetupInstanceIdKey, setup_instance_id); !stored) return stored;
  VLOG_INFO(kImageSetupLogTarget, "✓ Setup instance ID stored");

  ipc_emit(app, "setup-phase", SetupPhasePayload{"pulling"});
  VLOG_INFO(kImageSetupLogTarget, "Step 3: Starting image pull...");
  if (auto started = services::pull_image(app, image, gateway->image_registry, "setup",
                                          services::required_disk_space_gb(app), pull_options);
      !started)
    return started;
  VLOG_INFO(kImageSetupLogTarget, "✓ Pull started");
  VLOG_INFO(kImageSetupLogTarget, "{}", log::kBlockRule);
  VLOG_INFO(kImageSetupLogTarget, "Pull initiated successfully!");
  VLOG_INFO(kImageSetupLogTarget, "{}", log::kBlockRule);
  return {};
}

// Gathers the image, the GPU flag and the instance name from the store, then hands over to
// continue_with_gateway_and_pull. All three are read before the first event or gateway request, so
// an incomplete selection fails without side effects.
Result<std::string> start_image_setup(const AppHandle& app, const services::ImagePullOptions& pull_options) {
  auto image = stored_string(app, "selected_docker_image_id");
  if (!image) return err(image.error());
  if (!*image) return err(std::string("No image selection found. Please select an image first."));
  // A stored reference came from a page: it must be a reference before it reaches a log line or the service.
  // The empty one goes on (the pull entry refuses it), as a stored empty choice always has.
  if (!(*image)->empty()) {
    if (auto valid = services::validate_image_reference(**image); !valid) return err(valid.error());
  }
  auto gpu = utils::store_get(app, "selected_is_gpu");
  if (!gpu) return err(gpu.error());
  // An absent or non-boolean value counts as false: a stored "true" or 1 gives is_gpu = false.
  // Only a failing store read is an error.
  const bool is_gpu = *gpu && (*gpu)->is_boolean() && (*gpu)->get<bool>();
  auto instance = stored_string(app, "instance_name");
  if (!instance) return err(instance.error());
  if (!*instance) return err(std::string("No instance name found. Please select an image first."));
  if (auto done = continue_with_gateway_and_pull(app, **image, is_gpu, **instance, pull_options); !done)
    return err(done.error());
  return std::string("Pull started");
}

Result<nlohmann::ordered_json> start_image_pull_from_env(const AppHandle& app,
                                                         const services::ImagePullOptions& pull_options) {
  const std::filesystem::path path = utils::env_file_path();
  std::error_code ec;
  (void)std::filesystem::status(app_folders::host_path(path), ec);
  // The status call's error code has to be tested first, because exists overwrites it. A path that
  // cannot be examined gives the same error text as a missing file.
  if (ec || !std::filesystem::exists(app_folders::host_path(path), ec))
    return err(".env file does not exist at " + path.string());
  auto env = utils::read_env_file(path);
  if (!env) return err(env.error());
  const auto image = env->find("VARNEX_LOCAL_RUNTIME_IMAGE");
  if (image == env->end() || image->second.empty())
    return err(std::string("VARNEX_LOCAL_RUNTIME_IMAGE missing or empty in .env"));
  const auto registry_entry = env->find("IMAGE_REGISTRY");
  // The default applies only when the entry is absent. An entry with an empty value is kept as ""
  // and goes to the registry check below, so it does not fall back to the default registry.
  const std::string registry =
      registry_entry == env->end() ? std::string(services::DEFAULT_PUBLIC_REGISTRY) : registry_entry->second;
  // The file is outside input: what it names is checked before it is logged or stored.
  if (auto valid = services::validate_image_reference(image->second); !valid) return err(valid.error());
  if (auto valid = services::validate_registry_name(registry); !valid) return err(valid.error());
  VLOG_INFO(kImageSetupLogTarget, "Starting image pull from .env: image={}, registry={}", image->second, registry);
  const std::string setup_instance_id = generate_setup_instance_id();
  if (auto stored = utils::store_set(app, kSetupInstanceIdKey, setup_instance_id); !stored) return err(stored.error());
  // The origin passed here is "env", where the gateway route passes "setup". No setup-phase event
  // is sent on this route.
  if (auto started = services::pull_image(app, image->second, registry, "env", services::required_disk_space_gb(app),
                                          pull_options);
      !started)
    return err(started.error());
  VLOG_INFO(kImageSetupLogTarget, "Image pull started for {}", image->second);
  nlohmann::ordered_json result;
  result["image_id"] = image->second;
  result["setup_instance_id"] = setup_instance_id;
  return result;
}

// Both pull handlers capture the options by value, since they run after this function has returned
// and its reference parameter may be gone.
std::vector<CommandRow> image_pull_rows(const services::ImagePullOptions& pull_options) {
  std::vector<CommandRow> rows;
  rows.push_back(command({"start_image_setup", Form::Async, kImageSetupLogTarget}, args(arg::app()), logs(),
                         [pull_options](AppHandle app) { return start_image_setup(app, pull_options); }));
  rows.push_back(command({"validate_workspace_image", Form::Async, kValidateWorkspaceImageLogTarget},
                         args(arg::app(), arg::text("dockerImageId")), logs(show<1>("docker_image_id")),
                         [](AppHandle app, std::string image) { return validate_workspace_image(app, image); }));
  rows.push_back(command({"start_image_pull_from_env", Form::Async, kImageSetupLogTarget}, args(arg::app()), logs(),
                         [pull_options](AppHandle app) { return start_image_pull_from_env(app, pull_options); }));
  return rows;
}

}  // namespace varnex::desktop::commands::setup
