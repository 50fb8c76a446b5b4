// The SSH binary encoding (RFC 4251): big-endian integers, length-prefixed strings and mpints, read and written
// over byte buffers. Reading never throws: the first fault marks the reader bad and later reads return empties.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::ssh {

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::span<const std::uint8_t> string();  // the bytes of a length-prefixed string
  std::string text() {
    auto s = string();
    return std::string(s.begin(), s.end());
  }
  std::span<const std::uint8_t> bytes(std::size_t n);
  // An mpint's magnitude without its sign byte; a negative mpint marks the reader bad.
  std::span<const std::uint8_t> mpint();
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends encoded values to a byte buffer (any vector of bytes, so secret buffers can be written too).
template <typename Buffer>
class BasicWireWriter {
 public:
  explicit BasicWireWriter(Buffer& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void string(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b);
  }
  void string(std::string_view s) {
    string(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // A non-negative integer from its big-endian magnitude, in the minimal form.
  void mpint(std::span<const std::uint8_t> magnitude) {
    std::size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    auto m = magnitude.subspan(i);
    bool pad = !m.empty() && (m[0] & 0x80);
    u32(static_cast<std::uint32_t>(m.size() + (pad ? 1 : 0)));
    if (pad) out_.push_back(0);
    raw(m);
  }

 private:
  Buffer& out_;
};

using WireWriter = BasicWireWriter<std::vector<std::uint8_t>>;

}  // namespace varnex::ssh
