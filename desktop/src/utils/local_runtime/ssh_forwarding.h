// The SSH wiring of the compose environment. Forwarding the user's SSH agent into the containers is not part
// of this build, so the wiring always leaves it off.
#pragma once

#include "desktop/src/platform/platform.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::utils::local_runtime {

// Sets SSH_AGENT_ENDPOINT, SSH_ALLOWED_HOSTS_PATH and VARNEX_SSH_DIR in the map: empty while forwarding is off.
// Never fails.
void prepare_ssh_forwarding(const platform::Platform& platform, EnvMap& env);

}  // namespace varnex::desktop::utils::local_runtime
