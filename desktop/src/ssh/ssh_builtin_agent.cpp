/*
 * Serves agent requests on one descriptor out of a key store. serve_builtin_agent reads a framed
 * message, wipes the read buffer, passes a copy to answer_agent_request and writes its reply
 * before reading on, so requests on a connection are answered strictly in order. A request that is
 * refused becomes a failure message, not an error, so the loop ends through reading, writing or
 * the stop signal. Between requests the key store alone carries state.
 */
#include "desktop/src/ssh/ssh_builtin_agent.h"

#include "common/log/log.h"
#include "common/ssh/wire.h"
#include "desktop/src/ssh/ssh_keystore.h"

namespace varnex::desktop::ssh {
namespace {

constexpr const char* kSshBuiltinAgentLogTarget = "varnex_desktop_lib::services::ssh_builtin_agent";
// A client that stops reading its replies is dropped after this long.
constexpr auto kReplySendLimit = std::chrono::seconds(10);

namespace agent = varnex::ssh::agent;
using Reply = std::vector<std::uint8_t>;

Reply failure() { return agent::simple_message(agent::kFailure); }

// A key blob that does not parse is treated as "no matching key". The client gets the same failure
// reply for each cause; only the log tells them apart.
Reply sign(SshKeyStore& keys, std::span<const std::uint8_t> body) {
  auto req = agent::parse_sign_request(body);
  if (!req) {
    VLOG_DEBUG(kSshBuiltinAgentLogTarget, "[SshBuiltinAgent] request failed: {}", req.error());
    return failure();
  }
  auto key = varnex::ssh::parse_public_key_blob(req->key_blob);
  auto sig = key ? sign_with_ready_key(keys, *key, req->data, req->flags)
                 : Result<std::vector<std::uint8_t>>(err("no matching key"));
  if (!sig) {
    VLOG_WARN(kSshBuiltinAgentLogTarget, "[SshBuiltinAgent] sign failed: {}", sig.error());
    return failure();
  }
  return agent::sign_response(*sig);
}

Reply add_identity(SshKeyStore& keys, std::span<const std::uint8_t> body) {
  // The type name is read with a separate reader because PrivateKey::read below must start at the
  // same first byte.
  varnex::ssh::WireReader peek(body);
  if (varnex::ssh::is_certificate_type(peek.text())) return failure();
  varnex::ssh::WireReader r(body);
  auto key = varnex::ssh::PrivateKey::read(r);
  if (!key) {
    VLOG_WARN(kSshBuiltinAgentLogTarget, "[SshBuiltinAgent] add_identity rejected: {}", key.error());
    return failure();
  }
  // The comment follows the key fields, so it is read from where PrivateKey::read stopped. A
  // cut-off comment shows only in r.ok(), so the key enters the store after that check.
  std::string comment = r.text();
  if (!r.ok()) {
    VLOG_WARN(kSshBuiltinAgentLogTarget, "[SshBuiltinAgent] add_identity rejected: {}", "truncated request");
    return failure();
  }
  key->set_comment(std::move(comment));
  insert_agent_key(keys, std::move(key).value());
  return agent::simple_message(agent::kSuccess);
}

}  // namespace

std::vector<std::uint8_t> answer_agent_request(SshKeyStore& keys, std::span<const std::uint8_t> message) {
  // The lines below need a type byte, both for subspan(1) and for message[0].
  if (message.empty()) return failure();
  auto body = message.subspan(1);
  switch (message[0]) {
    case agent::kRequestIdentities: return agent::identities_answer(ready_identities(keys));
    case agent::kSignRequest: return sign(keys, body);
    case agent::kAddIdentity: return add_identity(keys, body);
    case agent::kRemoveAllIdentities:
      clear_key_store(keys);
      return agent::simple_message(agent::kSuccess);
    default:
      VLOG_DEBUG(kSshBuiltinAgentLogTarget, "[SshBuiltinAgent] request failed: unsupported agent command {}",
                 message[0]);
      return failure();
  }
}

void serve_builtin_agent(SshKeyStore& keys, int fd, const net::StopSignal* stop,
                         const varnex::ssh::agent::FrameLimits& limits) {
  for (;;) {
    auto msg = agent::read_message(fd, limits, stop);
    if (!msg) {
      // A fired stop signal is ordinary shutdown and is not logged.
      if (msg.error() != "stopped")
        VLOG_DEBUG(kSshBuiltinAgentLogTarget, "[SshBuiltinAgent] protocol error: {}", msg.error());
      return;
    }
    if (!msg->has_value()) return;  // the client closed the connection
    // The request may carry a private key being added: wipe it once answered.
    varnex::ssh::SecretBytes request((*msg)->begin(), (*msg)->end());
    sodium_memzero((*msg)->data(), (*msg)->size());
    auto reply = answer_agent_request(keys, request);
    if (auto s = agent::write_message(fd, reply, stop, kReplySendLimit); !s) {
      if (s.error() != "stopped") VLOG_DEBUG(kSshBuiltinAgentLogTarget, "[SshBuiltinAgent] send failed: {}", s.error());
      return;
    }
  }
}

}  // namespace varnex::desktop::ssh
