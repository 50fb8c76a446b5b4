// Small ASCII text helpers that many parts of the program need: trimming white space and lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace varnex::text {

// Without leading and trailing " \t\r\n\v\f".
std::string_view trim_ascii_space(std::string_view s);

// A–Z lower-cased; every other byte as it is (UTF-8 text stays valid).
std::string to_lower_ascii(std::string_view s);

}  // namespace varnex::text
