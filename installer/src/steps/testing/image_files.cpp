/*
 * Builds test images in memory or straight into a file: tar archives of pseudo-random filler or
 * given contents, and gzip or raw deflate streams with chosen level, strategy, flush points and
 * block type. The tar builders share tar_header and the padding to 512-byte blocks, and the filler
 * depends on nothing but its seed, so a test can rebuild the expected bytes without keeping them.
 * The zlib streams that may be large go through pack, which drains one reused buffer until zlib
 * has taken all input. write_gzip_image joins these parts piece by piece, so its memory use does
 * not grow with the payload.
 */
#include "installer/src/steps/testing/image_files.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace varnex::installer::testing {
namespace {

// Makes one ustar header block for a regular file with mode 0644 and zero owner, group and time.
// The name is copied as it is and must fit the field's 100 bytes.
std::string tar_header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a closing zero byte fill the field, so the size must stay below 8 GiB.
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  // The checksum is defined as if its own field held eight blanks, so they must be there before
  // the bytes are added up.
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '0';
  // The literal is in two parts because "\000" in one piece would be read as a single zero byte
  // and the version "00" would be lost.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // This writes six digits and a zero byte; the blank set next is the eighth byte of the field.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// A xorshift generator of 32-bit words. A state of zero would stay zero for good, so the one seed
// that leads there, 0x9e3779b9, starts from 1 instead.
struct Filler {
  std::uint32_t x;
  explicit Filler(std::uint32_t seed) : x((seed ^ 0x9e3779b9u) == 0 ? 1 : (seed ^ 0x9e3779b9u)) {}
  void fill(char* out, std::size_t n) {
    // Each word gives four bytes, lowest first. Every call starts with a new word, so a stream
    // made in several calls equals one made in a single call only if all lengths but the last are
    // multiples of 4: a call for 6 bytes drops two.
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 4 == 0) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
      }
      out[i] = static_cast<char>(x >> (8 * (i % 4)));
    }
  }
};

}  // namespace

std::string filler(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  Filler(seed).fill(out.data(), size);
  return out;
}

std::string tar_of(std::uint32_t seed, std::size_t payload) {
  std::string out = tar_header("rootfs/filler.bin", payload);
  out += filler(seed, payload);
  // The outer remainder turns a full block of padding into none: 1000 bytes get 24 more, 1024
  // bytes get 0 instead of 512.
  out.append((512 - payload % 512) % 512, '\0');
  // Two blocks of zeros mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

std::string gzip_member(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

// Packs `n` bytes into `out` through `z` with `flush`, a buffer's worth at a time.
void pack(z_stream& z, const char* data, std::size_t n, int flush, std::string& buf, std::string& out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  // A full buffer means zlib may hold more output, so it is called again with the same flush
  // value. Once room is left over, all input has been taken and the caller may reuse its data.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, flush);
    out.append(buf.data(), buf.size() - z.avail_out);
  } while (z.avail_out == 0);
}

std::string packed(const std::string& bytes, int level, int strategy, std::size_t flush_every, int window_bits) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy);
  std::string out, buf(1 << 20, '\0');
  // Zero means no flush points: everything goes in as one piece.
  const std::size_t piece = flush_every ? flush_every : bytes.size();
  for (std::size_t at = 0;;) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    // A full flush ends on a byte boundary and forgets the history, so decoding can start afresh
    // there. Ten bytes with flush_every 4 go in as 4, 4 and 2, the last with Z_FINISH. Empty input
    // still gets one finishing pass and so gives a valid stream.
    const int flush = at + n == bytes.size() ? Z_FINISH : Z_FULL_FLUSH;
    pack(z, bytes.data() + at, n, flush, buf, out);
    at += n;
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string gzip_member_with(const std::string& bytes, int level, int strategy, std::size_t flush_every) {
  return packed(bytes, level, strategy, flush_every, 16 + MAX_WBITS);
}

std::string raw_deflate(const std::string& bytes, int level, int strategy, std::size_t flush_every) {
  // Negative window bits give bare deflate data, without header or checksum.
  return packed(bytes, level, strategy, flush_every, -MAX_WBITS);
}

