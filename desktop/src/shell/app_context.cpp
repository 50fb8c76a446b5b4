/*
 * Builds the compiled-in configuration the window framework starts from, and ends the process when
 * that fails. build_context_on_big_stack runs a builder, by default build_app_context, on a thread
 * with a larger stack and hands the result to its caller. The builder fills one AppContext in
 * steps: the window, the content policy and plug-in settings made from build constants, the
 * assets, the package data and last the capability. The first step that fails returns an error
 * saying which, and the partly filled context is dropped.
 */
#include "desktop/src/shell/app_context.h"

#include "desktop/default_capability.h"

#include "desktop/src/services/auto_updater/update_key.h"
#include "framework/origin.h"
#include "framework/stack_thread.h"
#include "framework/url_pattern.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#ifndef VARNEX_APP_VERSION
// Applies when the build passes no version. It has the form of a semantic version, which
// build_app_context insists on.
#define VARNEX_APP_VERSION "0.0.0"
#endif

VARNEX_DECLARE_ASSETS(desktop_assets);
VARNEX_DECLARE_ICON(desktop_window_icon);

namespace varnex::desktop::shell {
namespace {

namespace fw = varnex::framework;

// Exit status of a start-up that cannot build its application context.
constexpr int kContextFailureExit = 101;

}  // namespace

std::string url_origin(std::string_view url) {
  // A DSN carries its key as user information, which is no part of the origin.
  std::string text(url);
  if (auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
    auto authority_end = text.find_first_of("/?#", scheme_end + 3);
    // The search runs backwards from the end of the authority, so an '@' in the path or query is
    // not taken for the end of user information.
    auto at = text.rfind('@', authority_end == std::string::npos ? text.size() : authority_end);
    if (at != std::string::npos && at > scheme_end) text.erase(scheme_end + 3, at - scheme_end - 2);
  }
  auto parts = framework::parse_url(text);
  if (!parts || parts->host.empty() || parts->scheme.empty()) return {};
  std::string out = parts->scheme + "://" + parts->host;
  if (!parts->port.empty() && parts->port != framework::default_port(parts->scheme)) out += ":" + parts->port;
  return out;
}

std::string content_security_policy(std::string_view service_base_url,
                                    const std::vector<std::string>& telemetry_urls) {
  const std::string own = "'self' " + framework::local_scheme() + ":";
  std::string connect = own;
  std::vector<std::string> seen;
  // A URL without an origin adds nothing, and one whose origin is already listed, such as a
  // collector on the service's own host and port, is not repeated.
  auto add = [&](std::string_view url) {
    std::string origin = url_origin(url);
    if (origin.empty()) return;
    for (const auto& s : seen)
      if (s == origin) return;
    seen.push_back(origin);
    connect += " " + origin;
  };
  add(service_base_url);
  for (const auto& t : telemetry_urls) add(t);
  // React sets style attributes, which the style directive governs; scripts get no such allowance.
  return "default-src " + own + "; connect-src " + connect + "; script-src " + own + "; style-src " + own +
         " 'unsafe-inline'; img-src " + own + " data:; font-src " + own + " data:; media-src " + own +
         "; frame-src " + own + "; object-src 'none'; base-uri 'self';";
}

nlohmann::json plugin_settings(std::string_view update_manifest_url, std::string_view updater_pubkey) {
  nlohmann::json out = nlohmann::json::object();
  // The brace depth matters: a list of pairs that start with a string becomes a JSON object, while
  // a list holding one plain string becomes an array.
  out["deep-link"] = {{"desktop", {{"schemes", {"varnex"}}}}, {"mobile", nlohmann::json::array()}};
  out["updater"] = {{"endpoints", {std::string(update_manifest_url)}},
                    {"pubkey", std::string(updater_pubkey)},
                    {"windows", {{"installMode", "passive"}}}};
  return out;
}

std::string_view default_capability_text() { return kDefaultCapabilityText; }

Result<AppContext> build_app_context() {
  AppContext ctx;
  auto& config = ctx.config;
  config.product_name = "Varnex Desktop";
  config.version = VARNEX_APP_VERSION;
  config.identifier = "com.varnex.desktop";

  fw::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Varnex Desktop";
  main.size = {1000, 550};
  main.min_size = fw::Size{640, 460};
  main.center = true;
  main.resizable = false;
  main.maximizable = false;
  config.windows.push_back(main);

  config.security.csp = content_security_policy(
      VARNEX_SERVICE_BASE_URL, {VARNEX_OTLP_ENDPOINT, VARNEX_SENTRY_DSN});
  config.plugins = plugin_settings(VARNEX_UPDATE_MANIFEST_URL, services::auto_updater::updater_public_key());
  config.default_window_icon = desktop_window_icon();

  ctx.assets = desktop_assets();

  ctx.package.name = "Varnex Desktop";
  if (!parse_semantic_version(VARNEX_APP_VERSION, ctx.package.version))
    return err(std::string("the version is not a semantic version: ") + VARNEX_APP_VERSION);
  ctx.package.authors = "Varnex Team";
  ctx.package.description = "Varnex Desktop Application";
  ctx.package.package_name = "varnex-desktop";

  // With exceptions turned off, malformed text gives a discarded value, which is tested before
  // parse_capability sees it.
  auto json = nlohmann::json::parse(default_capability_text(), nullptr, false);
  if (json.is_discarded()) return err("the capability `default` is not JSON");
  auto capability = fw::parse_capability(json);
  if (!capability) return err("capability `default`: " + capability.error());
  config.security.capabilities.push_back(*capability);
  // The same capability goes into the configuration and into the authority. The authority must be
  // created from the manifests first, because this assignment would replace one that already held
  // the capability.
  ctx.authority = fw::PermissionAuthority(fw::builtin_manifests());
  if (auto added = ctx.authority.add_capability(*capability); !added)
    return err("capability `default`: " + added.error());
  return ctx;
}

AppContext build_context_on_big_stack(const std::function<Result<AppContext>()>& builder) {
  // Filled by the thread through the reference capture; it stays empty until the builder has
  // returned or thrown.
  std::optional<Result<AppContext>> built;
  auto started = fw::run_with_stack("gen-context", kContextStackBytes, [&] {
    try {
      built.emplace(builder());
    } catch (const std::exception& e) {
      // An exception becomes an ordinary error result, so it is printed and leads to the same exit
      // status as a returned error instead of leaving the thread's function.
      built.emplace(err(e.what()));
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
    std::exit(kContextFailureExit);
  }
  if (!built || !built->ok()) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n",
                 built ? built->error().c_str() : "no result");
    std::exit(kContextFailureExit);
  }
  return std::move(*built).value();
}

}  // namespace varnex::desktop::shell
