#include "common/ssh/agent_protocol.h"

#include <fmt/format.h>

#include <cerrno>

namespace varnex::ssh::agent {

Result<std::optional<std::vector<std::uint8_t>>> read_message(int fd, const FrameLimits& limits,
                                                             const net::StopSignal* stop) {
  std::uint8_t head[4];
  // The first byte may take as long as the client likes; from then on the message must keep coming.
  switch (net::wait_readable(fd, stop, std::chrono::milliseconds(-1))) {
    case net::WaitOutcome::Stopped: return err("stopped");
    case net::WaitOutcome::Failed: return err(net::errno_text(errno));
    default: break;
  }
  auto first = net::read_exact(fd, std::span(head, 1), stop, limits.stall);
  if (!first) {
    if (first.error() == "end of stream") return std::optional<std::vector<std::uint8_t>>{};
    return err(first.error());
  }
  auto mid_error = [](const std::string& e) {
    if (e == "timed out") return err("stalled in the middle of a message");
    if (e == "end of stream") return err("end of stream in the middle of a message");
    return err(e);
  };
  if (auto s = net::read_exact(fd, std::span(head + 1, 3), stop, limits.stall); !s) return mid_error(s.error());
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
                      head[3];
  if (len > limits.max_length)
    return err(fmt::format("message of {} bytes exceeds the limit of {}", len, limits.max_length));
  if (len == 0) return err("empty message");
  std::vector<std::uint8_t> body(len);
  if (auto s = net::read_exact(fd, body, stop, limits.stall); !s) return mid_error(s.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

Status write_message(int fd, std::span<const std::uint8_t> message, const net::StopSignal* stop,
                     std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> frame;
  frame.reserve(message.size() + 4);
  WireWriter w(frame);
  w.string(message);
  return net::write_all(fd, frame, stop, limit);
}

std::vector<std::uint8_t> simple_message(Message type) { return {static_cast<std::uint8_t>(type)}; }

std::vector<std::uint8_t> identities_answer(const std::vector<std::pair<PublicKey, std::string>>& identities) {
  std::vector<std::uint8_t> out;
  WireWriter w(out);
  w.u8(kIdentitiesAnswer);
  w.u32(static_cast<std::uint32_t>(identities.size()));
  for (const auto& [key, comment] : identities) {
    w.string(key.blob);
    w.string(comment);
  }
  return out;
}

std::vector<std::uint8_t> sign_response(std::span<const std::uint8_t> signature_blob) {
  std::vector<std::uint8_t> out;
  WireWriter w(out);
  w.u8(kSignResponse);
  w.string(signature_blob);
  return out;
}

Result<SignRequest> parse_sign_request(std::span<const std::uint8_t> body) {
  WireReader r(body);
  SignRequest req;
  auto blob = r.string();
  auto data = r.string();
  req.flags = r.u32();
  if (!r.ok()) return err("malformed sign request");
  req.key_blob.assign(blob.begin(), blob.end());
  req.data.assign(data.begin(), data.end());
  return req;
}

}  // namespace varnex::ssh::agent
