#include "installer/src/steps/deflate_blocks.h"

#include "installer/src/steps/parallel_inflate.h"
#include "installer/src/steps/testing/image_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace varnex::installer::deflate {
namespace {

namespace img = installer::testing;

using img::raw_deflate;

Input input_of(std::string& stream_with_slack, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(stream_with_slack.data()), size};
}

struct Decoded {
  std::string bytes;
  std::vector<std::pair<std::uint64_t, std::size_t>> blocks;  // where each block ends: bit, output so far
  Fault fault = Fault::None;
};

// The whole stream decoded in order from its first bit.
Decoded decode_all(std::string stream) {
  const std::size_t size = stream.size();
  stream.append(kInputSlack, '\0');
  BlockDecoder decoder;
  Output<std::uint8_t> out;
  Decoded d;
  for (std::uint64_t bit = 0;;) {
    const BlockEnd e = decoder.decode(input_of(stream, size), bit, out, SIZE_MAX);
    if (e.fault != Fault::None) {
      d.fault = e.fault;
      break;
    }
    bit = e.end_bit;
    d.blocks.emplace_back(bit, out.size());
    if (e.final) break;
  }
  d.bytes.assign(reinterpret_cast<const char*>(out.data()), out.size());
  return d;
}

const std::string& sample() {
  static const std::string s = img::rootfs_like(11, 3 << 20) + img::filler(12, 300000) + std::string(200000, '\0');
  return s;
}

TEST(DeflateBlocks, DecodesWhatZlibPacksWithEveryLevelAndStrategy) {
  struct Case {
    const char* name;
    int level;
    int strategy;
    std::size_t flush_every;
  } cases[] = {
      {"stored only", 0, Z_DEFAULT_STRATEGY, 0},
      {"level 1", 1, Z_DEFAULT_STRATEGY, 0},
      {"level 6", 6, Z_DEFAULT_STRATEGY, 0},
      {"level 9", 9, Z_DEFAULT_STRATEGY, 0},
      {"filtered", 6, Z_FILTERED, 0},
      {"codes only, no matches", 6, Z_HUFFMAN_ONLY, 0},
      {"runs only", 6, Z_RLE, 0},
      {"fixed codes", 6, Z_FIXED, 0},
      {"full flushes", 6, Z_DEFAULT_STRATEGY, 100000},
  };
  for (const Case& c : cases) {
    const Decoded d = decode_all(raw_deflate(sample(), c.level, c.strategy, c.flush_every));
    EXPECT_EQ(d.fault, Fault::None) << c.name;
    EXPECT_TRUE(d.bytes == sample()) << c.name << ": " << d.bytes.size() << " bytes against " << sample().size();
  }
}

// Writes bits least significant first, as deflate packs them; Huffman codes go most significant bit first.
struct BitWriter {
  std::string bytes;
  unsigned used = 0;
  void put(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (used % 8 == 0) bytes += '\0';
      if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (1 << (used % 8)));
      ++used;
    }
  }
  void code(std::uint32_t code, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((code >> i) & 1, 1);
  }
};

TEST(DeflateBlocks, RefusesWhatNoStreamHolds) {
  BitWriter reserved;  // block type 3
  reserved.put(1, 1);
  reserved.put(3, 2);
  BitWriter too_far;  // fixed codes: a match of length 3 at distance 1 before any output
  too_far.put(1, 1);
  too_far.put(1, 2);
  too_far.code(0b0000001, 7);  // length code 257
  too_far.code(0, 5);          // distance code 0
  BitWriter bad_distance_code;  // fixed codes: distance code 30, which no table may hold
  bad_distance_code.put(1, 1);
  bad_distance_code.put(1, 2);
  bad_distance_code.code(0b00110000 + 'a', 8);  // a literal
  bad_distance_code.code(0b0000001, 7);
  bad_distance_code.code(30, 5);
  std::string stored = raw_deflate("some bytes that stay as they are", 0, Z_DEFAULT_STRATEGY);
  std::string bad_stored = stored;
  bad_stored[3] ^= 0x01;  // the complement of the length no longer agrees
  BitWriter oversubscribed;  // dynamic: nineteen code-length codes of one bit each
  oversubscribed.put(1, 1);
  oversubscribed.put(2, 2);
  oversubscribed.put(0, 5);
  oversubscribed.put(0, 5);
  oversubscribed.put(15, 4);
  for (int i = 0; i < 19; ++i) oversubscribed.put(1, 3);
  const std::string whole = raw_deflate(sample(), 6, Z_DEFAULT_STRATEGY);

  struct Case {
    const char* name;
    std::string stream;
    Fault fault;
  } cases[] = {
      {"reserved block type", reserved.bytes, Fault::InvalidBlock},
      {"a match before any output", too_far.bytes, Fault::InvalidDistance},
      {"distance code 30", bad_distance_code.bytes, Fault::InvalidSymbol},
      {"stored length and complement disagree", bad_stored, Fault::InvalidBlock},
      {"over-subscribed code lengths", oversubscribed.bytes + std::string(64, '\xff'), Fault::InvalidBlock},
      {"cut in a block", whole.substr(0, whole.size() / 2), Fault::NeedInput},
      {"cut in a stored block", stored.substr(0, stored.size() - 4), Fault::NeedInput},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_all(c.stream).fault, c.fault) << c.name;
}

