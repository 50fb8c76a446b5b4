// A runtime instance: a gateway allocated for this machine, recorded in the settings store (which connection,
// owner and parameters) and written into the runtime environment file for the runtime's containers. One
// allocation runs at a time, so the store and the file always describe the same gateway.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/varnex_api/gateway_records.h"
#include "desktop/src/varnex_api/requests/gateway.h"

namespace varnex::desktop::varnex_api::requests {

inline constexpr std::string_view kRuntimeInstanceLogTarget = "varnex_desktop_lib::utils::runtime_instance";

// Requests a gateway, stores `connection_id`, `gateway_owner_user_id` (with an owner) and `gateway_params`, then
// merges the gateway's keys into .env. The first failing step ends the call with its text; earlier steps stay.
// A call made while another allocation runs waits for it; one with the very same arguments takes its result
// instead of allocating a second gateway.
Result<GatewayResponseData> create_runtime_instance(const utils::AppHandle& app, const std::string& token,
                                                    const std::optional<std::string>& owner_user_id,
                                                    const std::string& instance_name,
                                                    const std::string& docker_image_id, bool is_gpu);
Result<GatewayResponseData> create_runtime_instance(const utils::AppHandle& app, const std::string& token,
                                                    const std::optional<std::string>& owner_user_id,
                                                    const std::string& instance_name,
                                                    const std::string& docker_image_id, bool is_gpu,
                                                    const GatewayService& service);

}  // namespace varnex::desktop::varnex_api::requests
