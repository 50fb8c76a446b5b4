// The installer's comparison form of Windows path text, as registry values and Uninstall entries hold it:
// quotes and surrounding white space off, "/" as "\", no trailing "\", lower-cased. Nothing else is resolved
// (no dot segments, links or short names), and nothing looks at the file system.
#pragma once

#include <string>
#include <string_view>

namespace varnex::installer {

// White space trimmed, every leading and trailing double quote removed, white space trimmed again.
std::string strip_quotes(std::string_view text);

// strip_quotes, then "/" to "\", trailing "\" removed, Unicode lower-casing.
std::string normalize_path(std::string_view text);

}  // namespace varnex::installer
