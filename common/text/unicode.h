// Full Unicode lower-case mapping of whole strings, where ASCII rules would be wrong (a capital sigma at the end
// of a word becomes the final sigma; one letter may become two). Trimming Unicode white space is in strings.h.
#pragma once

#include <string>
#include <string_view>

namespace varnex::text {

// The full default lower-case mapping of the whole text (no locale tailoring). Ill-formed UTF-8 is mapped as
// U+FFFD.
std::string unicode_lower(std::string_view utf8);

}  // namespace varnex::text
