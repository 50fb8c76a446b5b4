/*
 * Trims, folds, compares and quotes text by looking at its bytes, independent of the locale. The
 * trimming functions return views into the caller's text, which must outlive them, while the case
 * and quoting helpers build strings or append to one. Unicode trimming decodes characters with
 * code_point_at and tests them with is_unicode_white_space. Changing ASCII letters byte by byte
 * leaves other characters whole, because multi-byte UTF-8 sequences consist of bytes from 0x80 up.
 */
#include "common/text/strings.h"

namespace varnex::text {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";

// The code point of the well-formed UTF-8 sequence at `i` and its length; a byte that starts no whole sequence
// is returned alone as U+FFFD with length 1.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The step through unsigned char matters where char is signed: a byte such as 0xC3 would
  // otherwise widen to a huge value.
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t c = b(i);
  // Set before any return, so a caller that advances by the length moves on even over broken
  // bytes.
  len = 1;
  if (c < 0x80) return c;
  std::size_t need = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // A continuation byte in first place, or a sequence cut off by the end of the text, is refused
  // before the bytes after it are read.
  if (need == 0 || i + need > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < need; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
  len = need;
  // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space; with three bytes, E3 80 80 gives
  // 0x3 << 12 = 0x3000.
  if (need == 2) return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if (need == 3) return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}
}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_unicode_white_space(code_point_at(text, begin, len))) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    // UTF-8 cannot be decoded backwards, so this steps back over at most three continuation bytes
    // to where the last character may start and decodes forward from there. It stops at `begin`,
    // so the part already trimmed is not read again.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // For a text ending in a cut E3 80 the decoder reports length 1 at E3, which falls short of
    // `end`, so trimming stops and both bytes stay.
    if (code_point_at(text, start, len); start + len != end) break;  // not one whole character: text
    if (!is_unicode_white_space(code_point_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view s) {
  const auto begin = s.find_first_not_of(kSpace);
  // A blank text must leave here: substr with npos as its start would throw.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string_view trim_ascii_space_end(std::string_view s) {
  const auto last = s.find_last_not_of(kSpace);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string first_line_or_empty(std::string_view text) {
  if (text.empty()) return "(empty)";
  std::string_view line = text.substr(0, text.find('\n'));
  // A line shorter than the text means a line feed was found; a carriage return that ends a text
  // without one is content and stays.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // Besides being quick, this keeps b[i] within bounds below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string fold_for_ascii_search(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      out += 'k';
      // Skips two of the sign's three bytes; the loop's own step takes the third.
      i += 2;
    } else if (s.substr(i).starts_with("\xC4\xB0")) {  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up count as plain because c is unsigned, so UTF-8 sequences are copied
    // unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies what follows the last escape, which is nothing when the text ended with an escaped
  // byte.
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

}  // namespace varnex::text
