// Where the update check reads its manifest: UPDATE_MANIFEST_URL when set to something other than blanks,
// else the built-in address. Computed once per process.
#pragma once

#include <string>

namespace varnex::desktop::shell {

const std::string& update_manifest_url();

// The rule behind update_manifest_url, for a given variable value (nullptr when unset).
std::string resolve_update_manifest_url(const char* env_value);

}  // namespace varnex::desktop::shell
