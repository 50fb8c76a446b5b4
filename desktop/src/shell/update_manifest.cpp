/*
 * Picks the manifest address from the environment or the compiled-in default and keeps it for the
 * life of the process.
 */
#include "desktop/src/shell/update_manifest.h"

#include "common/text/strings.h"

#include <cstdlib>
#include <string_view>

namespace varnex::desktop::shell {

std::string resolve_update_manifest_url(const char* env_value) {
  if (env_value) {
    if (auto v = text::trim_ascii_space(env_value); !v.empty()) return std::string(v);
  }
  return VARNEX_UPDATE_MANIFEST_URL;
}

const std::string& update_manifest_url() {
  // Later changes to the variable have no effect.
  static const std::string url = resolve_update_manifest_url(std::getenv("UPDATE_MANIFEST_URL"));
  return url;
}

}  // namespace varnex::desktop::shell
