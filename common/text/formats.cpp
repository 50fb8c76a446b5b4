#include "common/text/formats.h"

#include "common/text/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace varnex::text {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters shown escaped although they are not ASCII controls: other controls, format characters, separators
// other than the plain space, private use and noncharacters. Kept sorted for the binary search.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF},
    {0x2FFFE, 0x2FFFF}, {0x323B0, 0xDFFFF}, {0xE0000, 0x10FFFF},
};

// Combining characters, shown escaped so that a mark never attaches to the opening quote or an escape.
constexpr Range kGraphemeExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(ranges)) return false;
  --it;
  return c >= it->first && c <= it->last;
}

bool shown_escaped(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x80) return false;
  return in_ranges(kNotPrintable, c) || in_ranges(kGraphemeExtend, c);
}

// Decodes one code point of well-formed UTF-8 at `i` and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

void append_fraction(std::string& out, std::uint64_t fraction, std::uint64_t divisor) {
  if (fraction == 0) return;
  out.push_back('.');
  while (fraction > 0 && divisor > 0) {
    out.push_back(static_cast<char>('0' + fraction / divisor));
    fraction %= divisor;
    divisor /= 10;
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

}  // namespace

std::string debug_text(std::string_view text, IllFormedBytes ill_formed) {
  std::string clean;
  const bool escape_bytes = ill_formed == IllFormedBytes::Escaped;
  if (!escape_bytes && !is_valid_utf8(text)) {
    clean = decode_utf8_lossy(text);
    text = clean;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    if (escape_bytes && utf8_sequence_length(text, i) == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional_text(const std::optional<std::string>& text, IllFormedBytes ill_formed) {
  if (!text) return "None";
  return "Some(" + debug_text(*text, ill_formed) + ")";
}

std::string compact_duration(std::chrono::nanoseconds duration) {
  std::string out;
  std::uint64_t total;
  if (duration.count() < 0) {
    out.push_back('-');
    total = ~static_cast<std::uint64_t>(duration.count()) + 1;  // magnitude, also for the lowest value
  } else {
    total = static_cast<std::uint64_t>(duration.count());
  }
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  if (secs > 0) {
    out += std::to_string(secs);
    append_fraction(out, nanos, 100'000'000);
    out += "s";
  } else if (nanos >= 1'000'000) {
    out += std::to_string(nanos / 1'000'000);
    append_fraction(out, nanos % 1'000'000, 100'000);
    out += "ms";
  } else if (nanos >= 1'000) {
    out += std::to_string(nanos / 1'000);
    append_fraction(out, nanos % 1'000, 100);
    out += "µs";
  } else {
    out += std::to_string(nanos);
    out += "ns";
  }
  return out;
}

std::optional<std::string> rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos) {
  if (nanos > 999'999'999) return std::nullopt;
  // Beyond this the day count cannot hold a supported year anyway; it also keeps the arithmetic in range.
  constexpr std::int64_t kLimit = 400LL * 366 * 86400 * 1000;
  if (unix_seconds > kLimit || unix_seconds < -kLimit) return std::nullopt;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  std::string out = (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, rem / 3600, rem / 60 % 60,
                 rem % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    else fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // The clock's whole range (years 1677 to 2262) is inside the supported years.
  return *rfc3339_utc(secs, static_cast<std::uint32_t>(frac));
}

}  // namespace varnex::text
