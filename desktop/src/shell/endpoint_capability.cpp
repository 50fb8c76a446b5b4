/*
 * Gives a service endpoint that the built-in capability does not cover the rights it needs at run
 * time. origin_needing_grant decides from the base URL whether a grant is needed and for which
 * origin, and build_endpoint_capabilities turns that origin into a remote and a local capability
 * document. register_endpoint_capability adds these to the running application's authority, while
 * endpoint_admission_capability returns the parsed remote one for use before the application
 * exists. Both start from the same base URL and apply the same remote_rights_allowed test, so they
 * must be changed together.
 */
#include "desktop/src/shell/endpoint_capability.h"

#include "common/log/log.h"
#include "common/url/url.h"
#include "common/endpoint_config/endpoint_config.h"
#include "desktop/src/shell/app_context.h"
#include "framework/app.h"
#include "framework/url_pattern.h"

namespace varnex::desktop::shell {
namespace {

namespace fw = varnex::framework;

constexpr const char* kLogTarget = "varnex_desktop_lib::endpoint_capability";

}  // namespace

std::optional<std::string> endpoint_origin(std::string_view base_url) {
  auto u = url::parse(base_url);
  if (!u || !u->host || u->host->empty()) return std::nullopt;
  return u->scheme + "://" + u->host_and_port();
}

bool remote_rights_allowed(std::string_view origin) {
  auto u = url::parse(origin);
  if (!u || !u->host) return false;
  // Loopback hosts pass with any scheme; every other host needs https.
  return u->scheme == "https" || url::is_loopback_host(*u->host);
}

bool built_in_capability_admits(std::string_view default_capability_text, const std::string& origin) {
  const auto capability = nlohmann::json::parse(default_capability_text, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object, so it ends here as "not
  // admitted" rather than as an error.
  if (!capability.is_object() || !capability.contains("remote") || !capability["remote"].is_object()) return false;
  const auto& urls = capability["remote"].value("urls", nlohmann::json::array());
  if (!urls.is_array()) return false;
  for (const auto& text : urls) {
    if (!text.is_string()) continue;
    auto pattern = fw::UrlPattern::parse(text.get<std::string>());
    // The origin's root page stands for all its pages. The slash is added because an origin has no
    // path of its own to match against the pattern. Patterns that do not parse are passed over.
    if (pattern && pattern->matches(origin + "/")) return true;
  }
  return false;
}

std::optional<std::string> origin_needing_grant(std::string_view base_url, std::string_view default_capability_text) {
  // The empty text keeps "needs a grant but has no origin" apart from "needs no grant", which is
  // nullopt. Callers must test for both before using the value.
  if (!endpoint_config::is_first_party_endpoint(base_url)) return endpoint_origin(base_url).value_or("");
  // First-party loopback endpoints are this machine's; the built-in capability names only the build's own ports,
  // so any other port would leave the endpoint's pages (its sign-in page among them) without the bridge.
  auto u = url::parse(base_url);
  auto origin = endpoint_origin(base_url);
  if (!u || !u->host || !origin || !url::is_loopback_host(*u->host)) return std::nullopt;
  if (built_in_capability_admits(default_capability_text, *origin)) return std::nullopt;
  return origin;
}

nlohmann::json origin_scope_entries(const std::string& origin) {
  return nlohmann::json::array({{{"url", origin}}, {{"url", origin + "/*"}}});
}

Result<EndpointCapabilities> build_endpoint_capabilities(std::string_view default_capability_text,
                                                         const std::string& origin) {
  nlohmann::json base;
  try {
    base = nlohmann::json::parse(default_capability_text);
  } catch (const nlohmann::json::exception& e) {
    // This parse throws, unlike the one in built_in_capability_admits, so that the parser's own
    // message can be returned.
    return err(e.what());
  }
  // These defaults hold when the built-in text lacks the fields: the window `main` and no
  // permissions except the http entry added below.
  nlohmann::json windows = nlohmann::json::array({"main"});
  nlohmann::json permissions = nlohmann::json::array();
  if (base.is_object()) {
    if (base.contains("windows")) windows = base["windows"];
    if (base.contains("permissions") && base["permissions"].is_array()) permissions = base["permissions"];
  }
  const nlohmann::json scope = origin_scope_entries(origin);

  bool found = false;
  for (auto& entry : permissions) {
    // Only the object form of the permission can carry an allow list. A plain string
    // "http:default" is passed over and leaves found false, so a separate scoped entry is appended
    // after the loop.
    if (!entry.is_object() || !entry.contains("identifier") || entry["identifier"] != "http:default") continue;
    found = true;
    if (entry.contains("allow") && entry["allow"].is_array()) {
      // The origin's entries are added to those already there, so the addresses the built-in
      // capability allows stay allowed.
      for (const auto& s : scope) entry["allow"].push_back(s);
    } else {
      entry["allow"] = scope;
    }
  }
  if (!found) permissions.push_back({{"identifier", "http:default"}, {"allow", scope}});

  EndpointCapabilities out;
  out.remote = {{"identifier", "endpoint-remote"},
                {"description", "Runtime grant for the configured self-hosted Varnex origin"},
                {"windows", windows},
                {"remote", {{"urls", {origin + "/*"}}}},
                {"permissions", permissions}};
  // Unlike the remote document, this one does not copy the built-in permissions: it holds the
  // single http permission, scoped to the origin.
  out.local = {{"identifier", "endpoint-local"},
               {"description", "Let the local shell fetch the configured self-hosted Varnex origin"},
               {"windows", windows},
               {"local", true},
               {"permissions", {{{"identifier", "http:default"}, {"allow", scope}}}}};
  return out;
}

void register_endpoint_capability(fw::Application& app) {
  const std::string& base = endpoint_config::base_url_static();
  auto origin = origin_needing_grant(base, default_capability_text());
  if (!origin) return;
  if (origin->empty()) {
    VLOG_WARN(kLogTarget, "[endpoint] cannot derive origin from base URL '{}'; no runtime capability added", base);
    return;
  }
  auto built = build_endpoint_capabilities(default_capability_text(), *origin);
  if (!built) {
    VLOG_ERROR(kLogTarget, "[endpoint] failed to build runtime capability for {}: {}", *origin, built.error());
    return;
  }
  const bool remote_allowed = remote_rights_allowed(*origin);
  if (!remote_allowed)
    VLOG_WARN(kLogTarget,
              "[endpoint] no remote runtime capability for {}: its pages arrive over plain http from a host that "
              "is not this machine; serve the endpoint over https to let its pages call the program",
              *origin);
  for (const auto& [label, document] : {std::pair{"remote", built->remote}, std::pair{"local", built->local}}) {
    // The label is a const char*, so it is wrapped in a string_view to compare the text and not
    // the pointers.
    if (std::string_view(label) == "remote" && !remote_allowed) continue;
    auto capability = fw::parse_capability(document);
    // A document that does not parse and one the authority refuses both end up as a failed Status,
    // and the loop goes on, so one failure does not keep the other capability out.
    Status added = capability ? app.authority().add_capability(*capability) : Status(err(capability.error()));
    if (added) VLOG_INFO(kLogTarget, "[endpoint] added {} runtime capability for {}", label, *origin);
    else VLOG_ERROR(kLogTarget, "[endpoint] failed to add {} capability for {}: {}", label, *origin, added.error());
  }
}

std::optional<fw::Capability> endpoint_admission_capability() {
  auto origin = origin_needing_grant(endpoint_config::base_url_static(), default_capability_text());
  // Each reason for having no capability gives nullopt without a log line;
  // register_endpoint_capability reports these cases when it runs.
  if (!origin || origin->empty() || !remote_rights_allowed(*origin)) return std::nullopt;
  auto built = build_endpoint_capabilities(default_capability_text(), *origin);
  if (!built) return std::nullopt;
  auto parsed = fw::parse_capability(built->remote);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace varnex::desktop::shell
