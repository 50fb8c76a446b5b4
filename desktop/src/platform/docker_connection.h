// The connection to dockerd inside `varnex-vm`: which address answers on the chosen port (loopback first, then
// the distribution's own address), a client for it, and the bounded wait until dockerd answers at all.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/docker/docker_client.h"
#include "common/result.h"
#include "desktop/src/platform/runtime_state.h"
#include "common/wsl/wsl_commands.h"

namespace varnex::desktop::platform {

inline constexpr const char* kDockerLogTarget = "varnex_desktop_lib::platform::docker";

// Tried in this order; the IPv6 one is already bracketed for the URL.
inline constexpr std::array<std::string_view, 2> LOOPBACK_CANDIDATES = {"127.0.0.1", "[::1]"};

inline constexpr std::chrono::seconds kProbePingLimit{2};
inline constexpr std::chrono::seconds kWslIpLimit{5};

// "tcp://[host]:port" for a bare IPv6 address, "tcp://host:port" otherwise.
std::string format_docker_host_url(std::string_view host, std::uint16_t port);

// An address that answered the probe, with the client that answered.
struct DockerEndpoint {
  docker::DockerClient client;
  std::string url;
  std::string route;  // "loopback" or "wsl-ip"
};

// Nothing answered: where an unverified client should point, and what was tried (for the log).
struct DockerFallback {
  std::string host;
  std::string tried;
};

using EndpointResolution = std::variant<DockerEndpoint, DockerFallback>;

// A client for dockerd on the port of `state`. Never waits for dockerd: when nothing answers it still returns a
// client (for the fallback address) and the caller's first request shows that dockerd is not there. Fails
// only when the client library refuses the URL.
Result<docker::DockerClient> docker_client(const platform::RuntimeState& state);

// Probes the loopback candidates together, then (only when neither answered) the distribution's address.
// Never fails. A stop request abandons the probes and kills a running `wsl.exe`. With `runtime`, the address
// look-up (a command inside the distribution, which starts a stopped one) runs only as a use of the distribution
// (RuntimeState::use_distro): once the close has begun, loopback is the only candidate.
EndpointResolution resolve_docker_endpoint(std::uint16_t port, std::stop_token stop = {},
                                           const platform::RuntimeState* runtime = nullptr);

struct ProbeHit {
  std::string host;
  docker::DockerClient client;
};

// Probes every candidate at once and hands each result to `on_result` as it completes (nothing for a
// candidate that did not answer). When `on_result` answers false the probes still running are abandoned.
void probe_docker_candidates(const std::vector<std::string>& candidates, std::uint16_t port,
                             const std::function<bool(std::optional<ProbeHit>)>& on_result, std::stop_token stop = {});

// A client for host:port when it answers a ping within 2 s, else nothing.
std::optional<docker::DockerClient> probe_docker_host(std::string_view host, std::uint16_t port,
                                                      std::stop_token stop = {});

// The distribution's first address from `hostname -I` (5 s at most; the child is killed past that).
Result<std::string> get_wsl_ip(std::stop_token stop = {});
// The first white-space separated token when it is an IPv4 or IPv6 address, exactly as printed.
Result<std::string> parse_hostname_ip(std::string_view output);
// True when this host can bind and listen on the address itself (mirrored networking).
bool is_host_owned_address(std::string_view address);

// Back-off of the readiness wait; tests shorten it.
struct ReadyWaitOptions {
  std::chrono::milliseconds initial_delay{250};
  std::chrono::milliseconds max_delay{2000};
  std::chrono::milliseconds min_budget{1000};
};

// Waits until some candidate address answers a ping on the port of `state` (read again at each attempt: a
// restarted dockerd listens on a new one), at most about `limit_secs` (+ up to ~3 s, since the deadline is
// tested after each attempt). The only failure is the expired limit, as a message-only error.
wsl::PlatformStatus wait_until_ready_windows(const platform::RuntimeState& state, std::uint64_t limit_secs,
                                                  const ReadyWaitOptions& options = {});

}  // namespace varnex::desktop::platform
