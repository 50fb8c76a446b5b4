// The one reading of version texts in both programs (update manifests, the running version, the per-user copy's
// marker, recorded installations), their comparison, and the "version:X.Y.Z" token by which a signed package
// names the release it belongs to.
#pragma once

#include "common/result.h"

#include <compare>
#include <optional>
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

// The rule, which is the update manifests' form X.Y.Z:
//  - only the text before the first "-" is read; what follows is a label (pre-release, hotfix) that no
//    comparison sees;
//  - that text is split at "." into pieces, read in order; a number is one or more ASCII digits (leading zeros
//    allowed) whose value fits 32 bits unsigned;
//  - the first piece that is not a number ends the version: it and every piece after it are ignored;
//  - the first three numbers are major, minor and patch; a missing one is 0; numbers after the third are ignored.
// So "3.0.18-beta" is 3.0.18, "3.1" is 3.1.0, "3.x.5" is 3.0.0, and "v3.0.18" and "99999999999999999999.4.0" are
// 0.0.0. Never fails.
VersionTriple parse_version(std::string_view text);
// The text is exactly a version of that form, nothing left to the rule's leniency: three numbers joined by ".",
// optionally followed by "-" and a label of ASCII letters, digits, ".", "-" and "+" (not empty). What a
// version must look like to be taken at its word (an offered release, a recorded installation). Nothing for
// any other text.
std::optional<VersionTriple> read_exact_version(std::string_view text);
// The label after the first "-" of an exact version ("" when it has none); nothing when the text is not one.
std::optional<std::string_view> exact_version_label(std::string_view text);
// a is strictly lower than b, by major, minor, patch.
bool version_less(std::string_view a, std::string_view b);

// The X of each "version:X" item of a signature's trusted comment, in order; items are separated by spaces and
// tabs, and an item counts only when it starts with "version:".
std::vector<std::string_view> signed_versions(std::string_view trusted_comment);
// A signature's trusted comment must hold exactly one "version:X" token (blank-separated) and X must equal
// `version` byte for byte; each other case is refused with a text that says which.
Status require_signed_version(std::string_view trusted_comment, std::string_view version);

}  // namespace varnex::text
