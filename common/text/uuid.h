// Random (version 4) UUIDs from the operating system's cryptographic random source, in the 36-character
// lower-case hyphenated form.
#pragma once

#include <string>
#include <string_view>

namespace varnex::text {

std::string new_uuid_v4();

// True for 8-4-4-4-12 lower-case hexadecimal digits with the version 4 and RFC 4122 variant bits.
bool is_uuid_v4(std::string_view text);

}  // namespace varnex::text
