#include "common/text/version.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

namespace varnex::text {
namespace {

// One piece of a version text as a number: digits with at most one leading "+", fitting 32 bits.
std::optional<std::uint32_t> version_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::vector<std::uint32_t> version_numbers(std::string_view text) {
  text = text.substr(0, text.find('-'));
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (auto n = version_number(text.substr(start, dot == std::string_view::npos ? dot : dot - start)))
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

bool version_has_number(std::string_view text) { return !version_numbers(text).empty(); }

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
    if (token.starts_with("version:")) versions.push_back(token.substr(8));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return versions;
}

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
