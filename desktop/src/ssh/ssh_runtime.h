// SSH forwarding for the runtime's compose project: before each compose start, either wire the agent bridge, the
// allowed-hosts file in the distribution and the three compose variables that point the containers at them, or
// take all of it away. The step never fails: whatever goes wrong leaves forwarding off for that start only.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/platform/platform.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::ssh {

inline constexpr const char* kSshAgentEndpointVar = "SSH_AGENT_ENDPOINT";
inline constexpr const char* kSshAllowedHostsPathVar = "SSH_ALLOWED_HOSTS_PATH";
inline constexpr const char* kVarnexSshDirVar = "VARNEX_SSH_DIR";
inline constexpr const char* kAllowedHostsFileName = "allowed_hosts.json";

// "HostCandidate { vm_side_host: \"..\", host_bind_ip: Some(..) | None, label: \"..\" }" for log lines.
std::string host_candidate_text(const platform::HostCandidate& candidate);

// The host addresses the bridge must listen on besides loopback: every candidate's bind address, in order,
// loopback ones (127.0.0.0/8, ::1) left out.
std::vector<std::string> extra_bridge_addresses(const std::vector<platform::HostCandidate>& candidates);

// Sets SSH_AGENT_ENDPOINT, SSH_ALLOWED_HOSTS_PATH and VARNEX_SSH_DIR in `compose_env` (empty values mean no
// forwarding; values from the runtime environment file are always replaced), starting the gateway host sync and
// bringing the bridge, the key store and the SSH folder in the distribution in line with the stored settings.
// Leaves every other entry alone. Needs the application handle that start-up stores for the image service;
// without it, it only empties the three variables.
void prepare_ssh_forwarding(const platform::Platform& platform, utils::EnvMap& compose_env);

}  // namespace varnex::desktop::ssh
