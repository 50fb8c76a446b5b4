// Starting a workspace image pull outside the setup pipeline's own course: the gateway-and-pull stage (a gateway
// for the chosen image, a new setup instance identifier, the pull), the command that runs it for the stored
// choice (`start_image_setup`), and the command that pulls again what the runtime environment file names
// (`start_image_pull_from_env`). Each only starts the pull; its progress and failure travel as events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/varnex_api/gateway_records.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kImageSetupLogTarget = "varnex_desktop_lib::commands::setup::start_image_pull_from_env";

// What a gateway request for this machine is given.
struct RuntimeInstanceRequest {
  std::optional<std::string> owner_user_id;
  std::string token;
  std::string instance_name;
  std::string docker_image_id;
  bool is_gpu = false;
};

// The gateway request with region discovery that stores the gateway's keys and writes the runtime environment
// file; the program registers it as managed state.
struct RuntimeInstanceCreator {
  std::function<Result<varnex_api::GatewayResponseData>(const utils::AppHandle&, const RuntimeInstanceRequest&)> create;
};

// The gateway-and-pull stage: success once the pull is started (or skipped, the image being present).
Status continue_with_gateway_and_pull(const utils::AppHandle& app, const std::string& image, bool is_gpu,
                                      const std::string& instance_name,
                                      const services::ImagePullOptions& pull_options = {});

// "Pull started", or the first failing step's error text.
Result<std::string> start_image_setup(const utils::AppHandle& app, const services::ImagePullOptions& pull_options = {});

// {"image_id", "setup_instance_id"} in this order, or the first failing step's error text.
Result<nlohmann::ordered_json> start_image_pull_from_env(const utils::AppHandle& app,
                                                         const services::ImagePullOptions& pull_options = {});

// Rows of start_image_setup, validate_workspace_image and start_image_pull_from_env.
std::vector<CommandRow> image_pull_rows(const services::ImagePullOptions& pull_options = {});

}  // namespace varnex::desktop::commands::setup
