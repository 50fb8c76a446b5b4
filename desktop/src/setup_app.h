// The set-up step the window framework runs once the window `main` exists: start times, the runtime grant for
// a self-hosted service endpoint, the SSH agent bridge when forwarding is on, the navigation to the embedded web
// interface, the start-up probe, the delayed clean-up of old web view folders and the verification deep links.
// The start times it records live in the app state (AppState); the application-information commands in
// commands/app_info.h.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/app_info.h"
#include "desktop/src/utils/app_handle.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::framework {
class Application;
}  // namespace varnex::framework

namespace varnex::desktop {

// The set-up step. `handle` is the program's application handle (web views and state objects).
void setup_app(framework::Application& app, const utils::AppHandle& handle);

// "varnex://verify?token=" followed by the token, taken unchanged; nothing for any other link.
std::optional<std::string> verification_token(std::string_view link);
// "{base_url_static}/auth/verify?token={token}".
std::string verification_page_address(std::string_view token);

// Opens the service's verification page for the token in the window `main` (shown and focused first), after
// a short delay; logs the token's length, never the token.
void handle_deep_link(framework::Application& app, const std::string& token);
// The deep-link plug-in's new-URL event: a JSON array of URLs; the first verification link is handled.
void deep_link_listener(framework::Application& app, const nlohmann::json& payload);

}  // namespace varnex::desktop
