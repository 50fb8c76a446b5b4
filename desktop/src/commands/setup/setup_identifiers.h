// The identifiers that tie a set-up on this computer to the service: the instance name sent with each gateway
// request, the generator of the setup instance identifier (a fresh one for each image set-up, stored by its
// callers) and the read commands of the stored setup instance identifier and gateway connection identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::commands::setup {

inline constexpr const char* kSetupInstanceIdLogTarget = "varnex_desktop_lib::commands::setup::get_setup_instance_id";
inline constexpr const char* kConnectionIdLogTarget = "varnex_desktop_lib::commands::setup::get_connection_id";

// The Windows user name unchanged (an empty one too); "user" when USERNAME is unset or not UTF-8.
std::string host_user_name();
// The computer name under the same rule; "Desktop" when COMPUTERNAME is unset or not UTF-8.
std::string host_machine_name();
// "{user} {machine} {n}": the machine name sent with a gateway request, n from 100 to 999 drawn from a fresh
// random version-4 UUID.
std::string generate_instance_name();
// The three-digit number for 16 random bytes made into a version-4 UUID and read as one big-endian number.
std::uint32_t instance_number(const unsigned char (&random)[16]);

// Settings store keys.
inline constexpr const char* kSetupInstanceIdKey = "setup_instance_id";
inline constexpr const char* kConnectionIdKey = "connection_id";

// "{user}-setup-instance-{n}": host_user_name() and
// a six-digit number from 100000 to 999999 drawn from the operating system's random source. Not stored here.
std::string generate_setup_instance_id();
// The six-digit number for 16 random bytes read as one big-endian unsigned number.
std::uint32_t setup_instance_number(const unsigned char (&random)[16]);

// The stored identifier, or none while the key is absent; a stored value that is not a string fails with
// "Value for key '{key}' is not a string".
Result<std::optional<std::string>> get_setup_instance_id(const utils::AppHandle& app);
Result<std::optional<std::string>> get_connection_id(const utils::AppHandle& app);

}  // namespace varnex::desktop::commands::setup
