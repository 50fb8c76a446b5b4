// The two application-information commands: the origin of the embedded web interface and the platform the
// program runs as.
#pragma once

#include <string>
#include <string_view>

namespace varnex::desktop::commands {

// The origin the window framework serves the embedded web interface from (framework::local_origin()).
inline constexpr std::string_view kAppUrl = "varnex-app://localhost";

// Command bodies of `get_app_url` and `get_effective_platform`.
inline std::string get_app_url() { return std::string(kAppUrl); }
inline std::string get_effective_platform() { return "windows"; }

}  // namespace varnex::desktop::commands
