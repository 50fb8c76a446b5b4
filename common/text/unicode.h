// Unicode-aware text work where ASCII rules would be wrong: full lower-case mapping of whole strings (so a
// capital sigma at the end of a word becomes the final sigma) and trimming of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace varnex::text {

// The full default lower-case mapping of the whole text (no locale tailoring). Ill-formed UTF-8 is mapped as
// U+FFFD.
std::string unicode_lower(std::string_view utf8);

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_unicode_space(std::string_view utf8);

}  // namespace varnex::text
