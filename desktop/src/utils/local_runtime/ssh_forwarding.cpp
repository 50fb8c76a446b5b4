#include "desktop/src/utils/local_runtime/ssh_forwarding.h"

#include "common/log/log.h"

namespace varnex::desktop::utils::local_runtime {

void prepare_ssh_forwarding(const platform::Platform&, EnvMap& env) {
  // Empty values first, so a compose file that names the keys never sees values left from an earlier run.
  env["SSH_AGENT_ENDPOINT"] = "";
  env["SSH_ALLOWED_HOSTS_PATH"] = "";
  env["VARNEX_SSH_DIR"] = "";
  VLOG_INFO("varnex_desktop_lib::utils::ssh::runtime", "[SshRuntime] SSH forwarding disabled (enabled=false)");
}

}  // namespace varnex::desktop::utils::local_runtime
