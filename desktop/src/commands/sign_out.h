// Signing out: the user is forgotten, then everything the local runtime holds for that user is wiped (the
// workload containers, both runtime `.env` files, the gateway, instance and image choices in the store, the
// setup pipeline's last error). The distribution itself stays; `selected_region` stays too.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/services/container_manager.h"

namespace varnex::desktop::commands {

// The store keys the wipe deletes, in this order.
inline constexpr const char* kSignOutStoreKeys[] = {"gateway_owner_user_id", "instance_name",
                                                    "gateway_params",        "connection_id",
                                                    "local_runtime_setup_complete", "selected_docker_image_id"};

// What the wipe could not do; empty when it did everything.
struct WipeOutcome {
  std::vector<std::string> failures;
  bool clean() const { return failures.empty(); }
};

// The wipe's steps in order. Never stops early: each failure is logged and kept, and the next step runs. Every
// step that runs a program is bounded (the compose steps by `limits`, the removal in the distribution by the
// wsl.exe query limit), so a hung wsl.exe or engine cannot hold the sign-out; a step cut short is a failure
// like any other. A wipe with failures logs what was not done ("[delete_user_info] Local-runtime wipe
// incomplete: …") and is recorded as the failed event `local_runtime_wipe`. `compose` defaults to docker
// compose inside the distribution.
WipeOutcome wipe_local_runtime(const utils::AppHandle& app, const services::ComposeRunner& compose = {},
                               const services::TeardownLimits& limits = {});

// The body of `delete_user_info` (also run by a base URL change): forget the user, then wipe and wait for it.
Result<nlohmann::ordered_json> sign_out(const utils::AppHandle& app, UserInfoState& state,
                                        const services::ComposeRunner& compose = {},
                                        const services::TeardownLimits& limits = {});

// The row of `delete_user_info`.
std::vector<CommandRow> sign_out_rows();

}  // namespace varnex::desktop::commands
