#include "common/ssh/bcrypt_pbkdf.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace varnex::ssh {
namespace {

constexpr std::uint32_t kPiWords[1042] = {
#include "common/ssh/blowfish_pi_words.inc"
};

// Blowfish state with the "expensive key schedule" of bcrypt: keyed with both a salt and a key.
struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];

  Blowfish() {
    std::memcpy(p, kPiWords, sizeof p);
    std::memcpy(s, kPiWords + 18, sizeof s);
  }
  ~Blowfish() { sodium_memzero(this, sizeof *this); }

  std::uint32_t f(std::uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encipher(std::uint32_t& l, std::uint32_t& r) const {
    std::uint32_t xl = l, xr = r;
    for (int i = 0; i < 16; ++i) {
      xl ^= p[i];
      xr ^= f(xl);
      std::swap(xl, xr);
    }
    std::swap(xl, xr);
    xr ^= p[16];
    xl ^= p[17];
    l = xl;
    r = xr;
  }

  // The next big-endian word of a cyclic byte stream.
  static std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= data.size()) pos = 0;
      w = (w << 8) | data[pos++];
    }
    return w;
  }

  void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::size_t j = 0;
    for (auto& w : p) w ^= stream_word(key, j);
    j = 0;
    std::uint32_t l = 0, r = 0;
    auto next = [&] {
      if (!data.empty()) {
        l ^= stream_word(data, j);
        r ^= stream_word(data, j);
      }
      encipher(l, r);
    };
    for (int i = 0; i < 18; i += 2) {
      next();
      p[i] = l;
      p[i + 1] = r;
    }
    for (auto& box : s) {
      for (int k = 0; k < 256; k += 2) {
        next();
        box[k] = l;
        box[k + 1] = r;
      }
    }
  }
};

constexpr std::size_t kHashSize = 32;

void bcrypt_hash(const std::uint8_t sha2pass[64], const std::uint8_t sha2salt[64], std::uint8_t out[kHashSize]) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  std::span<const std::uint8_t> pass(sha2pass, 64), salt(sha2salt, 64);
  Blowfish bf;
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand({}, salt);
    bf.expand({}, pass);
  }
  std::uint32_t cdata[8];
  std::size_t j = 0;
  std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t*>(kMagic), kHashSize);
  for (auto& w : cdata) w = Blowfish::stream_word(magic, j);
  for (int i = 0; i < 64; ++i) {
    for (int b = 0; b < 8; b += 2) bf.encipher(cdata[b], cdata[b + 1]);
  }
  for (int i = 0; i < 8; ++i) {  // little-endian words, as the original defines it
    out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
  }
  sodium_memzero(cdata, sizeof cdata);
}

}  // namespace

Status bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out,
                    std::uint32_t rounds) {
  if (rounds < 1) return err("bcrypt rounds must be at least 1");
  if (out.empty() || out.size() > kHashSize * kHashSize) return err("bcrypt output length out of range");
  if (salt.empty() || salt.size() > (1u << 20)) return err("bcrypt salt length out of range");

  const std::size_t stride = (out.size() + kHashSize - 1) / kHashSize;
  std::size_t amount = (out.size() + stride - 1) / stride;

  std::uint8_t sha2pass[64], sha2salt[64], tmp[kHashSize], acc[kHashSize];
  SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), sha2pass);

  std::vector<std::uint8_t> countsalt(salt.begin(), salt.end());
  countsalt.resize(salt.size() + 4);
  std::size_t left = out.size();
  for (std::uint32_t count = 1; left > 0; ++count) {
    countsalt[salt.size() + 0] = static_cast<std::uint8_t>(count >> 24);
    countsalt[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
    countsalt[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
    countsalt[salt.size() + 3] = static_cast<std::uint8_t>(count);
    SHA512(countsalt.data(), countsalt.size(), sha2salt);
    bcrypt_hash(sha2pass, sha2salt, tmp);
    std::memcpy(acc, tmp, sizeof acc);
    for (std::uint32_t r = 1; r < rounds; ++r) {
      SHA512(tmp, sizeof tmp, sha2salt);
      bcrypt_hash(sha2pass, sha2salt, tmp);
      for (std::size_t k = 0; k < kHashSize; ++k) acc[k] ^= tmp[k];
    }
    // The output bytes are spread over the whole key rather than laid down block after block.
    amount = std::min(amount, left);
    std::size_t i = 0;
    for (; i < amount; ++i) {
      std::size_t dest = i * stride + (count - 1);
      if (dest >= out.size()) break;
      out[dest] = acc[i];
    }
    left -= i;
  }
  sodium_memzero(sha2pass, sizeof sha2pass);
  sodium_memzero(sha2salt, sizeof sha2salt);
  sodium_memzero(tmp, sizeof tmp);
  sodium_memzero(acc, sizeof acc);
  return {};
}

}  // namespace varnex::ssh
