#include "framework/package_info.h"

#include "common/text/version.h"

namespace varnex::framework {

bool parse_semantic_version(std::string_view text, SemanticVersion& out) {
  const auto label = text::exact_version_label(text);
  if (!label) return false;
  const text::VersionTriple v = text::parse_version(text);
  out = SemanticVersion{v.major, v.minor, v.patch, std::string(*label)};
  return true;
}

}  // namespace varnex::framework
