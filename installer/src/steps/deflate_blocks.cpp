#include "installer/src/steps/deflate_blocks.h"

#include <algorithm>
#include <array>

namespace varnex::installer::deflate {
namespace {

// A table entry: the bits its code takes, what it is, and its value.
//   kind kLiteral: value is the byte; kLength: value is the base length, extra the count of extra bits;
//   kEnd: end of block; kLink: value is the subtable's offset, extra its index bits; kBad: no code.
// For a distance table kLength stands for a distance.
enum : std::uint8_t { kLiteral = 0, kLength = 1, kEnd = 2, kLink = 3, kBad = 4 };

struct Entry {
  std::uint8_t bits;
  std::uint8_t kind;
  std::uint8_t extra;
  std::uint8_t pad;
  std::uint16_t value;
  std::uint16_t pad2;
};
static_assert(sizeof(Entry) == 8);

constexpr unsigned kLitRootBits = 10;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kCodeLenBits = 7;
// Root tables and their subtables: enough for any complete or single-code set of up to 15 bits (zlib's own
// bounds for these roots are 1332 and 402).
constexpr std::size_t kLitTableSize = 2048;
constexpr std::size_t kDistTableSize = 1024;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                     33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                     1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

Entry literal_length_entry(unsigned sym, unsigned bits) {
  if (sym < 256) return {static_cast<std::uint8_t>(bits), kLiteral, 0, 0, static_cast<std::uint16_t>(sym), 0};
  if (sym == 256) return {static_cast<std::uint8_t>(bits), kEnd, 0, 0, 0, 0};
  if (sym < 286)
    return {static_cast<std::uint8_t>(bits), kLength, kLengthExtra[sym - 257], 0, kLengthBase[sym - 257], 0};
  return {static_cast<std::uint8_t>(bits), kBad, 0, 0, 0, 0};
}
Entry distance_entry(unsigned sym, unsigned bits) {
  if (sym < 30) return {static_cast<std::uint8_t>(bits), kLength, kDistExtra[sym], 0, kDistBase[sym], 0};
  return {static_cast<std::uint8_t>(bits), kBad, 0, 0, 0, 0};
}
Entry code_length_entry(unsigned sym, unsigned bits) {
  return {static_cast<std::uint8_t>(bits), kLiteral, 0, 0, static_cast<std::uint16_t>(sym), 0};
}

unsigned reverse_bits(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

enum class CodeSet { Lengths, Codes };

// Builds a lookup table from code lengths: `root` index bits, subtables for longer codes. As zlib does, a set of
// code-length codes must be complete, and a literal/length or distance set may be incomplete only when it is a
// single one-bit code. False for any other set.
template <Entry (*Make)(unsigned, unsigned)>
bool build_table(const std::uint8_t* lens, unsigned n, unsigned root, Entry* table, std::size_t table_size,
                 CodeSet set, unsigned* max_out = nullptr) {
  std::array<unsigned, 16> count{};
  for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
  unsigned max = 15;
  while (max > 0 && count[max] == 0) --max;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= static_cast<int>(count[len]);
    if (left < 0) return false;  // over-subscribed
  }
  if (max == 0) {
    if (set == CodeSet::Codes) return false;
  } else if (left > 0 && (set == CodeSet::Codes || max != 1)) {
    return false;  // incomplete
  }
  if (max_out) *max_out = max;

  // Symbols in canonical order (by length, then value) and their codes.
  std::array<unsigned, 16> offs{};
  for (unsigned len = 1; len < 15; ++len) offs[len + 1] = offs[len] + count[len];
  std::array<std::uint16_t, 288> sorted{};
  for (unsigned s = 0; s < n; ++s)
    if (lens[s]) sorted[offs[lens[s]]++] = static_cast<std::uint16_t>(s);
  const unsigned total = n - count[0];

  const Entry bad{0, kBad, 0, 0, 0, 0};
  const std::size_t root_size = std::size_t{1} << root;
  std::fill(table, table + root_size, bad);
  std::size_t next = root_size;

  // The first code of each length, as deflate assigns them.
  std::array<unsigned, 16> next_code{};
  for (unsigned len = 1, code = 0; len <= 15; ++len) {
    code = (code + (len > 1 ? count[len - 1] : 0)) << 1;
    next_code[len] = code;
  }
  // Which subtable a root slot links to is known when its first longer code comes; its size is set by the
  // longest code that shares those first `root` bits, and those codes come one after another.
  std::array<std::uint32_t, 288> codes{};
  for (unsigned i = 0; i < total; ++i) codes[i] = next_code[lens[sorted[i]]]++;
  for (unsigned i = 0; i < total; ++i) {
    const unsigned sym = sorted[i];
    const unsigned len = lens[sym];
    const unsigned code = codes[i];
    const unsigned rev = reverse_bits(code, len);
    const Entry e = Make(sym, len);
    if (len <= root) {
      for (std::size_t k = rev; k < root_size; k += std::size_t{1} << len) table[k] = e;
      continue;
    }
    const unsigned slot = rev & (root_size - 1);
    if (table[slot].kind != kLink) {
      const unsigned prefix = code >> (len - root);
      unsigned longest = len;
      for (unsigned j = i + 1; j < total; ++j) {
        const unsigned lj = lens[sorted[j]];
        if ((codes[j] >> (lj - root)) != prefix) break;
        longest = lj;
      }
      const unsigned sub_bits = longest - root;
      if (next + (std::size_t{1} << sub_bits) > table_size) return false;
      table[slot] = {static_cast<std::uint8_t>(root), kLink, static_cast<std::uint8_t>(sub_bits), 0,
                     static_cast<std::uint16_t>(next), 0};
      std::fill(table + next, table + next + (std::size_t{1} << sub_bits), bad);
      next += std::size_t{1} << sub_bits;
    }
    const Entry link = table[slot];
    const std::size_t sub_size = std::size_t{1} << link.extra;
    for (std::size_t k = rev >> root; k < sub_size; k += std::size_t{1} << (len - root)) table[link.value + k] = e;
  }
  return true;
}

// The bits of the input, least significant first, kept in a 64-bit buffer refilled eight bytes at a time.
struct Bits {
  const std::uint8_t* base;
  const std::uint8_t* ip;
  const std::uint8_t* end;
  std::uint64_t buf = 0;
  unsigned cnt = 0;

