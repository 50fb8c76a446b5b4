// What a program reports about itself (its package information), with the semantic version it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnex::framework {

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string pre;
  std::string build;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" with decimal parts; fails (nothing) on anything else.
bool parse_semantic_version(std::string_view text, SemanticVersion& out);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

}  // namespace varnex::framework
