// Version texts of the update rules: three numbers read leniently (pre-release suffixes ignored), compared in
// order, and the "version:X.Y.Z" token by which a signed package names the release it belongs to.
#pragma once

#include "common/result.h"

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varnex::text {

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Cut at the first "-", split at ".", keep the pieces that are decimal numbers fitting 32 bits (one leading "+"
// allowed), closing up over the others; missing numbers are 0. Never fails.
VersionTriple parse_version(std::string_view text);
// Whether `text` holds at least one piece that parse_version takes as a number.
bool version_has_number(std::string_view text);
// a is strictly lower than b, by major, minor, patch.
bool version_less(std::string_view a, std::string_view b);

// The X of each "version:X" item of a signature's trusted comment, in order; items are separated by spaces and
// tabs, and an item counts only when it starts with "version:".
std::vector<std::string_view> signed_versions(std::string_view trusted_comment);
// A signature's trusted comment must hold exactly one "version:X" token (blank-separated) and X must equal
// `version` byte for byte; each other case is refused with a text that says which.
Status require_signed_version(std::string_view trusted_comment, std::string_view version);

}  // namespace varnex::text
