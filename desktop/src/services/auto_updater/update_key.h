// The public half of the key that signs updates and installers, as this build carries it: about 152 characters of
// standard base64 of a minisign public-key file (empty when a build names none, which refuses every signature).
// The updater's settings, `verify_signature` and `open_installer` all take it from here.
#pragma once

#include <string_view>

namespace varnex::desktop::services::auto_updater {

std::string_view updater_public_key();

}  // namespace varnex::desktop::services::auto_updater