// Writes the gzip member by hand as one block of fixed codes and literals, with no matches, so the
// block has no flush point or second block inside, whatever the input's length.
std::string gzip_member_one_fixed_block(const std::string& bytes) {
  // The length is given because the header contains zero bytes, at which a plain C string would
  // end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // The longest literal takes 9 bits for 8 bits of input; the 32 bytes extra cover the block's
  // frame and the trailer.
  out.reserve(out.size() + bytes.size() * 9 / 8 + 32);
  std::uint64_t acc = 0;
  unsigned bits = 0;
  const auto put = [&](std::uint32_t code, unsigned len) {  // `code` already in the order deflate sends it
    acc |= static_cast<std::uint64_t>(code) << bits;
    bits += len;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  };
  // A fixed code, most significant bit first on the wire.
  const auto huffman = [&](std::uint32_t code, unsigned len) {
    std::uint32_t reversed = 0;
    // Deflate packs bits from the lowest up but sends Huffman codes from their highest bit, so the
    // code is mirrored first: 0x30 in 8 bits, 00110000, becomes 00001100.
    for (unsigned i = 0; i < len; ++i) reversed |= ((code >> i) & 1u) << (len - 1 - i);
    put(reversed, len);
  };
  put(1, 1);  // the final block
  put(1, 2);  // of fixed codes
  for (const char c : bytes) {
    const unsigned b = static_cast<unsigned char>(c);
    // The fixed table gives bytes 0 to 143 the 8-bit codes from 0x30 and bytes 144 to 255 the
    // 9-bit codes from 0x190. 'A' (65) becomes 0x71, and 255 becomes 0x1ff.
    if (b < 144) huffman(0x30 + b, 8);
    else huffman(0x190 + (b - 144), 9);
  }
  huffman(0, 7);  // end of block
  // The trailer must begin on a whole byte, so the last one is filled up with zero bits.
  if (bits > 0) put(0, 8 - bits);
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  // The trailer holds the length modulo 2^32, after the checksum, both lowest byte first.
  const auto size = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return out;
}

// Mixes word text, incompressible filler, runs of zeros, near repeats and small numbers, so that a
// compressor meets literals, short matches and long ones in one stream.
std::string rootfs_like(std::uint32_t seed, std::size_t size) {
  static const char* const kWords[] = {"usr",    "lib",   "share",  "include", "static", "const",   "return",
                                       "struct", "void",  "config", "locale",  "python", "module",  "the",
                                       "of",     "and",   "error",  "value",   "system", "package", "version",
                                       "path",   "file",  "name",   "default", "int",    "char",    "x86_64"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + (1 << 20));
  while (out.size() < size) {
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        for (unsigned n = 200 + rng() % 4000; n > 0; --n) {
          out += kWords[rng() % std::size(kWords)];
          out += (rng() % 12 == 0) ? '\n' : ' ';
        }
        break;
      case 4: out += filler(rng(), 1024 + rng() % 65536); break;
      case 5: out.append(1024 + rng() % (256 << 10), '\0'); break;
      case 6:
      case 7: {  // a repeat from up to a window back
        // The start lies 3000 to 31999 bytes back, within deflate's 32 KiB window; the minimum
        // size keeps it from falling before the beginning. A length beyond the 3000 available at
        // the nearest start is cut at the end of the text.
        if (out.size() < 40000) break;
        const std::size_t len = 100 + rng() % 3000;
        const std::size_t from = out.size() - 3000 - rng() % 29000;
        out.append(out, from, len);
        break;
      }
      default: {  // tables of small numbers, as in binaries
        for (unsigned n = 500 + rng() % 8000; n > 0; --n) out += static_cast<char>(rng() % 16);
        break;
      }
    }
  }
  // The last part may run past the wanted size and is cut off there.
  out.resize(size);
  return out;
}

std::string tar_of_files(const std::vector<std::string>& contents) {
  std::string out;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    out += tar_header("rootfs/file" + std::to_string(i), contents[i].size());
    out += contents[i];
    out.append((512 - contents[i].size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string gzip_of_zeros(std::uint64_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out, buf(1 << 16, '\0');
  for (std::uint64_t left = size;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    // The last piece carries Z_FINISH, and the loop tests for the end after packing, so a size of
    // zero still gives a complete, empty member.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    pack(z, zeros.data(), n, flush, buf, out);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// Writes the gzipped form of the archive that tar_of gives for the same seed and payload, and
// returns the compressed file's size.
std::uint64_t write_gzip_image(const std::filesystem::path& path, std::uint32_t seed, std::uint64_t payload) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string buf(1 << 20, '\0');
  std::string piece;
  const auto put = [&](const char* data, std::size_t n, int flush) {
    piece.clear();
    pack(z, data, n, flush, buf, piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  };
  const std::string header = tar_header("rootfs/filler.bin", payload);
  put(header.data(), header.size(), Z_NO_FLUSH);
  Filler f(seed);
  // 1 MiB is a multiple of 4, so filling chunk by chunk continues the same byte stream that filler
  // makes in one go.
  std::string chunk(1 << 20, '\0');
  for (std::uint64_t left = payload; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    f.fill(chunk.data(), n);
    put(chunk.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  // Padding and end mark go out together: a payload of 1000 bytes gets 24 + 1024 zeros.
  const std::string tail((512 - payload % 512) % 512 + 1024, '\0');
  put(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&z);
  // Closing writes out what is still buffered, so the check has to come after it to catch a full
  // disk at the very end.
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
  return std::filesystem::file_size(path);
}

}  // namespace varnex::installer::testing
