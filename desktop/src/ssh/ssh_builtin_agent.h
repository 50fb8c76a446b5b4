// The built-in SSH agent: serves the agent protocol on one connection from the key store. It answers the
// identity list, signing, adding an identity and removing all identities itself; every other request gets a
// failure reply and the connection stays open.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/net/stream_io.h"
#include "common/ssh/agent_protocol.h"
#include "desktop/src/ssh/ssh_keystore.h"

namespace varnex::desktop::ssh {

// The reply to one request message (its first byte is the message number).
std::vector<std::uint8_t> answer_agent_request(SshKeyStore& keys, std::span<const std::uint8_t> message);

// Serves `fd` until the client closes it, a message cannot be read (too large, stalled half-way, malformed),
// a reply cannot be sent, or `stop` (when given) fires. Does not close `fd`.
void serve_builtin_agent(SshKeyStore& keys, int fd, const net::StopSignal* stop,
                         const varnex::ssh::agent::FrameLimits& limits = {});

}  // namespace varnex::desktop::ssh
