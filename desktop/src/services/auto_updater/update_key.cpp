#include "desktop/src/services/auto_updater/update_key.h"

// Set by the build (VARNEX_UPDATER_PUBKEY) for this file alone.
#ifndef VARNEX_UPDATER_PUBKEY
#define VARNEX_UPDATER_PUBKEY ""
#endif

namespace varnex::desktop::services::auto_updater {

std::string_view updater_public_key() { return VARNEX_UPDATER_PUBKEY; }

}  // namespace varnex::desktop::services::auto_updater
