/*
 * Exchanges length-prefixed JSON messages over a connected socket and asks the kernel who holds
 * its other end. The writer and the reader share one size cap and one byte order, so what the
 * first sends the second can take. Nothing is kept between calls.
 */
#include "common/winapi/shell_window.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <span>

#include "common/net/stream_io.h"

namespace varnex::winapi {

Status write_shell_frame(int fd, const nlohmann::json& message, std::chrono::milliseconds limit) {
  const std::string body = message.dump();
  if (body.size() > kShellFrameLimit) return err("frame too large");
  // The cap checked above makes this narrowing lossless. A body of 300 bytes gets the header bytes
  // 0, 0, 1, 44.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame += body;
  return net::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()), nullptr,
                        limit);
}

Result<nlohmann::json> read_shell_frame(int fd, std::chrono::milliseconds limit) {
  std::array<std::uint8_t, 4> head{};
  if (auto s = net::read_exact(fd, head, nullptr, limit); !s) return err(s.error());
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Tested before the allocation, so the length a peer announces cannot make this side reserve
  // more than the cap.
  if (n > kShellFrameLimit) return err("frame too large");
  std::string body(n, '\0');
  if (auto s = net::read_exact(fd, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()), nullptr, limit);
      !s)
    return err(s.error());
  // With exceptions off, bad text gives a discarded value, which is no object either; an empty
  // body ends the same way.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return err("not a JSON object");
  return j;
}

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return err(net::errno_text(errno));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace varnex::winapi
