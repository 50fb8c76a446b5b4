// The set-up step the window framework runs once the window `main` exists: start times, the runtime grant for
// a self-hosted service endpoint, the navigation to the embedded web interface, the start-up probe, the delayed
// clean-up of old web view folders and the verification deep links. The start times it records live in the
// app state (AppState); the application-information commands in commands/app_info.h.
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
struct Capability;
}  // namespace varnex::framework

namespace varnex::desktop {

// The effective service base URL: VARNEX_BASE_URL when not blank, else the build value; trimmed and without
// trailing "/"; computed once per process. (The endpoint files are not read by this build yet.)
const std::string& base_url_static();

// True for the maker's domain and its subdomains, localhost, 127.0.0.1 and the host of the program's own
// web-interface origin: endpoints that need no runtime grant.
bool is_first_party_endpoint(std::string_view url);

// "scheme://host" plus ":port" when the URL names a port; nothing when none can be derived.
std::optional<std::string> endpoint_origin(std::string_view base_url);

// The two runtime capabilities for a self-hosted endpoint origin, built from the compiled-in capability text:
// `endpoint-remote` (everything `default` grants, for pages under the origin) and `endpoint-local` (local pages
// may fetch the origin). Fails when the text is not a usable capability.
struct EndpointCapabilities {
  nlohmann::json remote;
  nlohmann::json local;
};
Result<EndpointCapabilities> build_endpoint_capabilities(std::string_view default_capability_text,
                                                         const std::string& origin);

// Adds the runtime grants for the configured endpoint to the live permission authority and logs the outcome;
// nothing for a first-party endpoint. The window framework fixes which pages get the bridge when the
// application is built, so start-up admits the same origin beforehand (endpoint_admission_capability).
void register_endpoint_capability(framework::Application& app);
// The capability whose remote URL admits the configured endpoint's pages; nothing for a first-party endpoint
// or when none can be built.
std::optional<framework::Capability> endpoint_admission_capability();

// The set-up step. `handle` is the program's application handle (web views and state objects).
void setup_app(framework::Application& app, const AppHandle& handle);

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