// A segment decoded from the first block start found in it, without the bytes before it, gives the stream's own
// bytes once its markers are resolved against the true window; where it starts and ends are true block ends.
// The scan for where a block may start tests many bits at once before it tests one whole: it must find
// exactly the bits the whole test accepts, in order, from any first bit and up to any last, in noise and in
// streams with code tables and stored blocks.
TEST(DeflateBlocks, TheScanForBlockStartsFindsEveryBitTheWholeTestAccepts) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"noise", img::filler(21, 96 << 10)},
      {"level 6", raw_deflate(sample(), 6, Z_DEFAULT_STRATEGY).substr(0, 96 << 10)},
      {"full flushes", raw_deflate(sample(), 1, Z_DEFAULT_STRATEGY, 4096).substr(0, 96 << 10)},
      {"stored blocks", raw_deflate(img::filler(22, 200 << 10), 0, Z_DEFAULT_STRATEGY).substr(0, 96 << 10)},
  };
  BlockDecoder decoder;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = c.bytes.size();
    c.bytes.append(kInputSlack, '\0');
    const Input in = input_of(c.bytes, size);
    for (const auto& [from, until] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, size * 8}, {13, size * 8 - 77}, {4001, 40003}}) {
      std::vector<std::pair<std::uint64_t, bool>> each, scanned;
      for (std::uint64_t bit = from; bit < std::min<std::uint64_t>(until, (size - 8) * 8); ++bit)
        if (auto s = decoder.block_start_at(in, bit)) each.emplace_back(s->bit, s->stored);
      for (std::uint64_t at = from;;) {
        const auto s = decoder.next_block_start(in, at, until);
        if (!s) break;
        scanned.emplace_back(s->bit, s->stored);
        at = s->bit + 1;
      }
      EXPECT_EQ(scanned, each) << "from " << from << " until " << until;
      if (from == 0 && std::string(c.name) != "noise") EXPECT_FALSE(each.empty());
    }
  }
}

TEST(ParallelInflate, ASegmentDecodedWithoutItsPastGivesTheStreamsBytes) {
  const std::string data = img::rootfs_like(21, 16 << 20);
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"level 6", raw_deflate(data, 6, Z_DEFAULT_STRATEGY)},
      {"level 1", raw_deflate(data, 1, Z_DEFAULT_STRATEGY)},
      {"full flushes", raw_deflate(data, 6, Z_DEFAULT_STRATEGY, 1 << 20)},
  };
  for (Case& c : cases) {
    const Decoded whole = decode_all(c.stream);
    ASSERT_EQ(whole.fault, Fault::None) << c.name;
    ASSERT_TRUE(whole.bytes == data) << c.name;
    const std::size_t own = 1 << 20;
    ASSERT_GT(c.stream.size(), 3 * own) << c.name << ": the stream spans several segments";
    BlockDecoder decoder;
    for (std::size_t first : {own, 2 * own + 12345, c.stream.size() - own - 777}) {
      std::string bytes = c.stream.substr(first, own + (512 << 10));
      const std::size_t size = bytes.size();
      bytes.append(kInputSlack, '\0');
      SegmentResult r;
      decode_segment(decoder, reinterpret_cast<const std::uint8_t*>(bytes.data()), size, own, 64 << 20, r);
      ASSERT_EQ(r.outcome, SegmentResult::Outcome::Decoded) << c.name << " from " << first;
      // Where it starts: the end of a block (for a stored block, up to seven zero bits before).
      const std::uint64_t start = first * 8 + r.start_bit;
      std::size_t before = 0;
      bool found = false;
      for (const auto& [bit, out] : whole.blocks) {
        if (bit == start || (r.stored_start && bit < start && start - bit < 8)) {
          before = out;
          found = true;
        }
      }
      ASSERT_TRUE(found) << c.name << " from " << first << ": bit " << start << " is no block's end";
      const std::string window = whole.bytes.substr(before - kWindow, kWindow);
      std::string got(r.symbol_count(), '\0');
      ASSERT_TRUE(resolve_markers(r.symbols(), r.symbol_count(), reinterpret_cast<const std::uint8_t*>(window.data()),
                                  kWindow, reinterpret_cast<std::uint8_t*>(got.data())));
      if (r.clean.size() > kWindow)
        got.append(reinterpret_cast<const char*>(r.clean.data()) + kWindow, r.clean.size() - kWindow);
      EXPECT_TRUE(got == whole.bytes.substr(before, got.size())) << c.name << " from " << first;
      // Where it ends: the end of the block that output ends with.
      const std::uint64_t end = first * 8 + r.end_bit;
      bool end_found = false;
      for (const auto& [bit, out] : whole.blocks) end_found |= bit == end && out == before + got.size();
      EXPECT_TRUE(end_found) << c.name << " from " << first;
      EXPECT_GE(r.end_bit, own * 8) << "it goes on past its segment's end";
    }
  }
}

TEST(ParallelInflate, MarkersBeforeTheStreamsStartAreRefused) {
  const std::uint16_t symbols[] = {'a', kMarkerBase + kWindow - 1, kMarkerBase + 5};
  std::uint8_t window[kWindow] = {};
  window[kWindow - 1] = 'z';
  window[5] = 'q';
  std::uint8_t out[3];
  ASSERT_TRUE(resolve_markers(symbols, 3, window, kWindow, out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "azq");
  // Only the last byte of the window is real: the marker of byte 5 names one before the stream's start.
  EXPECT_TRUE(resolve_markers(symbols, 2, window, 1, out));
  EXPECT_FALSE(resolve_markers(symbols, 3, window, 1, out));
}

}  // namespace
}  // namespace varnex::installer::deflate
