/*
 * Turns URL text into a Url of normalised components, writes it back out, and resolves references
 * against a base. parse cleans the input, reads the scheme, cuts off the fragment and then the
 * query, and takes a route for file URLs, for URLs with an authority, or for a bare path.
 * parse_host chooses between IPv6, an opaque host, and a domain that may turn out to be IPv4;
 * parse_path resolves dot segments while it appends. Where resolve cannot simply copy the base, it
 * builds an absolute text and hands it to parse, which works because the encode sets leave "%"
 * alone. The IDNA handle, opened on first use, is the one thing kept between calls.
 */
#include "common/url/url.h"

#include <unicode/uidna.h>

#include "common/text/decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace varnex::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_hex has accepted; anything else gives a meaningless number. 'F'
// becomes 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Adds the common prefix, so it is for errors raised here first. A message coming back from
// parse_host already has the prefix and is passed on with err instead.
Error fail(std::string_view why) { return err("invalid URL: " + std::string(why)); }

// Percent-encode sets, as predicates over one byte (bytes >= 0x80 are always encoded).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Answers whether a byte must be written as %XX in the given component. The larger sets build on
// the smaller ones by recursion. "%" is in none of them, so existing escapes pass through
// unchanged and text that was encoded once is not encoded again when resolve parses it a second
// time.
bool in_set(unsigned char c, EncodeSet set) {
  // Covers controls, DEL (0x7f) and every byte of a multi-byte UTF-8 sequence, whatever the set,
  // so the cases below deal with printable ASCII only.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Appends to `out` without clearing it. Works byte by byte, so "é" in UTF-8 (C3 A9) becomes
// "%C3%A9": the high four bits pick the first digit and the low four the second.
void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative, and
    // shifting it would give a wrong index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "100%" survives, while "%41"
    // gives 4 * 16 + 1 = 65, "A". The result may hold any byte, including NUL, so callers have to
    // check it.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the rule for opaque hosts: a domain has been percent-decoded by the time it is
// tested, so a "%" still present is an error rather than an escape.
bool forbidden_domain_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_point(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// --- IPv4 ----------------------------------------------------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is pushed too. The result therefore has at
  // least one element, which lets callers use back() freely: "" gives one empty part and "1.2."
  // gives "1", "2" and "". The parts are views into `s` and must not outlive it.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host is to be read as IPv4 by its last part alone. "foo.1" counts and then
// fails in parse_ipv4, whereas "1.2.3.foo" stays a name. "08" counts as well, although ipv4_number
// then rejects it as octal.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, as in "127.0.0.1."; parse_ipv4 drops the same empty part, and the
  // two must agree.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // A bare "0x" is true here because all_of holds for an empty range; ipv4_number reads it as 0.
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix sets the radix and is removed, so "0x10" is 16, "010" is 8 and "10" is 10. A lone
  // "0" is too short for either prefix and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // The cap is above the largest limit parse_ipv4 uses (2^32), so a capped value is still
    // refused there, and v * 16 + 15 cannot overflow 64 bits however many digits follow.
    if (v > 0xffffffffULL * 256) v = 0xffffffffULL * 256;  // saturate: only "too big" matters from here
  }
  return v;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Also keeps the shift for `limit` between 8 bits (four parts) and 32 bits (one part).
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("IPv4 address with a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// --- IPv6 ----------------------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  // Starts as all zeros, and the pieces that "::" stands for rely on that, since nothing writes
  // them.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // The index of the first piece after "::", or empty while none has been seen. It doubles as the
  // check that there is only one compression.
  std::optional<int> compress;
  std::size_t p = 0;
  auto eof = [&] { return p >= in.size(); };
  auto c = [&] { return eof() ? '\0' : in[p]; };
  if (c() == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return fail("IPv6 address starting with one colon");
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    // Protects the writes to address[piece] below as well as rejecting a ninth piece.
    if (piece == 8) return fail("IPv6 address with too many pieces");
    // The colon ending a piece is consumed with that piece, so a colon found here is the second of
    // a "::".
    if (c() == ':') {
      if (compress) return fail("IPv6 address with two compressions");
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && !eof() && is_hex(c())) {
      value = value * 16 + hex_value(c());
      ++p;
      ++length;
    }
    if (!eof() && c() == '.') {
      if (length == 0) return fail("IPv6 address with an empty IPv4 part");
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return fail("IPv6 address with an IPv4 part too late");
      int seen = 0;
      while (!eof()) {
        // -1 means no digit has been read yet, which keeps "0" apart from a number such as "01"
        // that starts with a zero.
        int v = -1;
        if (seen > 0) {
          if (c() == '.' && seen < 4) ++p;
          else return fail("IPv6 address with a malformed IPv4 part");
        }
        if (eof() || !is_digit(c())) return fail("IPv6 address with a malformed IPv4 part");
        while (!eof() && is_digit(c())) {
          int n = c() - '0';
          if (v == -1) v = n;
          else if (v == 0) return fail("IPv6 address with a leading zero in its IPv4 part");
          else v = v * 10 + n;
          if (v > 255) return fail("IPv6 address with an IPv4 part out of range");
          ++p;
        }
        // Two numbers share a piece: the first is moved up a byte when the second is added, so 1
        // then 2 gives 0x102. `piece` moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail("IPv6 address with a short IPv4 part");
      break;
    }
    if (!eof() && c() == ':') {
      ++p;
      // Only a single colon at the end fails. In "1::" a second colon still follows at this point,
      // and the next round takes it as the compression.
      if (eof()) return fail("IPv6 address ending in a colon");
    } else if (!eof()) {
      return fail("IPv6 address with an unexpected character");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end of the address, last one first, leaving zeros in
  // the gap. For "1::2", *compress is 2 and piece is 3, so one swap exchanges address[2] and
  // address[7].
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("IPv6 address with too few pieces");
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting from a best length of 1 means a single zero piece is written as "0", and the strict
    // comparison keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece its own ":" is already in the text, so one more completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Hosts ---------------------------------------------------------------------------------------------------

// UTS #46 processing as the URL rules set it: nontransitional, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules
// off (forbidden code points are checked afterwards); CheckHyphens and VerifyDnsLength off, so the errors those
// two would raise are not failures.
const UIDNA* url_idna() {
  // Opened once, on the first call, and kept for the life of the process. A failed open is
  // remembered as null, and domain_to_ascii turns that into an error each time it needs the rules.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Names one problem even when several bits are set: the first match in table order wins. Bits
// outside the table are reported by number.
std::string idna_error_text(std::uint32_t errors) {
  struct Named {
    std::uint32_t bit;
    const char* text;
  };
  static constexpr Named kNamed[] = {
      {UIDNA_ERROR_DISALLOWED, "a character that is not allowed"},
      {UIDNA_ERROR_PUNYCODE, "an xn-- label that is not valid Punycode"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "an xn-- label that does not decode to a valid label"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label that begins with a combining mark"},
      {UIDNA_ERROR_BIDI, "a label that breaks the bidirectional rules"},
      {UIDNA_ERROR_CONTEXTJ, "a joiner out of its context"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "a label with a dot"},
  };
  for (const auto& n : kNamed)
    if (errors & n.bit) return n.text;
  return "an error of kind " + std::to_string(errors);
}

// Returns the lower-case ASCII form of an already percent-decoded, valid UTF-8 domain. It does not
// look for forbidden characters; parse_host does that on the result.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  bool has_ace = false;
  // Labels are tested in lower case so that "XN--" counts too, and only at their start, so
  // "axn--b" does not.
  for (auto label : split_dots(lowered))
    if (label.starts_with("xn--")) has_ace = true;
  // Plain ASCII names skip the IDNA library, so they still parse when its rules cannot be loaded.
  // A name with an "xn--" label must go through it, because that label has to decode properly.
  if (ascii && !has_ace) return lowered;
  const UIDNA* idna = url_idna();
  if (!idna) return fail("host name is not a valid international name: the IDNA rules could not be loaded");
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail("host name is too long");
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second attempt uses a buffer of that
    // size plus a terminator. A second overflow is treated as a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail(std::string("host name is not a valid international name: ") + u_errorName(status));
    // ICU reports label problems in info.errors while `status` still says success, so both have to
    // be checked.
    const std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors;
    if (errors != 0) return fail("host name is not a valid international name: " + idna_error_text(errors));
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return fail("empty host");
    return out;
  }
  return fail("host name is not a valid international name: its ASCII form does not fit");
}

// For special schemes the order matters: decoding comes first, then the UTF-8 check, then IDNA
// mapping, and only then the tests for forbidden characters and IPv4. An escaped "%2F" is thus
// refused as "/", and digits written as escapes still count as an address.
Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of other schemes are opaque: they keep their case and escapes and are not read as IPv4.
  // Only controls and non-ASCII bytes are encoded.
  if (!special) {
    for (char c : input)
      if (forbidden_host_point(c)) return fail("forbidden character in host");
    std::string out;
    encode_into(out, input, EncodeSet::C0);
    return out;
  }
  std::string domain = percent_decode(input);
  if (!text::is_valid_utf8(domain)) return fail("host is not valid UTF-8");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (forbidden_domain_point(c)) return fail("forbidden character in host");
  if (ascii->empty()) return fail("empty host");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths ---------------------------------------------------------------------------------------------------

// "." and ".." also count when written with "%2e" (either case) for a dot.
bool is_dot(std::string_view s, std::size_t& i) {
  if (i < s.size() && s[i] == '.') {
    ++i;
    return true;
  }
  if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && lower(s[i + 2]) == 'e') {
    i += 3;
    return true;
  }
  return false;
}
// Gives the number of dots only if the segment holds nothing else: ".%2E" is 2 and "..a" is 0.
// Counting stops at 3, so "..." is neither a single nor a double dot and remains an ordinary name.
int dot_count(std::string_view s) {
  std::size_t i = 0;
  int n = 0;
  while (n < 3 && is_dot(s, i)) ++n;
  return i == s.size() ? n : 0;
}
bool single_dot(std::string_view s) { return dot_count(s) == 1; }
bool double_dot(std::string_view s) { return dot_count(s) == 2; }
// Accepts "C|" as well as "C:". parse_path rewrites the first to the second when it stores the
// segment, which is why shorten_path needs only the stricter test below.
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
void shorten_path(Url& u) {
  if (u.scheme == "file" && u.path.size() == 1 && normalized_drive_letter(u.path[0])) return;
  if (!u.path.empty()) u.path.pop_back();
}

// Reads path segments from `rest` (the text after the authority, up to "?" or "#") into `u`.
void parse_path(Url& u, std::string_view rest) {
  // A backslash separates segments only in special schemes; elsewhere it is part of the segment.
  const bool special = u.special();
  std::size_t i = 0;
  // A leading separator only starts the path.
  if (!rest.empty() && (rest[0] == '/' || (special && rest[0] == '\\'))) i = 1;
  while (true) {
    std::size_t j = i;
    while (j < rest.size() && rest[j] != '/' && !(special && rest[j] == '\\')) ++j;
    std::string_view raw = rest.substr(i, j - i);
    const bool last = j >= rest.size();
    std::string segment;
    encode_into(segment, raw, EncodeSet::Path);
    if (double_dot(segment)) {
      shorten_path(u);
      // A dot segment at the end leaves an empty segment behind, which keeps the trailing slash:
      // "/a/b/.." is stored as "a" and "" and written as "/a/".
      if (last) u.path.emplace_back();
    } else if (single_dot(segment)) {
      if (last) u.path.emplace_back();
    } else {
      if (u.scheme == "file" && u.path.empty() && windows_drive_letter(segment)) segment[1] = ':';
      u.path.push_back(std::move(segment));
    }
    if (last) break;
    i = j + 1;
  }
}

const char* const kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};

}  // namespace

// "file" gets nothing here although it is a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The comparison is exact, so `scheme` must already be in lower case, as parse leaves it.
bool Url::special() const {
  for (const char* s : kSpecial)
    if (scheme == s) return true;
  return false;
}

Result<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  // `in` and the views cut from it point into `text`, which therefore has to stay unchanged until
  // parse returns.
  std::string_view in = text;

  Url u;
  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return fail("no scheme");
  std::size_t colon = 0;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.'))
    ++colon;
  if (colon >= in.size() || in[colon] != ':') return fail("no scheme");
  for (char c : in.substr(0, colon)) u.scheme += lower(c);
  std::string_view rest = in.substr(colon + 1);

  // Fragment and query are split off first: neither can hold what comes before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.emplace();
    encode_into(*u.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  // Needs u.scheme to be set, because special schemes also encode the apostrophe in a query. An
  // empty query, as in "x?", is stored as present but empty, so href can write the "?" again.
  auto split_query = [&](std::string_view& r) {
    if (auto q = r.find('?'); q != std::string_view::npos) {
      u.query.emplace();
      encode_into(*u.query, r.substr(q + 1), u.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      r = r.substr(0, q);
    }
  };

  const bool special = u.special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (u.scheme == "file") {
    split_query(rest);
    u.host = "";
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      std::string_view host = rest.substr(0, end);
      if (windows_drive_letter(host)) {
        // "file://C:/x": the drive is the path's first segment, not a host.
        parse_path(u, std::string("/") + std::string(rest));
        return u;
      }
      if (!host.empty()) {
        auto h = parse_host(host, true);
        if (!h) return err(h.error());
        // For files "localhost" means the same as no host name, so both end up with the same text.
        u.host = *h == "localhost" ? "" : *h;
      }
      rest.remove_prefix(end);
    }
    parse_path(u, rest);
    return u;
  }

  if (special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
    split_query(rest);
    // Authority: special schemes skip any run of slashes before it.
    if (special) {
      while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last "@" ends the credentials. An earlier one belongs to them and is encoded as "%40".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // The first colon separates name and password; later ones go into the password as "%3A".
      auto c = info.find(':');
      encode_into(u.username, info.substr(0, c), EncodeSet::Userinfo);
      if (c != std::string_view::npos) encode_into(u.password, info.substr(c + 1), EncodeSet::Userinfo);
      if (authority.empty()) return fail("credentials without a host");
    }
    // Host and port: a colon inside brackets belongs to an IPv6 address.
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      else if (authority[i] == ']') in_brackets = false;
      else if (authority[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
    std::string_view host_text = authority.substr(0, port_colon);
    if (host_text.empty()) {
      if (special) return fail("empty host");
      if (port_colon != std::string_view::npos || !u.username.empty() || !u.password.empty())
        return fail("port or credentials without a host");
      u.host = "";
    } else {
      auto h = parse_host(host_text, special);
      if (!h) return err(h.error());
      u.host = *h;
    }
    if (port_colon != std::string_view::npos) {
      std::string_view port = authority.substr(port_colon + 1);
      // An empty port, as in "host:", passes this test and counts as no port.
      if (!std::all_of(port.begin(), port.end(), is_digit)) return fail("port is not a number");
      if (!port.empty()) {
        std::uint32_t v = 0;
        for (char c : port) {
          v = v * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so `v` stays far below the limit of 32 bits however long the
          // number is.
          if (v > 65535) return fail("port out of range");
        }
        // default_port gives nothing for other schemes, and an empty optional differs from any
        // number, so their port is always kept.
        if (default_port(u.scheme) != static_cast<std::uint16_t>(v)) u.port = static_cast<std::uint16_t>(v);
      }
    }
    if (special || !rest.empty()) parse_path(u, rest);
    return u;
  }

  split_query(rest);
  if (!rest.empty() && rest[0] == '/') {
    parse_path(u, rest);
    return u;
  }
  // With no leading slash the rest is one opaque text: no segments, no dot handling, and spaces
  // inside it stay as they are.
  u.opaque_path = true;
  u.path.emplace_back();
  encode_into(u.path[0], rest, EncodeSet::C0);
  return u;
}

// Looks at how the reference begins, puts the missing parts of the base in front, and lets parse
// do the normalising, including dot segments. The base is expected to come from parse, since its
// components are reused as already encoded text.
Result<Url> resolve(const Url& base, std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  const bool special = base.special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // A reference with a scheme stands alone, except the base's own special scheme not followed by two slashes
  // ("http:next.gz", "http:/x"), which browsers read as relative to the base.
  std::size_t colon = 0;
  if (!text.empty() && is_alpha(text[0])) {
    while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.'))
      ++colon;
    if (colon < text.size() && text[colon] == ':') {
      std::string scheme;
      for (char c : std::string_view(text).substr(0, colon)) scheme += lower(c);
      const std::string_view rest = std::string_view(text).substr(colon + 1);
      if (!special || scheme != base.scheme || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])))
        return parse(text);
      // Builds a new string before assigning, as `rest` is a view into `text` itself. What remains
      // is treated as a reference without a scheme.
      text = std::string(rest);
    }
  }

  if (base.opaque_path) {
    // An opaque path has no folder to resolve against, so only a fragment can be replaced.
    if (text.empty() || text[0] != '#') return fail("a relative reference to a URL that cannot be a base");
    Url u = base;
    u.fragment.emplace();
    encode_into(*u.fragment, std::string_view(text).substr(1), EncodeSet::Fragment);
    return u;
  }
  // An empty reference means the base itself, query included, but without its fragment.
  if (text.empty()) {
    Url u = base;
    u.fragment.reset();
    return u;
  }
  const std::string scheme = base.scheme + ":";
  if (text.size() >= 2 && is_slash(text[0]) && is_slash(text[1])) return parse(scheme + text);

  // The base's scheme and authority, then the reference's path taken as it is, or after the base's.
  std::string prefix = scheme;
  if (base.host) {
    prefix += "//";
    // A password can exist without a user name, so either one is enough to write the "@".
    if (!base.username.empty() || !base.password.empty())
      prefix += base.username + (base.password.empty() ? "" : ":" + base.password) + "@";
    prefix += base.host_and_port();
  }
  if (is_slash(text[0])) return parse(prefix + text);
  const std::string path = base.pathname();
  if (text[0] == '?') return parse(prefix + path + text);
  // Uses the stored query instead of search(), which would lose the "?" of an empty one.
  if (text[0] == '#') return parse(prefix + path + (base.query ? "?" + *base.query : "") + text);
  // Everything after the last slash is replaced: "/a/b" with "../c" gives "/a/../c", which parse
  // reduces to "/c". A base with an empty path has no slash and gets one, so the reference does
  // not run into the host.
  const auto last = path.rfind('/');
  return parse(prefix + (last == std::string::npos ? std::string("/") : path.substr(0, last + 1)) + text);
}

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host.value_or(""); }
std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }
std::string Url::host_and_port() const { return port ? hostname() + ":" + port_text() : hostname(); }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& s : path) out += "/" + s;
  return out;
}

// A query that is present but empty gives "" here, while href still writes its "?". The same holds
// for hash and the "#".
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, a path whose first segment is empty would begin with "//" and be read back as
    // an authority. parse drops the "." segment again, so the path survives the round trip.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL carries another URL as its path and takes over that one's origin. Only http and
    // https are accepted inside, so the recursion goes one level deep.
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_and_port();
  return "null";
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == "[::1]") return true;
  auto parts = split_dots(host);
  if (parts.size() != 4 || parts[0] != "127") return false;
  // Digits are required in each part, so a name such as "127.0.0.example" is not taken for an
  // address.
  for (auto p : parts)
    if (p.empty() || !std::all_of(p.begin(), p.end(), is_digit)) return false;
  return true;
}

}  // namespace varnex::url
