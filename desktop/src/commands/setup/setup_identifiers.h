// The identifiers that tie a set-up on this computer to the service: the generator of the setup instance
// identifier (a fresh one for each image set-up, stored by its callers) and the read commands of the stored
// setup instance identifier and gateway connection identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kSetupInstanceIdLogTarget = "varnex_desktop_lib::commands::setup::get_setup_instance_id";
inline constexpr const char* kConnectionIdLogTarget = "varnex_desktop_lib::commands::setup::get_connection_id";

// Settings store keys.
inline constexpr const char* kSetupInstanceIdKey = "setup_instance_id";
inline constexpr const char* kConnectionIdKey = "connection_id";

// "{user}-setup-instance-{n}": the Windows user name unchanged ("user" when USERNAME is unset or not UTF-8) and
// a six-digit number from 100000 to 999999 drawn from the operating system's random source. Not stored here.
std::string generate_setup_instance_id();
// The six-digit number for 16 random bytes read as one big-endian unsigned number.
std::uint32_t setup_instance_number(const unsigned char (&random)[16]);

// The stored identifier, or none while the key is absent; a stored value that is not a string fails with
// "Value for key '{key}' is not a string".
Result<std::optional<std::string>> get_setup_instance_id(const AppHandle& app);
Result<std::optional<std::string>> get_connection_id(const AppHandle& app);

}  // namespace varnex::desktop::commands::setup
