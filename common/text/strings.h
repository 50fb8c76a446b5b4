// Small ASCII text helpers that many parts of the program need: trimming white space and changing case.
#pragma once

#include <string>
#include <string_view>

namespace varnex::text {

// Without leading and trailing " \t\r\n\v\f".
std::string_view trim_ascii_space(std::string_view s);
// Without trailing " \t\r\n\v\f" (a multi-line report keeps its leading indentation).
std::string_view trim_ascii_space_end(std::string_view s);

// Without leading and trailing Unicode white space (the White_Space property: ASCII space and controls
// U+0009-000D, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

// The text up to its first line feed (a carriage return before it dropped); "(empty)" for an empty text. Error
// texts are logged this way.
std::string first_line_or_empty(std::string_view text);

// A–Z lower-cased; every other byte as it is (UTF-8 text stays valid).
std::string to_lower_ascii(std::string_view s);
// a–z upper-cased; every other byte as it is.
std::string to_upper_ascii(std::string_view s);

}  // namespace varnex::text
