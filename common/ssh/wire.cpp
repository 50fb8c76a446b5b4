#include "common/ssh/wire.h"

namespace varnex::ssh {

std::span<const std::uint8_t> WireReader::bytes(std::size_t n) {
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return {};
  }
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::uint8_t WireReader::u8() {
  auto b = bytes(1);
  return b.empty() ? 0 : b[0];
}

std::uint32_t WireReader::u32() {
  auto b = bytes(4);
  if (b.size() != 4) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::span<const std::uint8_t> WireReader::string() {
  std::uint32_t n = u32();
  return bytes(n);
}

std::span<const std::uint8_t> WireReader::mpint() {
  auto s = string();
  if (!s.empty() && (s[0] & 0x80)) {
    ok_ = false;
    return {};
  }
  std::size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  return s.subspan(i);
}

}  // namespace varnex::ssh
