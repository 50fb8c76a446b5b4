// The compiled-in application context the window framework is built from, and its pieces that are plain data:
// the embedded interface's content-security policy and the plug-ins' settings; the package information is the
// framework's record.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/config.h"
#include "framework/package_info.h"

namespace varnex::desktop::shell {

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

// The application context: configuration (identity, the window `main`, the interface's content-security
// policy, the deep-link and updater settings, the capability `default`), the embedded web interface, the
// package information and the permission authority resolved from the capability.
struct AppContext {
  framework::AppConfig config;
  PackageInfo package;
  framework::AssetTable assets;
  framework::PermissionAuthority authority;
};

// The compiled-in text of the capability `default`.
std::string_view default_capability_text();

// The configuration builder. Fails only when a compiled-in constant does not resolve.
Result<AppContext> build_app_context();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `builder` on a thread of its own with an 8 MiB stack and waits for it. Stops the process when the
// thread cannot be created, and exits with status 101 when the builder fails.
AppContext build_context_on_big_stack(const std::function<Result<AppContext>()>& builder = build_app_context);

}  // namespace varnex::desktop::shell
