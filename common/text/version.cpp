/*
 * Reads version texts leniently or exactly, and matches a version against the one named in a
 * signature's comment. Both readings share version_numbers: parse_version takes whatever numbers
 * it yields, while exact_version_label also demands that no piece was rejected and that there are
 * exactly three. The label and the signed versions are returned as views into the caller's text,
 * which must outlive them.
 */
#include "common/text/version.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

namespace varnex::text {
namespace {

// One piece as a number: one or more ASCII digits whose value fits 32 bits.
std::optional<std::uint32_t> version_number(std::string_view piece) {
  // Empty pieces come from texts such as "3..5" or "3.1." and end the version there.
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars reports a value that does not fit: 4294967295 is read, 4294967296 is refused.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The numbers of the text before the first "-", up to the first piece that is not one; `whole` says whether
// every piece was a number.
std::vector<std::uint32_t> version_numbers(std::string_view text, bool* whole = nullptr) {
  text = text.substr(0, text.find('-'));
  std::vector<std::uint32_t> numbers;
  if (whole) *whole = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // For the last piece `dot` is npos, which as a count takes the rest of the text.
    auto n = version_number(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!n) {
      if (whole) *whole = false;
      break;
    }
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  const auto n = version_numbers(text);
  VersionTriple v;
  if (n.size() > 0) v.major = n[0];
  if (n.size() > 1) v.minor = n[1];
  if (n.size() > 2) v.patch = n[2];
  return v;
}

std::optional<std::string_view> exact_version_label(std::string_view text) {
  bool whole = false;
  if (version_numbers(text, &whole).size() != 3 || !whole) return std::nullopt;
  const std::size_t dash = text.find('-');
  // An empty label that is present means an exact version without one; a bare trailing dash, as in
  // "3.0.18-", is refused below.
  if (dash == std::string_view::npos) return std::string_view();
  const std::string_view label = text.substr(dash + 1);
  if (label.empty()) return std::nullopt;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) return std::nullopt;
  }
  return label;
}

std::optional<VersionTriple> read_exact_version(std::string_view text) {
  // Once the text is known to be exact, parse_version leaves out nothing but the label.
  if (!exact_version_label(text)) return std::nullopt;
  return parse_version(text);
}

// Numbers are compared, not characters, so 9.0.0 is below 10.0.0. Texts that differ only in their
// label are not less than each other either way.
bool version_less(std::string_view a, std::string_view b) { return parse_version(a) < parse_version(b); }

std::vector<std::string_view> signed_versions(std::string_view trusted_comment) {
  std::vector<std::string_view> versions;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t");
    const std::string_view token = rest.substr(0, end);
    // 8 is the length of "version:". A token with nothing after it still adds an empty version, so
    // it counts toward the number found.
    if (token.starts_with("version:")) versions.push_back(token.substr(8));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return versions;
}

// The count is settled before front() is read, which needs a non-empty list. The comparison is on
// the text, so "3.1" does not match "3.1.0" although parse_version reads both alike.
Status require_signed_version(std::string_view trusted_comment, std::string_view version) {
  const auto versions = signed_versions(trusted_comment);
  if (versions.empty())
    return err(fmt::format("the signature names no version (its trusted comment has no version:{} token)", version));
  if (versions.size() > 1) return err("the signature's trusted comment names more than one version");
  if (versions.front() != version)
    return err(fmt::format("the signature is for version {} but the manifest offers {}", versions.front(), version));
  return {};
}

}  // namespace varnex::text
