// Command rights for a self-hosted service: when the base URL in effect is not first-party (or is this machine on
// a port the built-in capability does not name), its pages get the permissions of the built-in capability and the
// program's own pages may fetch its origin, both added at start-up as run-time capabilities.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace varnex::framework {
class Application;
struct Capability;
}  // namespace varnex::framework

namespace varnex::desktop::shell {

// "scheme://host" plus ":port" when the URL names a port other than its scheme's default; the host as the URL
// parser writes it. Nothing when the text is no URL or has no host.
std::optional<std::string> endpoint_origin(std::string_view base_url);

// Whether pages of the origin may receive command rights: only over https, or on this machine (loopback
// hosts). A plain-http origin elsewhere could be impersonated by anyone on the network path.
bool remote_rights_allowed(std::string_view origin);

// Whether the built-in capability's remote URL patterns already admit the pages under `origin`.
bool built_in_capability_admits(std::string_view default_capability_text, const std::string& origin);

// The origin whose pages need the run-time grant, for the base URL in effect: every endpoint that is not
// first-party, and a loopback one whose pages the built-in capability does not admit (another port than the
// build's). An empty text when the base URL needs a grant but has no origin; nothing when no grant is needed.
std::optional<std::string> origin_needing_grant(std::string_view base_url, std::string_view default_capability_text);

// [{"url": origin}, {"url": origin + "/*"}]: the entries the origin adds to the `http:default` allow list.
nlohmann::json origin_scope_entries(const std::string& origin);

// The two run-time capabilities for a self-hosted origin, built from the built-in capability text:
// `endpoint-remote` (everything the built-in capability grants, for pages under the origin) and
// `endpoint-local` (the program's own pages may fetch the origin). Fails only when the text is not JSON.
struct EndpointCapabilities {
  nlohmann::json remote;
  nlohmann::json local;
};
Result<EndpointCapabilities> build_endpoint_capabilities(std::string_view default_capability_text,
                                                         const std::string& origin);

// Adds the run-time capabilities for the base URL in effect and logs each outcome; nothing when
// origin_needing_grant says so, and no remote rights for an origin remote_rights_allowed refuses. Never fails.
void register_endpoint_capability(framework::Application& app);

// The remote capability whose URL pattern admits the endpoint's pages to the command bridge. The window
// framework fixes the admitted pages when the application is built, so start-up adds this one to the
// configuration beforehand. Nothing when register_endpoint_capability would grant no remote rights.
std::optional<framework::Capability> endpoint_admission_capability();

}  // namespace varnex::desktop::shell
