// SSH settings records as the SSH tests write them: forwarding on or off, and each allowed host `h` at
// `h.example.org`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "desktop/src/ssh/ssh_settings_records.h"

namespace varnex::desktop::ssh::testing {

inline SshSettings ssh_settings_for(bool enabled, std::vector<std::string> hosts,
                                    std::vector<std::string> slurm = {}) {
  SshSettings s;
  s.enabled = enabled;
  for (auto& h : hosts) {
    SshHostSpec host;
    host.name = h;
    host.hostname = h + ".example.org";
    s.allowed_hosts.push_back(std::move(host));
  }
  s.slurm_ssh_hosts = std::move(slurm);
  return s;
}

}  // namespace varnex::desktop::ssh::testing
