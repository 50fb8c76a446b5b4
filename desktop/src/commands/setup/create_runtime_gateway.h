// The gateway commands that a page of the service calls: `create_runtime_gateway` obtains a new gateway for the
// image it names, `ensure_gateway_for_current_user` obtains one when the stored gateway belongs to another user.
// Both only decide and report; the allocation and its records are `create_runtime_instance`'s.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/varnex_api/requests/gateway.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kCreateRuntimeGatewayLogTarget =
    "varnex_desktop_lib::commands::setup::create_runtime_gateway";
inline constexpr const char* kEnsureGatewayOwnerLogTarget = "varnex_desktop_lib::commands::setup::ensure_gateway_owner";
inline constexpr std::string_view kDefaultWorkspaceImage = "varnex/sandbox:base";
inline constexpr std::string_view kMissingAuthToken = "Missing auth token. Please login.";

// "Gateway created with connection ID: {}". `service` says where the requests go (the process's endpoint in the
// command).
Result<std::string> create_runtime_gateway(const utils::AppHandle& app, const UserInfoState& state,
                                           const std::optional<std::string>& docker_image_id,
                                           std::optional<bool> is_gpu, const varnex_api::requests::GatewayService& service);

// "Setup not completed, skipping gateway check", "Gateway owner matches current user" or
// "Gateway recreated with connection ID: {}".
Result<std::string> ensure_gateway_for_current_user(const utils::AppHandle& app, const UserInfoState& state,
                                                    const varnex_api::requests::GatewayService& service);

// Rows of the two commands.
std::vector<CommandRow> gateway_command_rows();

}  // namespace varnex::desktop::commands::setup
