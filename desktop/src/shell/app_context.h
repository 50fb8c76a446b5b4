// Pieces of the compiled-in application context that are plain data: the embedded interface's
// content-security policy and the plug-ins' settings; the package information is the framework's record.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/package_info.h"

namespace varnex::desktop {

// "scheme://host[:port]" of a URL; empty when it has none.
std::string url_origin(std::string_view url);

// The policy sent with the embedded interface's documents: its own scheme, plus, for connections only, the
// hosted service's origin and the telemetry collectors' origins. No eval, no inline scripts, no other hosts.
std::string content_security_policy(std::string_view service_base_url,
                                    const std::vector<std::string>& telemetry_urls);

// Settings handed to the deep-link and updater plug-ins, by plug-in name.
nlohmann::json plugin_settings(std::string_view update_manifest_url, std::string_view updater_pubkey);

using framework::PackageInfo;
using framework::parse_semantic_version;
using framework::SemanticVersion;

}  // namespace varnex::desktop
