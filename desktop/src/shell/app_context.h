// Pieces of the compiled-in application context that are plain data: the embedded interface's
// content-security policy, the plug-ins' settings and the package information.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop {

// "scheme://host[:port]" of a URL; empty when it has none.
std::string url_origin(std::string_view url);

// The policy sent with the embedded interface's documents: its own scheme, plus, for connections only, the
// hosted service's origin and the telemetry collectors' origins. No eval, no inline scripts, no other hosts.
std::string content_security_policy(std::string_view service_base_url,
                                    const std::vector<std::string>& telemetry_urls);

// Settings handed to the deep-link and updater plug-ins, by plug-in name.
nlohmann::json plugin_settings(std::string_view update_manifest_url, std::string_view updater_pubkey);

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string pre;  // the label after the first "-"
};
// An exact version by the programs' one version rule (common/text/version.h): "MAJOR.MINOR.PATCH[-label]";
// fails (false) on anything else.
bool parse_semantic_version(std::string_view text, SemanticVersion& out);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

}  // namespace varnex::desktop
