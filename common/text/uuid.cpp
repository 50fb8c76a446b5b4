/*
 * Makes version 4 UUIDs from sixteen kernel random bytes and checks texts for that same lower-case
 * form.
 */
#include "common/text/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

namespace varnex::text {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until the array is full.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source at all: an identifier that may repeat would be worse than stopping.
      std::fprintf(stderr, "no random source for a UUID\n");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // Fixed bits replace random ones: 0xa7 becomes 0x47, and in byte 8 0xff becomes 0xbf. These are
  // the digits at text positions 14 and 19 that is_uuid_v4 tests.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

bool is_uuid_v4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

}  // namespace varnex::text
