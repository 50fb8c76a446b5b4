// The SSH agent protocol's framing and messages: every message is a 32-bit big-endian length and that many
// bytes, the first being the message number. Frames are read with a size limit checked before anything is
// allocated and a time limit on a peer that stops half-way through one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/net/stream_io.h"
#include "common/result.h"
#include "common/ssh/openssh_key.h"

namespace varnex::ssh::agent {

enum Message : std::uint8_t {
  kFailure = 5,
  kSuccess = 6,
  kRequestIdentities = 11,
  kIdentitiesAnswer = 12,
  kSignRequest = 13,
  kSignResponse = 14,
  kAddIdentity = 17,
  kRemoveIdentity = 18,
  kRemoveAllIdentities = 19,
  kAddSmartcardKey = 20,
  kRemoveSmartcardKey = 21,
  kLock = 22,
  kUnlock = 23,
  kAddIdConstrained = 25,
  kAddSmartcardKeyConstrained = 26,
  kExtension = 27,
  kExtensionFailure = 28,
};

// The largest message a client may send: larger ones are refused before any buffer is made for them.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

struct FrameLimits {
  std::uint32_t max_length = kMaxMessage;
  // How long a message may stay incomplete once its first byte arrived.
  std::chrono::milliseconds stall = std::chrono::seconds(10);
};

// The next message, or nothing at a clean end of stream (no byte of a new message read). Waits for the first
// byte without a limit (an idle client is allowed), or until `stop` fires. Errors: "message of {} bytes exceeds
// the limit of {}", "empty message", "stalled in the middle of a message", "end of stream in the middle of a
// message", "stopped", or the system's text.
Result<std::optional<std::vector<std::uint8_t>>> read_message(int fd, const FrameLimits& limits,
                                                             const net::StopSignal* stop);

// Writes the length prefix and the message.
Status write_message(int fd, std::span<const std::uint8_t> message, const net::StopSignal* stop,
                     std::chrono::milliseconds limit);

// Message bodies.
std::vector<std::uint8_t> simple_message(Message type);
std::vector<std::uint8_t> identities_answer(const std::vector<std::pair<PublicKey, std::string>>& identities);
std::vector<std::uint8_t> sign_response(std::span<const std::uint8_t> signature_blob);

struct SignRequest {
  std::vector<std::uint8_t> key_blob;
  std::vector<std::uint8_t> data;
  std::uint32_t flags = 0;
};
// The body after the message number.
Result<SignRequest> parse_sign_request(std::span<const std::uint8_t> body);

}  // namespace varnex::ssh::agent