  Bits(Input in, std::uint64_t bit) : base(in.data), ip(in.data + bit / 8), end(in.data + in.size) {
    refill();
    drop(static_cast<unsigned>(bit % 8));
  }
  // At least 56 bits buffered afterwards.
  void refill() {
    std::uint64_t w;
    std::memcpy(&w, ip, 8);
    buf |= w << cnt;
    ip += (63 - cnt) >> 3;
    cnt |= 56;
  }
  std::uint64_t peek(unsigned n) const { return buf & ((std::uint64_t{1} << n) - 1); }
  void drop(unsigned n) {
    buf >>= n;
    cnt -= n;
  }
  std::uint64_t take(unsigned n) {
    const std::uint64_t v = peek(n);
    drop(n);
    return v;
  }
  std::uint64_t position() const { return static_cast<std::uint64_t>(ip - base) * 8 - cnt; }
  bool past_end() const { return position() > static_cast<std::uint64_t>(end - base) * 8; }
  // Whether the loads have reached past the end (then past_end() is worth asking).
  bool near_slack_end() const { return ip > end; }
};

inline Entry lookup(const Entry* table, unsigned root, std::uint64_t buf) {
  Entry e = table[buf & ((1u << root) - 1)];
  if (e.kind == kLink) e = table[e.value + ((buf >> root) & ((1u << e.extra) - 1))];
  return e;
}

}  // namespace

struct BlockDecoder::Tables {
  std::array<Entry, kLitTableSize> lit{};
  std::array<Entry, kDistTableSize> dist{};
  std::array<Entry, 1u << kCodeLenBits> codelen{};
  std::array<Entry, kLitTableSize> fixed_lit{};
  std::array<Entry, kDistTableSize> fixed_dist{};
};

namespace {

// Reads a dynamic block's code tables (the three-bit block header already taken). False when they are not valid.
bool read_dynamic_tables(Bits& b, BlockDecoder::Tables& t) {
  b.refill();
  const unsigned nlen = static_cast<unsigned>(b.take(5)) + 257;
  const unsigned ndist = static_cast<unsigned>(b.take(5)) + 1;
  const unsigned ncode = static_cast<unsigned>(b.take(4)) + 4;
  if (nlen > 286 || ndist > 30) return false;
  std::array<std::uint8_t, 19> code_lens{};
  if (b.past_end()) return false;
  b.refill();
  for (unsigned i = 0; i < ncode; ++i) {
    if (i == 14) {  // 57 bits in all; one refill gives 56 at least
      if (b.past_end()) return false;
      b.refill();
    }
    code_lens[kCodeLenOrder[i]] = static_cast<std::uint8_t>(b.take(3));
  }
  if (!build_table<code_length_entry>(code_lens.data(), 19, kCodeLenBits, t.codelen.data(), t.codelen.size(),
                                      CodeSet::Codes))
    return false;
  std::array<std::uint8_t, 286 + 30> lens{};
  for (unsigned i = 0; i < nlen + ndist;) {
    if (b.past_end()) return false;  // before the load: the slack past the end is only so long
    b.refill();
    const Entry e = t.codelen[b.peek(kCodeLenBits)];
    if (e.kind == kBad) return false;
    b.drop(e.bits);
    const unsigned sym = e.value;
    if (sym < 16) {
      lens[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    unsigned repeat = 0;
    std::uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      repeat = 3 + static_cast<unsigned>(b.take(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<unsigned>(b.take(3));
    } else {
      repeat = 11 + static_cast<unsigned>(b.take(7));
    }
    if (i + repeat > nlen + ndist) return false;
    std::fill(lens.begin() + i, lens.begin() + i + repeat, value);
    i += repeat;
  }
  if (lens[256] == 0) return false;  // no end-of-block code
  if (!build_table<literal_length_entry>(lens.data(), nlen, kLitRootBits, t.lit.data(), t.lit.size(),
                                         CodeSet::Lengths))
    return false;
  if (!build_table<distance_entry>(lens.data() + nlen, ndist, kDistRootBits, t.dist.data(), t.dist.size(),
                                   CodeSet::Lengths))
    return false;
  return true;
}

template <class Sym>
inline void copy_match(Sym* op, std::size_t dist, unsigned len) {
  const Sym* src = op - dist;
  const std::size_t dist_bytes = dist * sizeof(Sym);
  // A word at a time, 16 or 8 bytes: each load reads only symbols written before it (the distance covers a
  // word), and the output has room past the match for the last word's overhang.
  if (dist_bytes >= 16) {
    constexpr unsigned kPer = 16 / sizeof(Sym);
    for (unsigned i = 0; i < len; i += kPer) std::memcpy(op + i, src + i, 16);
  } else if (dist_bytes >= 8) {
    constexpr unsigned kPer = 8 / sizeof(Sym);
    for (unsigned i = 0; i < len; i += kPer) std::memcpy(op + i, src + i, 8);
  } else if (dist == 1) {
    const Sym v = src[0];
    for (unsigned i = 0; i < len; ++i) op[i] = v;
  } else {
    for (unsigned i = 0; i < len; ++i) op[i] = src[i];
  }
}

}  // namespace

BlockDecoder::BlockDecoder() : tables_(std::make_unique<Tables>()) {
  std::array<std::uint8_t, 288> lens{};
  std::fill(lens.begin(), lens.begin() + 144, 8);
  std::fill(lens.begin() + 144, lens.begin() + 256, 9);
  std::fill(lens.begin() + 256, lens.begin() + 280, 7);
  std::fill(lens.begin() + 280, lens.end(), 8);
  build_table<literal_length_entry>(lens.data(), 288, kLitRootBits, tables_->fixed_lit.data(),
                                    tables_->fixed_lit.size(), CodeSet::Lengths);
  std::array<std::uint8_t, 32> dlens{};
  dlens.fill(5);
  build_table<distance_entry>(dlens.data(), 32, kDistRootBits, tables_->fixed_dist.data(), tables_->fixed_dist.size(),
                              CodeSet::Lengths);
}

BlockDecoder::~BlockDecoder() = default;

BlockEnd BlockDecoder::decode(Input in, std::uint64_t bit, Output<std::uint8_t>& out, std::size_t limit) {
  return decode_block(in, bit, out, limit);
}
BlockEnd BlockDecoder::decode(Input in, std::uint64_t bit, Output<std::uint16_t>& out, std::size_t limit) {
  return decode_block(in, bit, out, limit);
}

template <class Sym>
BlockEnd BlockDecoder::decode_block(Input in, std::uint64_t bit, Output<Sym>& out, std::size_t limit) {
  if (bit + 3 > static_cast<std::uint64_t>(in.size) * 8) return {Fault::NeedInput};
  Bits b(in, bit);
  const bool final = b.take(1) != 0;
  const unsigned type = static_cast<unsigned>(b.take(2));
  const auto fault = [&](Fault f) -> BlockEnd { return {b.past_end() ? Fault::NeedInput : f, final, 0}; };

  if (type == 0) {
    // Stored: to the byte boundary, a length and its complement, the bytes.
    const std::uint64_t at = (b.position() + 7) / 8;
    if (at + 4 > in.size) return {Fault::NeedInput, final, 0};
    const unsigned len = in.data[at] | (in.data[at + 1] << 8);
    const unsigned nlen = in.data[at + 2] | (in.data[at + 3] << 8);
    if ((len ^ 0xffffu) != nlen) return {Fault::InvalidBlock, final, 0};
    if (at + 4 + len > in.size) return {Fault::NeedInput, final, 0};
    out.reserve_more(len + 16);
    Sym* op = out.data() + out.size();
    const std::uint8_t* src = in.data + at + 4;
    if constexpr (sizeof(Sym) == 1) {
      std::memcpy(op, src, len);
    } else {
      for (unsigned i = 0; i < len; ++i) op[i] = src[i];
    }
    out.set_size(out.size() + len);
    if (out.size() > limit) return {Fault::OutputLimit, final, 0};
    return {Fault::None, final, (at + 4 + len) * 8};
  }
  if (type == 3) return fault(Fault::InvalidBlock);

  const Entry* lit = tables_->fixed_lit.data();
  const Entry* dist = tables_->fixed_dist.data();
  if (type == 2) {
    if (!read_dynamic_tables(b, *tables_)) return fault(Fault::InvalidBlock);
    lit = tables_->lit.data();
    dist = tables_->dist.data();
  }

  // The output grows as it fills, but never much past `limit`: the loop stops to look at each point where it
  // would run out of room or pass the limit.
  constexpr std::size_t kRoom = 258 + 16;
  out.reserve_more(kRoom + 65536);
  Sym* data = out.data();
  Sym* op = data + out.size();
  const auto room_end_for = [&] { return data + std::min(out.capacity() - kRoom, std::max(limit, out.size()) + 1); };
  Sym* room_end = room_end_for();
  for (;;) {
    b.refill();
    if (b.near_slack_end() && b.past_end()) {
      out.set_size(static_cast<std::size_t>(op - data));
      return {Fault::NeedInput, final, 0};
    }
    if (op >= room_end) {
      const std::size_t size = static_cast<std::size_t>(op - data);
      out.set_size(size);
      if (size > limit) return {Fault::OutputLimit, final, 0};
      out.reserve_more(kRoom + size);  // doubles when full
      data = out.data();
      op = data + size;
      room_end = room_end_for();
    }
    Entry e = lookup(lit, kLitRootBits, b.buf);
    b.drop(e.bits);
    if (e.kind == kLiteral) {
      *op++ = static_cast<Sym>(e.value);
      // A second literal often follows; 41 bits remain at least after the first code, enough for one more.
      Entry e2 = lookup(lit, kLitRootBits, b.buf);
      if (e2.kind == kLiteral) {
        b.drop(e2.bits);
        *op++ = static_cast<Sym>(e2.value);
      }
      continue;
    }
    if (e.kind == kLength) {
      const unsigned len = e.value + static_cast<unsigned>(b.take(e.extra));
      const Entry d = lookup(dist, kDistRootBits, b.buf);
      if (d.kind != kLength) {
        out.set_size(static_cast<std::size_t>(op - data));
        return fault(Fault::InvalidSymbol);
      }
      b.drop(d.bits);
      const std::size_t distance = d.value + static_cast<std::size_t>(b.take(d.extra));
      if (distance > static_cast<std::size_t>(op - data)) {
        out.set_size(static_cast<std::size_t>(op - data));
        return fault(Fault::InvalidDistance);
      }
      copy_match(op, distance, len);
      op += len;
      continue;
    }
    out.set_size(static_cast<std::size_t>(op - data));
    if (e.kind == kEnd) {
      if (b.past_end()) return {Fault::NeedInput, final, 0};
      if (out.size() > limit) return {Fault::OutputLimit, final, 0};
      return {Fault::None, final, b.position()};
    }
    return fault(Fault::InvalidSymbol);
  }
}

std::optional<BlockDecoder::Start> BlockDecoder::block_start_at(Input in, std::uint64_t bit) {
  if (bit + 64 > static_cast<std::uint64_t>(in.size) * 8) return std::nullopt;
  std::uint64_t w;
  std::memcpy(&w, in.data + bit / 8, 8);
  w >>= bit % 8;
  if ((bit + 3) % 8 == 0 && (w & 7) == 0) {
    const std::uint8_t* p = in.data + (bit + 3) / 8;
    if ((p[0] ^ p[2]) == 0xff && (p[1] ^ p[3]) == 0xff) return Start{bit, true};
  }
  if (((w >> 1) & 3) != 2) return std::nullopt;
  if (((w >> 3) & 31) > 29 || ((w >> 8) & 31) > 29) return std::nullopt;
  // The code-length code must be complete: its lengths' Kraft sum exactly one.
  const unsigned ncode = static_cast<unsigned>((w >> 13) & 15) + 4;
  std::uint64_t v;
  std::memcpy(&v, in.data + (bit + 17) / 8, 8);
  v >>= (bit + 17) % 8;
  // Four lengths at a time through a table of their sums; most bits that are no block's start are
  // over-subscribed within the first few.
  static const auto kKraft4 = [] {
    std::array<std::uint16_t, 4096> t{};
    for (unsigned i = 0; i < t.size(); ++i)
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned len = (i >> (3 * k)) & 7;
        if (len) t[i] = static_cast<std::uint16_t>(t[i] + (128u >> len));
      }
    return t;
  }();
  unsigned kraft = 0;  // in units of 2^-7
  for (unsigned i = 0; i < ncode && kraft <= 128; i += 4) {
    const unsigned n = std::min(4u, ncode - i);
    kraft += kKraft4[(v >> (3 * i)) & ((1u << (3 * n)) - 1)];
  }
  if (kraft != 128) return std::nullopt;
  Bits b(in, bit + 3);
  if (read_dynamic_tables(b, *tables_) && !b.past_end()) return Start{bit, false};
  return std::nullopt;
}

std::optional<BlockDecoder::Start> BlockDecoder::next_block_start(Input in, std::uint64_t from, std::uint64_t until) {
  const std::uint64_t last = std::min<std::uint64_t>(until, in.size > 8 ? (in.size - 8) * 8 : 0);
  // 32 bits at a time, the first 13 bits after each tested at once: a block with code tables (type 2) whose
  // counts are within their bounds (the literal/length and distance counts' five bits not 30 or 31), or, where
  // the bits after the header's three fall on a byte, three zero bits (a stored block). Only those bits get
  // the whole test.
  for (std::uint64_t at = from; at < last; at += 32) {
    std::uint64_t w;
    std::memcpy(&w, in.data + at / 8, 8);
    w >>= at % 8;  // 56 bits at least: the 32 positions and the 13 bits after the last of them
    const std::uint64_t dynamic = ~(w >> 1) & (w >> 2) & ~((w >> 4) & (w >> 5) & (w >> 6) & (w >> 7)) &
                                  ~((w >> 9) & (w >> 10) & (w >> 11) & (w >> 12));
    // Positions where the next three bits end on a byte boundary.
    const std::uint64_t aligned = 0x0101010101010101ull << ((5 + 8 - at % 8) % 8);
    const std::uint64_t stored = ~(w | (w >> 1) | (w >> 2)) & aligned;
    std::uint64_t candidates = (dynamic | stored) & 0xffffffffull;
    if (last - at < 32) candidates &= (std::uint64_t{1} << (last - at)) - 1;
    for (; candidates != 0; candidates &= candidates - 1) {
      const std::uint64_t bit = at + static_cast<unsigned>(__builtin_ctzll(candidates));
      if (auto s = block_start_at(in, bit)) return s;
    }
  }
  return std::nullopt;
}

bool resolve_markers(const std::uint16_t* symbols, std::size_t n, const std::uint8_t* window, std::size_t known,
                     std::uint8_t* bytes) {
  if (known < kWindow) {
    const std::size_t first_known = kWindow - known;
    for (std::size_t i = 0; i < n; ++i)
      if (symbols[i] >= kMarkerBase && static_cast<std::size_t>(symbols[i] - kMarkerBase) < first_known) return false;
  }
  // One table for both kinds of symbol: a byte stands for itself, a marker for its byte of the window.
  std::array<std::uint8_t, kMarkerBase + kWindow> table;
  for (unsigned i = 0; i < kMarkerBase; ++i) table[i] = static_cast<std::uint8_t>(i);
  std::memcpy(table.data() + kMarkerBase, window, kWindow);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = table[symbols[i]];
  return true;
}

}  // namespace varnex::installer::deflate
