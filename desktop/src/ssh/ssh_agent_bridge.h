// The SSH agent bridge: TCP listeners on the desktop (127.0.0.1:52222, else an ephemeral port, plus the host
// addresses the compose wiring asks for) whose connections speak the SSH agent protocol for the runtime's
// containers. Each connection goes to the user's own agent behind the OS agent pipe `\\.\pipe\openssh-ssh-agent`
// when that agent holds identities, else to the built-in agent. Only identity listing and signing reach the
// user's agent: a container cannot add, remove or lock keys there. Also the OS agent pipe client, its cached
// probe, and the agent status the SSH settings screen shows.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/stream_io.h"
#include "common/result.h"
#include "common/ssh/agent_protocol.h"
#include "desktop/src/ssh/ssh_keystore.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::ssh {

constexpr const char* kOsAgentPipe = R"(\\.\pipe\openssh-ssh-agent)";
constexpr std::uint16_t kAgentBridgePort = 52222;

std::string os_agent_pipe_name();

// One application's side of SSH agent forwarding: its key store, its bridge's listeners, the connection limits
// and the connections being served, and the cached probe of the user's agent. The bridge's tasks share it, so it
// lives as long as the last of them. The application keeps one (ssh_agent(app)); tests make their own.
class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;
  SshKeyStore& keys() { return *keys_; }
  struct Bridge;
  const std::shared_ptr<Bridge>& bridge() { return bridge_; }

 private:
  std::shared_ptr<SshKeyStore> keys_;
  std::shared_ptr<Bridge> bridge_;
};

// The application's SSH agent side, made on its first use.
std::shared_ptr<SshAgent> ssh_agent(const utils::AppHandle& app);

// Opens the OS agent pipe: up to 20 attempts, 50 ms apart while the pipe is busy. Errors: "{pipe}: pipe busy",
// "{pipe}: {system error} (is the 'OpenSSH Authentication Agent' service running?)".
Result<net::UniqueFd> open_os_agent_pipe();

// Asks the OS agent for its identities and returns their number. Each wait ends at `deadline` (if given) with
// the error "timed out". Errors: those of open_os_agent_pipe, "write: {}", "read length: {}", "read body: {}",
// "unexpected agent reply length {}", "unexpected agent reply type {}", "truncated identities answer".
Result<std::uint32_t> count_os_agent_identities(
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

struct OsAgentProbe {
  std::optional<std::string> error;
  std::uint32_t identities = 0;
  bool reachable = false;
};

// A fresh probe, bounded to 3 seconds ("agent did not answer within 3s").
OsAgentProbe probe_os_agent();
// The probe of the last 10 seconds, else a fresh one (one probe at a time).
OsAgentProbe cached_os_agent_probe(SshAgent& agent);

enum class AgentSource { Os, Builtin };

struct SshBridgeStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::vector<std::string> bound_addresses;
};
void to_json(nlohmann::ordered_json& j, const SshBridgeStatus& s);

struct SshAgentStatus {
  bool reachable = false;
  std::uint32_t identities = 0;
  AgentSource source = AgentSource::Builtin;
  std::string socket;
  bool os_agent_reachable = false;
  std::uint32_t os_agent_identities = 0;
  std::vector<SshKeyInfo> keys;
  std::optional<std::string> error;  // "no_keys_found", "keys_locked", "no_usable_keys"
};
void to_json(nlohmann::ordered_json& j, const SshAgentStatus& s);

// Starts the bridge when it is not running, then listens on every extra address (IP address text) not yet
// bound; returns the bridge port. Errors: "bind {}:0 failed: {}" or the system error reading the port back.
Result<std::uint16_t> start_agent_bridge(SshAgent& agent, const std::vector<std::string>& extra_addresses);
// Fires the stop signal of a running bridge (every accept loop and connection watching it ends).
void stop_agent_bridge(SshAgent& agent);
SshBridgeStatus agent_bridge_status(SshAgent& agent);
// A fresh probe of the OS agent, a key scan, and which source a new connection would use.
SshAgentStatus agent_status(SshAgent& agent);

// Per-connection limits: the message size and stall limits, how many connections may be served at once (more
// are closed at once, so a flood of connections cannot use up threads), and how long a new connection may stay
// silent before its first request (an idle one is dropped then, so idle connections cannot hold every place).
// Once a connection has sent its first request it may idle between requests, as an SSH client's does.
struct AgentConnectionLimits {
  varnex::ssh::agent::FrameLimits frames;
  std::size_t max_connections = 64;
  std::chrono::milliseconds first_request = std::chrono::seconds(5);
};
void set_agent_connection_limits(SshAgent& agent, const AgentConnectionLimits& limits);
AgentConnectionLimits agent_connection_limits(SshAgent& agent);
// Connections being served right now.
std::size_t active_agent_connections(SshAgent& agent);

}  // namespace varnex::desktop::ssh
