// A deflate decoder that works one block at a time and can start at any bit of a stream: what lets one large
// image be checked on several cores. Where the 32 KiB before the start are known it decodes into bytes; where
// they are not it decodes into 16-bit symbols, a back-reference into the unknown window leaving a marker
// (kMarkerBase + its place in the window) that is resolved once that window is known.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace varnex::installer::deflate {

inline constexpr std::size_t kWindow = 32768;
inline constexpr std::uint16_t kMarkerBase = 256;
// Bytes past the end of the input the decoder may read (they must be there, and be zero): it loads eight bytes
// at a time.
inline constexpr std::size_t kInputSlack = 32;

// How a block's decoding ended.
enum class Fault {
  None,             // the block is whole
  NeedInput,        // the block goes on past the end of the input
  OutputLimit,      // the output grew past the limit given
  InvalidBlock,     // a bad block type, stored length or code table
  InvalidSymbol,    // a length or distance code no table may give
  InvalidDistance,  // a back-reference before the start of the output
};

// A growable run of symbols (bytes or 16-bit symbols) that is not zero-filled as it grows.
template <class Sym>
class Output {
 public:
  Output() = default;
  ~Output() { std::free(data_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(Output&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr, o.size_ = o.cap_ = 0; }
  Output& operator=(Output&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_, size_ = o.size_, cap_ = o.cap_;
      o.data_ = nullptr, o.size_ = o.cap_ = 0;
    }
    return *this;
  }

  Sym* data() { return data_; }
  const Sym* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  // Room for `n` more symbols past size() (the decoder also writes a little past what it keeps).
  void reserve_more(std::size_t n) {
    if (size_ + n <= cap_) return;
    // What is asked for the first time (callers know what a segment needs), doubling after.
    const std::size_t cap = std::max(size_ + n, cap_ * 2);
    auto* p = static_cast<Sym*>(std::realloc(data_, cap * sizeof(Sym)));
    if (!p) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
  }
  void set_size(std::size_t n) { size_ = n; }
  void append(const Sym* p, std::size_t n) {
    reserve_more(n);
    std::memcpy(data_ + size_, p, n * sizeof(Sym));
    size_ += n;
  }
  // Drops the first `n` symbols.
  void drop_front(std::size_t n) {
    std::memmove(data_, data_ + n, (size_ - n) * sizeof(Sym));
    size_ -= n;
  }

 private:
  Sym* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The input: `size` bytes at `data`, followed by kInputSlack readable zero bytes. Bit positions count from
// data's first byte, least significant bit first, as deflate packs them.
struct Input {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct BlockEnd {
  Fault fault = Fault::None;
  bool final = false;         // the block was the stream's last
  std::uint64_t end_bit = 0;  // where the next block starts (when fault is None)
};

// Decodes blocks. The decoding tables live here, so one decoder is kept per thread and reused.
class BlockDecoder {
 public:
  BlockDecoder();
  ~BlockDecoder();
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Decodes the block that starts at bit `bit` of `in`, appending its symbols to `out`, whose symbols so far
  // are what back-references may reach (the window, or markers for an unknown one). Stops with OutputLimit
  // once `out` holds more than `limit` symbols. On a fault, `out` holds some of the block's symbols.
  BlockEnd decode(Input in, std::uint64_t bit, Output<std::uint8_t>& out, std::size_t limit);
  BlockEnd decode(Input in, std::uint64_t bit, Output<std::uint16_t>& out, std::size_t limit);

  // The first bit in [from, until) where a block may start that a decoding not knowing the stream's earlier
  // blocks can begin with: one with its own code tables whose header is valid (tables complete, an
  // end-of-block code present), or a stored block (its length and the length's complement agree). A stored
  // block is given as the three bits before its length, which must be zeros: an encoder pads the stored
  // block's header to the byte with zeros, so the block may also begin a few zero bits earlier. Not every such
  // bit is a block's start; the caller proves a candidate by decoding from it.
  struct Start {
    std::uint64_t bit = 0;
    bool stored = false;
  };
  std::optional<Start> next_block_start(Input in, std::uint64_t from, std::uint64_t until);
  // The same test at one bit (with 64 bits of input from it): what next_block_start finds is the first bit
  // where this holds.
  std::optional<Start> block_start_at(Input in, std::uint64_t bit);

  struct Tables;

 private:
  template <class Sym>
  BlockEnd decode_block(Input in, std::uint64_t bit, Output<Sym>& out, std::size_t limit);

  std::unique_ptr<Tables> tables_;
};

// Resolves the markers of `n` symbols against `window` (the 32 KiB before their start; `known` of them are
// real, counted from its end: the rest lie before the stream's start), writing bytes. False when a marker
// names a byte before the stream's start.
bool resolve_markers(const std::uint16_t* symbols, std::size_t n, const std::uint8_t* window, std::size_t known,
                     std::uint8_t* bytes);

}  // namespace varnex::installer::deflate
