// The endpoint settings screen's commands: the endpoint in effect and both endpoint files
// (`get_endpoint_config`), whether a typed server answers (`test_endpoint_connection`), and saving the screen's
// form to the user endpoint file (`set_endpoint_config`), which signs out and forgets the region when the base
// URL changes. A save applies at the next start.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/endpoint_config/endpoint_config.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands {

inline constexpr const char* kEndpointLogTarget = "varnex_desktop_lib::commands::endpoint";
inline constexpr std::string_view kEndpointSettingsUnavailable = "Endpoint settings are not available in this build";

// The screen's form; empty inputs arrive as null.
struct EndpointForm {
  std::string base_url;
  std::optional<std::string> gateway_socketio_path;
  std::optional<std::string> registry_mirrors;  // one text: hosts separated by ',', ';', blanks or line breaks
  std::optional<std::string> namespace_name;    // `namespace`
  std::optional<std::string> environment;
};
// Object (other members ignored) or array in declaration order.
Result<EndpointForm> read_endpoint_form(const nlohmann::json& value);

// The typed address trimmed, without trailing '/', with "https://" in front when it names no scheme; fails with
// "Server URL is required", "Invalid URL: {}", "Unsupported scheme '{}' (use https://)", "URL has no host" or
// "URL must not contain a query or fragment". The text keeps its case and path as typed.
Result<std::string> validate_base_url(std::string_view typed);

// The new user file: the form's values (empty ones removed), the current file's image_url and telemetry.
Result<endpoint_config::EndpointFile> user_file_from_form(const EndpointForm& form,
                                                          const std::optional<endpoint_config::EndpointFile>& current);

// The EndpointConfigView: the values in effect, both files read afresh, their paths.
nlohmann::ordered_json get_endpoint_config();

// The sign-out of a base URL change; fails only as the sign-out command does.
using SignOutRoutine = std::function<Status(const AppHandle&)>;
// {"path", "base_url_changed"}. `base_url_in_effect` is this process's base URL.
Result<nlohmann::ordered_json> set_endpoint_config(const AppHandle& app, const EndpointForm& form,
                                                   std::string_view base_url_in_effect, const SignOutRoutine& sign_out);

// {"ok", "status", "message"}: GET {base}/api/v1/discovery within `timeout` (15 s in the command).
Result<nlohmann::ordered_json> test_endpoint_connection(std::string_view typed_base_url,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Rows of `get_endpoint_config` and `test_endpoint_connection`. `set_endpoint_config` joins them once the
// sign-out routine it runs on a base URL change exists.
std::vector<CommandRow> endpoint_rows();

}  // namespace varnex::desktop::commands
