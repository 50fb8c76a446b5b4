#include "desktop/src/shell/app_context.h"

#include "framework/origin.h"
#include "framework/url_pattern.h"

#include <charconv>

namespace varnex::desktop {

std::string url_origin(std::string_view url) {
  // A DSN carries its key as user information, which is no part of the origin.
  std::string text(url);
  if (auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
    auto authority_end = text.find_first_of("/?#", scheme_end + 3);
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
  out["deep-link"] = {{"desktop", {{"schemes", {"varnex"}}}}, {"mobile", nlohmann::json::array()}};
  out["updater"] = {{"endpoints", {std::string(update_manifest_url)}},
                    {"pubkey", std::string(updater_pubkey)},
                    {"windows", {{"installMode", "passive"}}}};
  return out;
}

}  // namespace varnex::desktop
