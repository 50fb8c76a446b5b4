/*
 * Obtains a runtime gateway for the signed-in user, either on request or because the stored owner
 * is somebody else or unknown. Both ways begin with the same sign-in check, settle on an image and
 * a GPU flag, store a newly generated instance name and hand over to `create_runtime_instance`,
 * whose error text is passed on unchanged. The settings store links one call to the next: the
 * ownership check reads the completion flag, the owner and the saved parameters from it.
 */
#include "desktop/src/commands/setup/create_runtime_gateway.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "desktop/src/commands/setup/setup_identifiers.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"
#include "desktop/src/varnex_api/requests/runtime_instance.h"

namespace varnex::desktop::commands::setup {

using utils::AppHandle;

namespace {

// Holds token and id as one owned pair, so that both belong to the same sign-in even if the user
// changes while a request is under way.
struct Signer {
  std::string token;
  std::string user_id;
};

// The signed-in user's token and id, copied out under the lock; nobody signed in is the "missing token" failure
// of the named surface, reported once in the log and once in telemetry.
Result<Signer> signed_in(const UserInfoState& state, const char* target, std::string_view warn_line,
                         std::string_view surface) {
  auto user = state.signed_in_user();
  if (!user) {
    VLOG_WARN(target, "{}", warn_line);
    telemetry::emit_event("auth_missing_token", {telemetry::attr("surface", std::string(surface))},
                          telemetry::EventResult::error("missing"));
    return err(std::string(kMissingAuthToken));
  }
  return Signer{std::move(user->token), std::move(user->user_id)};
}

}  // namespace

// The order decides what a failure leaves behind: signed out, nothing is stored or requested; a
// failed store write stops the call before the request; a refused request leaves the new instance
// name in the store.
Result<std::string> create_runtime_gateway(const AppHandle& app, const UserInfoState& state,
                                           const std::optional<std::string>& docker_image_id,
                                           std::optional<bool> is_gpu, const varnex_api::requests::GatewayService& service) {
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "{}", log::kBlockRule);
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "Creating runtime gateway");
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "{}", log::kBlockRule);
  auto signer = signed_in(state, kCreateRuntimeGatewayLogTarget,
                          "[create_runtime_gateway] Missing auth token (surface=create_runtime_gateway) — frontend "
                          "called this before user logged in",
                          "create_runtime_gateway");
  if (!signer) return err(signer.error());
  // Only an absent image gets the default. An empty string counts as given and is sent as it is.
  const std::string image = docker_image_id ? *docker_image_id : std::string(kDefaultWorkspaceImage);
  const bool gpu = is_gpu.value_or(false);
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "Using image: {} (GPU: {})", image, gpu);
  const std::string name = generate_instance_name();
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "Instance name: {}", name);
  // The name is stored before the request, so the store and the service are given the same one.
  if (auto s = utils::store_set(app, "instance_name", name); !s) return err(s.error());
  auto data = varnex_api::requests::create_runtime_instance(app, signer->token, signer->user_id, name, image, gpu, service);
  if (!data) return err(data.error());
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "{}", log::kBlockRule);
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "Runtime gateway created successfully!");
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "Connection ID: {}", data->connection_id);
  VLOG_INFO(kCreateRuntimeGatewayLogTarget, "{}", log::kBlockRule);
  return fmt::format("Gateway created with connection ID: {}", data->connection_id);
}

