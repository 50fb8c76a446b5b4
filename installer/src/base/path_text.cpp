/*
 * Reduces path text to one spelling by trimming, unquoting, unifying separators and lower-casing,
 * without touching the disk.
 */
#include "installer/src/base/path_text.h"

#include <algorithm>

#include "common/text/strings.h"
#include "common/text/unicode.h"

namespace varnex::installer {

std::string strip_quotes(std::string_view text) {
  std::string_view s = text::trim_unicode_space(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(text::trim_unicode_space(s));
}

std::string normalize_path(std::string_view text) {
  std::string s = strip_quotes(text);
  // Separators are unified before trimming, so trailing "/" go too: "C:/a//" becomes "c:\a".
  std::replace(s.begin(), s.end(), '/', '\\');
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return text::unicode_lower(s);
}

}  // namespace varnex::installer
