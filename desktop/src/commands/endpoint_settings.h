// The endpoint settings screen's commands: show the endpoint in effect and both endpoint files, test a typed
// server address, and save the form to the user endpoint file (a changed base URL also signs the user out).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/user_info.h"
#include "common/endpoint_config/endpoint_config.h"
#include "desktop/src/services/container_manager.h"

namespace varnex::desktop::commands {

inline constexpr std::string_view kEndpointCommandsLogTarget = "varnex_desktop_lib::commands::endpoint";

// The screen's form; absent and null members alike are std::nullopt.
struct EndpointForm {
  std::string base_url;
  std::optional<std::string> gateway_socketio_path;
  std::optional<std::string> registry_mirrors;  // one text: comma, semicolon, blank or line feed separated
  std::optional<std::string> namespace_name;    // `namespace`
  std::optional<std::string> environment;
};
Result<EndpointForm> read_endpoint_form(const nlohmann::json& value);

// A typed server address as the base URL to save: trimmed, trailing "/" removed, "https://" put in front when
// it has no "://", then checked (WHATWG parser, http or https, a host, no query or fragment). The text is kept as
// typed, not as the parser rewrites it.
Result<std::string> validate_base_url(std::string_view typed);

// The new user file: the form's values (blank ones left out) over the current file's `image_url` and
// `telemetry`.
Result<endpoint_config::EndpointFile> endpoint_file_from_form(const EndpointForm& form,
                                                              const std::optional<endpoint_config::EndpointFile>& current);

nlohmann::ordered_json endpoint_config_view();

struct EndpointSaveResult {
  std::filesystem::path path;
  bool base_url_changed = false;
};
// Saves the form; a base URL that differs from the one in effect signs the user out (waiting for the wipe) and
// forgets `selected_region`.
Result<EndpointSaveResult> set_endpoint_config(const utils::AppHandle& app, UserInfoState& state, const EndpointForm& form,
                                               const services::ComposeRunner& compose = {});

struct EndpointTestResult {
  bool ok = false;
  std::optional<int> status;
  std::string message;
};
inline constexpr std::chrono::seconds kEndpointTestTimeout{15};
Result<EndpointTestResult> test_endpoint_connection(std::string_view base_url);

std::vector<CommandRow> endpoint_settings_rows();

}  // namespace varnex::desktop::commands
