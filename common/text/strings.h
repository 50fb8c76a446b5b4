// Small text helpers that many parts of the program need: trimming white space and changing case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnex::text {

// Without leading and trailing " \t\r\n\v\f".
std::string_view trim_ascii_space(std::string_view s);
// Without trailing " \t\r\n\v\f" (a multi-line report keeps its leading indentation).
std::string_view trim_ascii_space_end(std::string_view s);

// The Unicode White_Space characters.
bool is_unicode_white_space(char32_t c);
// Without leading and trailing Unicode white space. Bytes that are not well-formed UTF-8 count as text.
std::string_view trim_unicode_space(std::string_view s);

// The text up to its first line feed (a carriage return before it dropped); "(empty)" for an empty text. Error
// texts are logged this way.
std::string first_line_or_empty(std::string_view text);

// A–Z lower-cased; every other byte as it is (UTF-8 text stays valid).
std::string to_lower_ascii(std::string_view s);
// Whether the two are the same with A–Z and a–z counted alike (header names, tokens), whatever the locale.
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b);
// Without its trailing '/' characters (an address before a path is appended).
std::string without_trailing_slashes(std::string_view s);
// Lower-cased for finding ASCII words in it as Unicode lower-casing would: A–Z, the Kelvin sign (U+212A) to k
// and the dotted capital I (U+0130) to i with a combining dot, the only other characters whose lower case holds
// an ASCII letter. Every other byte as it is.
std::string fold_for_ascii_search(std::string_view s);
// a–z upper-cased; every other byte as it is.
std::string to_upper_ascii(std::string_view s);
// The items as a log line lists them: ["a", "b"], each between double quotes as it is (nothing escaped).
std::string quoted_list(const std::vector<std::string>& items);

// Appends `s` as a quoted JSON string, escaped exactly as the JSON library writes text without ASCII escapes (its
// own short escapes, other control characters as \u00xx). For answers written as text while they are built; `s`
// must be well-formed UTF-8 (check it first: the library would replace bad bytes).
void append_json_string(std::string& out, std::string_view s);

}  // namespace varnex::text
