#include "desktop/src/ssh/ssh_runtime.h"

#include <arpa/inet.h>

#include <fmt/ranges.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/ssh/ssh_agent_bridge.h"
#include "desktop/src/ssh/ssh_keystore.h"
#include "desktop/src/ssh/ssh_sync_host.h"
#include "desktop/src/ssh/ssh_settings_records.h"

namespace varnex::desktop::ssh {
namespace {

using utils::AppHandle;

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void switch_off(SshAgent& agent, const platform::Platform& platform, const SshSettings& settings,
                const std::string& ssh_dir) {
  VLOG_INFO(kSshRuntimeLogTarget, "[SshRuntime] SSH forwarding disabled (enabled={} hosts={})", settings.enabled,
            settings.allowed_hosts.size());
  stop_agent_bridge(agent);
  clear_key_store(agent.keys());
  if (auto removed = platform.remove_vm_path(ssh_dir); !removed)
    VLOG_DEBUG(kSshRuntimeLogTarget, "[SshRuntime] remove_ssh_dir({}): {}", ssh_dir, removed.error().display());
}

struct Wiring {
  std::string endpoint;
};

// Steps that can end the wiring: the bridge, the candidate probe and the allowed-hosts file. The error text is
// what the warning shows.
Result<Wiring> wire(SshAgent& agent, const platform::Platform& platform, const SshSettings& settings,
                    const std::string& ssh_dir) {
  auto port = start_agent_bridge(agent, {});
  if (!port) return err(port.error());
  const auto candidates = platform.host_address_from_vm();
  std::vector<std::string> rendered;
  for (const auto& c : candidates) rendered.push_back(host_candidate_text(c));
  VLOG_INFO(kSshRuntimeLogTarget, "[SshRuntime] bridge port={}; VM-side host candidates=[{}]", *port,
            fmt::join(rendered, ", "));
  if (auto extra = extra_bridge_addresses(candidates); !extra.empty()) {
    if (auto again = start_agent_bridge(agent, extra); !again) return err(again.error());
  }

  std::optional<std::string> chosen;
  std::vector<std::string> tried;
  for (const auto& c : candidates) {
    const std::string endpoint = fmt::format("{}:{}", c.vm_side_host, *port);
    tried.push_back(c.vm_side_host);
    auto reachable = platform.probe_tcp_from_vm(c.vm_side_host, *port);
    if (!reachable) {
      VLOG_WARN(kSshRuntimeLogTarget, "[SshRuntime] probe {} ({}) failed: {}", endpoint, c.label,
                reachable.error().display());
    } else if (*reachable) {
      VLOG_INFO(kSshRuntimeLogTarget, "[SshRuntime] VM can reach bridge at {} ({})", endpoint, c.label);
      chosen = endpoint;
      break;
    } else {
      VLOG_INFO(kSshRuntimeLogTarget, "[SshRuntime] VM cannot reach {} ({}); trying next", endpoint, c.label);
    }
  }
  if (!chosen)
    return err(fmt::format(
        "no host address reachable from the VM on port {} (tried {}); check the firewall / WSL networking mode", *port,
        quoted_list(tried)));

  // Host names reach the distribution only as the content of the staged file, never as part of a command line.
  if (auto written = platform.write_allowed_hosts(ssh_dir, allowed_hosts_file_text(settings)); !written)
    return err(fmt::format("write {}/{}: {}", ssh_dir, kAllowedHostsFileName, written.error().display()));
  return Wiring{*chosen};
}

}  // namespace

std::string host_candidate_text(const platform::HostCandidate& c) {
  return fmt::format("HostCandidate {{ vm_side_host: {}, host_bind_ip: {}, label: {} }}", quoted(c.vm_side_host),
                     c.host_bind_ip ? "Some(" + *c.host_bind_ip + ")" : std::string("None"), quoted(c.label));
}

std::vector<std::string> extra_bridge_addresses(const std::vector<platform::HostCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (c.host_bind_ip && !is_loopback_address(*c.host_bind_ip)) out.push_back(*c.host_bind_ip);
  return out;
}

void prepare_ssh_forwarding(const platform::Platform& platform, utils::EnvMap& compose_env) {
  // First and unconditionally: every way out that does not reach the end leaves forwarding off.
  compose_env[kSshAgentEndpointVar] = "";
  compose_env[kSshAllowedHostsPathVar] = "";
  compose_env[kVarnexSshDirVar] = "";

  auto app = services::image_service_app_handle();
  if (!app) {
    VLOG_WARN(kSshRuntimeLogTarget,
              "[SshRuntime] no AppHandle yet; SSH forwarding disabled for this compose-up");
    return;
  }
  const SshSettings settings = load_ssh_settings(*app);
  const auto agent = ssh_agent(*app);
  const std::string ssh_dir = platform.vm_ssh_dir();
  sync_ssh_hosts_from_env(settings);

  if (!settings.enabled || settings.allowed_hosts.empty()) {
    switch_off(*agent, platform, settings, ssh_dir);
    return;
  }
  auto wired = wire(*agent, platform, settings, ssh_dir);
  if (!wired) {
    VLOG_WARN(kSshRuntimeLogTarget, "[SshRuntime] SSH forwarding requested but could not be wired: {}",
              wired.error());
    return;
  }
  compose_env[kSshAgentEndpointVar] = wired->endpoint;
  compose_env[kSshAllowedHostsPathVar] = fmt::format("{}/{}", ssh_dir, kAllowedHostsFileName);
  compose_env[kVarnexSshDirVar] = ssh_dir;

  // Taking stock decides nothing: the log line says why agent requests may fail.
  const SshAgentStatus status = agent_status(*agent);
  notify_locked_keys(*app, status.keys);
  VLOG_INFO(kSshRuntimeLogTarget,
            "[SshRuntime] SSH forwarding enabled: endpoint={} hosts={} slurm_heads={} dir={} agent={} identities={} "
            "os_agent(reachable={} keys={}) key_files={} status={}",
            wired->endpoint, settings.allowed_hosts.size(), quoted_list(settings.slurm_ssh_hosts), ssh_dir,
            status.source == AgentSource::Os ? "Os" : "Builtin", status.identities, status.os_agent_reachable,
            status.os_agent_identities, status.keys.size(), status.error.value_or("ok"));
}

}  // namespace varnex::desktop::ssh
