/*
 * Lower-cases a whole text, with a plain byte loop for pure ASCII and a round trip through ICU's
 * UTF-16 string for the rest.
 */
#include "common/text/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace varnex::text {

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {  // the common case, and ASCII maps to ASCII
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace varnex::text
