// Publishing the user's allowed SSH hosts to the runtime's gateway: POST {gateway}/install/sync-host with the host
// lists while forwarding is on, DELETE there while it is off. Each publication is a detached job that retries
// with growing pauses and reports only to the log; nothing waits for it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/ssh/ssh_settings_records.h"

namespace varnex::desktop::ssh {

inline constexpr const char* kSshSyncHostLogTarget = "varnex_desktop_lib::services::ssh_sync_host";
inline constexpr std::string_view kSyncHostRoute = "/install/sync-host";

// The body of the POST.
struct SyncHostRequest {
  std::vector<std::string> host_names;            // the allowed hosts' names, in settings order
  std::vector<std::string> slurm_ssh_host_names;  // the Slurm heads
  std::vector<std::string> slurm_api_urls;        // always empty here
  bool operator==(const SyncHostRequest&) const = default;
};

// Compact JSON, members "hostNames", "slurmSshHostNames", "slurmApiUrls" in this order.
std::string sync_host_request_json(const SyncHostRequest& request);

// Sync sends the lists; Clear asks the gateway to forget them.
enum class HostSyncMode { Sync, Clear };

SyncHostRequest sync_host_request(const SshSettings& settings);
// Sync exactly when forwarding is enabled with at least one allowed host (Slurm heads alone do not count).
HostSyncMode host_sync_mode(const SshSettings& settings);

// The gateway URL with every trailing "/" removed, then "/install/sync-host".
std::string sync_host_url(std::string_view gateway_url);

// Whether the connection token may travel to this URL: over https, or over plain http only to this machine.
// Anything else (plain http to another host, another scheme, no URL at all) could hand the token to whoever
// sits on the network path.
bool token_may_travel_to(std::string_view url);

// How hard one job tries: the attempts, the pause after each failed attempt (the last entry repeats) and the
// limit of one request.
struct HostSyncPolicy {
  int attempts = 8;
  std::vector<std::chrono::milliseconds> pauses = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                   std::chrono::seconds(15), std::chrono::seconds(60),
                                                   std::chrono::seconds(300)};
  std::chrono::milliseconds request_limit = std::chrono::seconds(30);
};

// One job, run on the calling thread: every attempt, its log lines and the closing warning "[SshSyncHost] sync
// did not complete: {}". The error texts: "gateway returned {} (non-retryable)", "gave up after {} attempts", and,
// before anything is sent, "refusing to send the connection token to {url}: the gateway URL is neither https nor
// loopback".
Status sync_ssh_hosts(const std::string& gateway_url, const std::string& token, const SyncHostRequest& request,
                      HostSyncMode mode, const HostSyncPolicy& policy = {});

// Reads GATEWAY_URL and CONNECTION_TOKEN (trimmed) from the runtime environment file and starts sync_ssh_hosts
// for these settings as a detached task; without both it logs that it skips. Returns at once; never fails.
void sync_ssh_hosts_from_env(const SshSettings& settings);

}  // namespace varnex::desktop::ssh