// Passes through three gates, sign-in, completed setup and stored owner, and allocates only when
// the owner differs or is absent. A failed store read at any of them ends the call with its error
// instead of counting as an absent value.
Result<std::string> ensure_gateway_for_current_user(const AppHandle& app, const UserInfoState& state,
                                                    const varnex_api::requests::GatewayService& service) {
  constexpr const char* target = kEnsureGatewayOwnerLogTarget;
  VLOG_INFO(target, "{}", log::kBlockRule);
  VLOG_INFO(target, "Checking gateway ownership");
  VLOG_INFO(target, "{}", log::kBlockRule);
  // The surface is `ensure_gateway_owner`, not the function's name; the telemetry event carries
  // it, so renaming it changes what is reported.
  auto signer = signed_in(state, target,
                          "[ensure_gateway_for_current_user] Missing auth token (surface=ensure_gateway_owner) — "
                          "gateway-owner check ran pre-auth",
                          "ensure_gateway_owner");
  if (!signer) return err(signer.error());
  VLOG_INFO(target, "Current user_id: {}", signer->user_id);

  auto complete = utils::store_get(app, "local_runtime_setup_complete");
  if (!complete) return err(complete.error());
  // Only the JSON boolean true counts as completed: an absent key, false and the text "true" all
  // lead to the skip, which is a success for the caller and not an error.
  if (!complete->has_value() || **complete != nlohmann::json(true)) {
    VLOG_INFO(target, "Setup not completed yet, skipping gateway ownership check");
    return std::string("Setup not completed, skipping gateway check");
  }
  // Unlike the parameters below, the owner is read strictly: a stored number such as 5 is an
  // error, and no gateway is allocated.
  auto owner = utils::store_get_string(app, "gateway_owner_user_id");
  if (!owner) return err(owner.error());
  if (owner->has_value()) {
    // The comparison is exact, so ids that differ only in letter case are different owners.
    if (**owner == signer->user_id) {
      VLOG_INFO(target, "Gateway owner matches current user, no action needed");
      return std::string("Gateway owner matches current user");
    }
    VLOG_INFO(target, "Gateway owner mismatch: stored={}, current={}, recreating gateway", **owner, signer->user_id);
  } else {
    VLOG_INFO(target, "No gateway owner stored, creating new gateway");
  }

  // The saved parameters are optional and read field by field: a value of the wrong type keeps its
  // default. {"docker_image_id": 5, "is_gpu": "true"} therefore gives the default image without
  // GPU.
  auto params = utils::store_get(app, "gateway_params");
  if (!params) return err(params.error());
  std::string image(kDefaultWorkspaceImage);
  bool gpu = false;
  if (params->has_value() && (*params)->is_object()) {
    const auto& p = **params;
    if (auto it = p.find("docker_image_id"); it != p.end() && it->is_string()) image = it->get<std::string>();
    if (auto it = p.find("is_gpu"); it != p.end() && *it == nlohmann::json(true)) gpu = true;
  }
  // An instance name inside the saved parameters is ignored; each new gateway gets a new name.
  const std::string name = generate_instance_name();
  VLOG_INFO(target, "Using params: instance_name={}, docker_image_id={}, is_gpu={}", name, image, gpu);
  if (auto s = utils::store_set(app, "instance_name", name); !s) return err(s.error());
  // The owner is not written here. After a refusal the previous owner stays stored, so the next
  // call meets the same mismatch and tries again.
  auto data = varnex_api::requests::create_runtime_instance(app, signer->token, signer->user_id, name, image, gpu, service);
  if (!data) return err(data.error());
  VLOG_INFO(target, "{}", log::kBlockRule);
  VLOG_INFO(target, "Gateway recreated successfully!");
  VLOG_INFO(target, "Connection ID: {}", data->connection_id);
  VLOG_INFO(target, "Owner user_id: {}", signer->user_id);
  VLOG_INFO(target, "{}", log::kBlockRule);
  return fmt::format("Gateway recreated with connection ID: {}", data->connection_id);
}

std::vector<CommandRow> gateway_command_rows() {
  std::vector<CommandRow> rows;
  // The argument descriptions match the lambda's parameters by position, and show<0> and show<1>
  // pick from the same order, so a reordering has to touch all three. Callers send camelCase keys,
  // while the log line uses the snake_case names.
  rows.push_back(command({"create_runtime_gateway", Form::Async, kCreateRuntimeGatewayLogTarget},
                         args(arg::opt_text("dockerImageId"), arg::opt_bool("isGpu"), arg::app(),
                              arg::state<UserInfoState>("userInfoState")),
                         logs(show<0>("docker_image_id"), show<1>("is_gpu")),
                         [](std::optional<std::string> image, std::optional<bool> gpu, AppHandle app,
                            std::shared_ptr<UserInfoState> state) -> Result<nlohmann::ordered_json> {
                           auto r = create_runtime_gateway(app, *state, image, gpu,
                                                           varnex_api::requests::GatewayService::process());
                           if (!r) return err(r.error());
                           return nlohmann::ordered_json(*r);
                         }));
  // Takes nothing from the caller but the injected app and user state, so there are no arguments
  // to log.
  rows.push_back(command({"ensure_gateway_for_current_user", Form::Async, kEnsureGatewayOwnerLogTarget},
                         args(arg::app(), arg::state<UserInfoState>("userInfoState")), logs(),
                         [](AppHandle app, std::shared_ptr<UserInfoState> state) -> Result<nlohmann::ordered_json> {
                           auto r = ensure_gateway_for_current_user(app, *state, varnex_api::requests::GatewayService::process());
                           if (!r) return err(r.error());
                           return nlohmann::ordered_json(*r);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands::setup
