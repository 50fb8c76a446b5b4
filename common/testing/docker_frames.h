// The Docker Engine's multiplexed stream framing, for tests that play an engine's attach and log answers: each
// frame is an 8-byte header (the stream number, three zero bytes, the payload's length big-endian) and the payload.
#pragma once

#include <cstdint>
#include <string>

namespace varnex::testing_support {

inline std::string docker_stream_frame(std::uint8_t stream, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(stream), 0, 0, 0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + payload;
}

}  // namespace varnex::testing_support
