#include "installer/src/steps/testing/image_files.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace varnex::installer::testing {
namespace {

std::string tar_header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

struct Filler {
  std::uint32_t x;
  explicit Filler(std::uint32_t seed) : x((seed ^ 0x9e3779b9u) == 0 ? 1 : (seed ^ 0x9e3779b9u)) {}
  void fill(char* out, std::size_t n) {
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
  out.append((512 - payload % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

std::string gzip_member(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

std::string gzip_of_zeros(std::uint64_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out, buf(1 << 16, '\0');
  for (std::uint64_t left = size;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

std::uint64_t write_gzip_image(const std::filesystem::path& path, std::uint32_t seed, std::uint64_t payload) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string buf(1 << 20, '\0');
  const auto put = [&](const char* data, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.write(buf.data(), static_cast<std::streamsize>(buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  const std::string header = tar_header("rootfs/filler.bin", payload);
  put(header.data(), header.size(), Z_NO_FLUSH);
  Filler f(seed);
  std::string chunk(1 << 20, '\0');
  for (std::uint64_t left = payload; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    f.fill(chunk.data(), n);
    put(chunk.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  const std::string tail((512 - payload % 512) % 512 + 1024, '\0');
  put(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&z);
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
  return std::filesystem::file_size(path);
}

}  // namespace varnex::installer::testing
