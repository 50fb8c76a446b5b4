/*
 * Serves SSH agent connections over TCP, answering each either by relaying to the agent behind the
 * OS pipe or from the built-in key store. start_agent_bridge binds listeners and gives each an
 * accept loop; every connection within the limit gets its own task, which waits for the first
 * bytes, consults the cached probe and picks its source once. The tasks share one Bridge through
 * shared_ptr, and separate mutexes guard its running state, its limits and its probe cache. One
 * stop signal per start links the listeners and connections, so stopping comes down to firing it.
 * agent_status applies the same choice of source to a fresh probe.
 */
#include "desktop/src/ssh/ssh_agent_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/winapi/named_pipe.h"
#include "desktop/src/ssh/ssh_builtin_agent.h"

namespace varnex::desktop::ssh {
namespace {

using utils::AppHandle;

constexpr const char* kSshAgentBridgeLogTarget = "varnex_desktop_lib::services::ssh_agent_bridge";
// A pipe that stays busy costs about 20 x 50 ms = 1 second before the open gives up.
constexpr int kPipeOpenAttempts = 20;
constexpr auto kPipeBusyPause = std::chrono::milliseconds(50);
// One budget for the whole probe: opening, writing and both reads draw on it together. Kept in
// whole seconds because the number is printed in the time-out message.
constexpr auto kProbeLimit = std::chrono::seconds(3);
// A new connection may choose its source on an answer up to this old, so a key just added to the
// user's agent can go unnoticed for that long.
constexpr auto kProbeCacheLifetime = std::chrono::seconds(10);
// A failing accept leaves the listener readable, so without a pause the loop would spin and flood
// the log.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(200);
// Bounds the reply in both places that read one from the pipe: the identity count and the relay.
constexpr std::uint32_t kMaxOsAgentReply = 1024 * 1024;
// The user's agent answers within this long once it began an answer; its first byte may take as long as it
// needs (a signing prompt on the desktop).
constexpr auto kOsAgentStall = std::chrono::seconds(10);
constexpr auto kRelaySendLimit = std::chrono::seconds(10);

namespace agent = varnex::ssh::agent;
using Clock = std::chrono::steady_clock;

// Turns a shared deadline into the time-out of one wait. No deadline gives -1, which means no
// limit; 2.3 ms left gives 3 ms.
std::chrono::milliseconds left_until(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return std::chrono::milliseconds(-1);
  // Rounded up: a wait cut to the millisecond below would end just before the deadline, and its time-out would
  // read as some other failure.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  // A deadline already past must give 0: a small negative value would be taken for the -1 that
  // means no limit.
  return std::max(left, std::chrono::milliseconds(0));
}

// Retries only while the pipe is busy. The deadline is checked before each attempt, and the pause
// between attempts is not shortened to fit it.
Result<net::UniqueFd> open_pipe_until(const std::optional<Clock::time_point>& deadline) {
  for (int attempt = 0; attempt < kPipeOpenAttempts; ++attempt) {
    if (deadline && Clock::now() >= *deadline) return err("timed out");
    auto fd = winapi::open_pipe_client(kOsAgentPipe);
    if (fd) return std::move(fd).value();
    // Busy is the one state worth waiting out; any other error, such as a pipe that does not
    // exist, is returned at once with the hint about the service.
    if (fd.error().code != winapi::kErrorPipeBusy)
      return err(fmt::format("{}: {} (is the 'OpenSSH Authentication Agent' service running?)", kOsAgentPipe,
                             fd.error().message));
    std::this_thread::sleep_for(kPipeBusyPause);
  }
  return err(fmt::format("{}: pipe busy", kOsAgentPipe));
}

// ---- the bridge's state ----

struct BoundAddress {
  int family = AF_INET;
  // Network byte order. IPv4 fills the first 4 bytes and the rest stay zero, so comparing the
  // whole array works for both families.
  std::array<std::uint8_t, 16> bytes{};
  std::string text;
  bool operator<(const BoundAddress& o) const {
    if (family != o.family) return family == AF_INET;  // IPv4 before IPv6
    return bytes < o.bytes;
  }
  bool operator==(const BoundAddress& o) const { return family == o.family && bytes == o.bytes; }
};

// Accepts numeric addresses only; a host name gives nullopt, with no lookup. The text is written
// anew from the bytes, so two spellings of one address read alike: "0:0:0:0:0:0:0:1" becomes
// "::1".
std::optional<BoundAddress> parse_address(const std::string& text) {
  BoundAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
  a.text = buf;
  return a;
}

// Exists only while the bridge runs. The listening sockets are not kept here: each accept loop
// owns its own and closes it on return. All listeners share the one port.
struct RunningBridge {
  std::shared_ptr<net::StopSignal> stop;
  std::vector<BoundAddress> bound;  // kept in address order
  std::uint16_t port = 0;
};

struct ProbeCache {
  std::mutex mutex;
  // Set by the first cached_probe call. Until then agent_status leaves the cache empty.
  bool created = false;
  // The time is taken when the probe ended, so a slow probe does not use up its own lifetime.
  std::optional<std::pair<Clock::time_point, OsAgentProbe>> entry;
};

}  // namespace

// The state that the tasks hold on to. It carries its own reference to the key store, so a
// connection can still be served after the SshAgent itself is gone.
struct SshAgent::Bridge {
  explicit Bridge(std::shared_ptr<SshKeyStore> k) : keys(std::move(k)) {}
  const std::shared_ptr<SshKeyStore> keys;

  // Guards `running`, and is held for the whole of a start, so two starts cannot both bind the
  // port.
  std::mutex mutex;
  std::optional<RunningBridge> running;

  // Apart from `mutex`, so that accepting a connection does not wait for a start that is still
  // binding addresses.
  std::mutex limits_mutex;
  AgentConnectionLimits limits;
  // Counts connections over all listeners, and goes on counting those left from before a stop. The
  // accept loop adds, the connection's task subtracts.
  std::atomic<std::size_t> active_connections{0};

  ProbeCache probe;
};

namespace {

using Bridge = SshAgent::Bridge;

// Hands out a copy, so a connection keeps the limits it began with when they are changed later.
AgentConnectionLimits limits_of(Bridge& b) {
  std::lock_guard lock(b.limits_mutex);
  return b.limits;
}

OsAgentProbe cached_probe(Bridge& b);

// Returns a listening socket for one address; port 0 lets the system choose. On failure the
// descriptor closes itself as it goes out of scope.
Result<net::UniqueFd> bind_listener(const BoundAddress& a, std::uint16_t port) {
  net::UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err(net::errno_text(errno));
  // Address reuse lets a restarted bridge bind its port while old connections still linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, a.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    // The IPv6-only option set below keeps this socket off IPv4 traffic, so an IPv6 wildcard
    // listener can share the port with the IPv4 ones.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof(sockaddr_in6);
  }
  // listen runs only if bind succeeded, so errno belongs to whichever call failed. It is turned
  // into text before the descriptor closes.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 128) != 0)
    return err(net::errno_text(errno));
  return fd;
}

// Names a peer for the log. The brackets keep an IPv6 address apart from its port, as in
// [::1]:50000.
std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// Requests that reach the user's own agent: what a signing client needs, nothing that changes the agent.
bool relayed_to_os_agent(std::uint8_t type) {
  // A list of what is allowed: any other type, known or not, is refused.
  return type == agent::kRequestIdentities || type == agent::kSignRequest;
}

// Passes one request at a time and waits for its reply, so answers cannot be matched to the wrong
// request. Both descriptors are borrowed; the caller closes them after the return, which is how
// the client learns that the relay ended.
void relay_to_os_agent(int conn, int pipe, const std::string& peer, const net::StopSignal* stop,
                       const agent::FrameLimits& limits) {
  std::uint64_t in = 0, out = 0;
  const agent::FrameLimits reply_limits{kMaxOsAgentReply, kOsAgentStall};
  for (;;) {
    auto msg = agent::read_message(conn, limits, stop);
    if (!msg) {
      // "stopped" is the bridge's own shutdown and not a failure, so it ends the relay without a
      // log line, here and below.
      if (msg.error() != "stopped")
        VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: relay ended: {}", peer, msg.error());
      return;
    }
    // No message and no error: the client closed between two messages, the normal end.
    if (!msg->has_value()) break;
    // The message comes without its 4 length bytes, hence the + 4 in the byte counts. Its first
    // byte is the type.
    const auto& request = **msg;
    std::vector<std::uint8_t> reply;
    if (relayed_to_os_agent(request[0])) {
      if (auto s = agent::write_message(pipe, request, stop, kRelaySendLimit); !s) {
        if (s.error() != "stopped")
          VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: relay ended: {}", peer, s.error());
        return;
      }
      in += request.size() + 4;
      auto answer = agent::read_message(pipe, reply_limits, stop);
      // Unlike on the client's side, a close here is a failure, because a request is waiting for
      // its answer.
      if (!answer || !answer->has_value()) {
        if (!answer && answer.error() == "stopped") return;
        VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: relay ended: {}", peer,
                   answer ? std::string("the agent closed the pipe") : answer.error());
        return;
      }
      reply = std::move(**answer);
      out += reply.size() + 4;
    } else {
      // Refused requests still get a reply, so the client is not left waiting and the connection
      // stays usable for the next request.
      VLOG_DEBUG(kSshAgentBridgeLogTarget,
                 "[SshAgentBridge] {}: request {} answered with a failure (not passed to the user's agent)", peer,
                 request[0]);
      reply = agent::simple_message(agent::kFailure);
    }
    if (auto s = agent::write_message(conn, reply, stop, kRelaySendLimit); !s) {
      if (s.error() != "stopped")
        VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: relay ended: {}", peer, s.error());
      return;
    }
  }
  // Counts relayed traffic only; requests refused here are in neither number.
  VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: closed (in={}B out={}B)", peer, in, out);
}

// Serves one connection to its end and owns its socket, which closes on return. Waiting for the
// first bytes comes before the probe, so a silent client never causes one.
void relay_agent_connection(Bridge& bridge, net::UniqueFd conn, std::string peer,
                            std::shared_ptr<net::StopSignal> stop) {
  // Agent messages are small and each waits for a reply; without TCP_NODELAY the system could hold
  // them back to gather more data.
  int one = 1;
  ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto limits = limits_of(bridge);
  // A connection holds one of the bounded places from its accept on: one that sends nothing gives it back soon.
  switch (net::wait_readable(conn.get(), stop.get(), limits.first_request)) {
    // The wait consumes nothing: the first request is still there for the relay or the built-in
    // agent to read.
    case net::WaitOutcome::Ready:
      break;
    case net::WaitOutcome::TimedOut:
      VLOG_WARN(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: dropped: no request within {} ms", peer,
                limits.first_request.count());
      return;
    default:
      return;
  }
  auto probe = cached_probe(bridge);
  // An agent that answers but holds no keys counts as unusable; otherwise an empty one would hide
  // the keys of the built-in agent.
  if (!(probe.reachable && probe.identities > 0)) {
    VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: serving from built-in agent", peer);
    serve_builtin_agent(*bridge.keys, conn.get(), stop.get(), limits.frames);
    return;
  }
  // The probe may be seconds old, so the agent can have gone since and this open can still fail.
  auto pipe = open_os_agent_pipe();
  if (!pipe) {
    VLOG_WARN(kSshAgentBridgeLogTarget,
              "[SshAgentBridge] {}: OS ssh-agent unreachable ({}); falling back to built-in agent", peer, pipe.error());
    // This fall-back connection lives until its client closes it, even past a stop of the bridge.
    serve_builtin_agent(*bridge.keys, conn.get(), nullptr, limits.frames);
    return;
  }
  VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: relaying to {}", peer, kOsAgentPipe);
  relay_to_os_agent(conn.get(), pipe->get(), peer, stop.get(), limits.frames);
}

// Runs once per listener and owns it: returning closes the socket and ends listening on that
// address.
void accept_loop(const std::shared_ptr<Bridge>& bridge, net::UniqueFd listener, std::shared_ptr<net::StopSignal> stop) {
  for (;;) {
    // No time limit: an idle loop sleeps until a client connects or the bridge stops.
    auto w = net::wait_readable(listener.get(), stop.get(), std::chrono::milliseconds(-1));
    if (w == net::WaitOutcome::Stopped) {
      VLOG_DEBUG(kSshAgentBridgeLogTarget, "[SshAgentBridge] accept loop exited");
      return;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = w == net::WaitOutcome::Ready
                 ? ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK)
                 : -1;
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      VLOG_WARN(kSshAgentBridgeLogTarget, "[SshAgentBridge] accept failed: {}", net::errno_text(errno));
      std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }
    net::UniqueFd conn(fd);
    std::string who = peer_text(peer);
    // Read anew for each connection, so a changed limit applies from the next accept on.
    const std::size_t cap = limits_of(*bridge).max_connections;
    // Takes the place first and checks afterwards, so two accept loops cannot both get the last
    // one. fetch_add returns the count before adding: with a cap of 2 the third connection sees 2,
    // gives its place back, and is closed by leaving this round.
    if (bridge->active_connections.fetch_add(1) >= cap) {
      bridge->active_connections.fetch_sub(1);
      VLOG_WARN(kSshAgentBridgeLogTarget, "[SshAgentBridge] {}: refused: {} agent connections are open already", who,
                cap);
      continue;
    }
    // UniqueFd can only be moved; the shared_ptr carries it in a capture that can still be copied.
    tasks::spawn("ssh-agent-conn",
                 [bridge, conn = std::make_shared<net::UniqueFd>(std::move(conn)), who, stop](std::stop_token) {
                   relay_agent_connection(*bridge, std::move(*conn), who, stop);
                   // Runs after the socket has closed, so a client may see the close slightly
                   // before its place is free.
                   bridge->active_connections.fetch_sub(1);
                 });
  }
}

void spawn_accept_loop(const std::shared_ptr<Bridge>& bridge, net::UniqueFd listener,
                       const std::shared_ptr<net::StopSignal>& stop) {
  auto shared = std::make_shared<net::UniqueFd>(std::move(listener));
  tasks::spawn("ssh-agent-accept",
               [bridge, shared, stop](std::stop_token) { accept_loop(bridge, std::move(*shared), stop); });
}

// The lock is held during the probe, for up to about 3 seconds. Connections arriving meanwhile
// wait and then share its result, where each would otherwise start its own. Failed probes are
// cached too.
OsAgentProbe cached_probe(Bridge& b) {
  ProbeCache& c = b.probe;
  std::lock_guard lock(c.mutex);
  c.created = true;
  if (c.entry && Clock::now() - c.entry->first < kProbeCacheLifetime) return c.entry->second;
  auto p = probe_os_agent();
  c.entry.emplace(Clock::now(), p);
  return p;
}

}  // namespace

// The bridge is built from keys_, which works because the class declares keys_ first and members
// are initialized in that order.
SshAgent::SshAgent() : keys_(std::make_shared<SshKeyStore>()), bridge_(std::make_shared<Bridge>(keys_)) {}
// Does not end a running bridge: its tasks hold their own references and go on until
// stop_agent_bridge.
SshAgent::~SshAgent() = default;

std::shared_ptr<SshAgent> ssh_agent(const AppHandle& app) { return app.state().get_or_create<SshAgent>(); }

std::string os_agent_pipe_name() { return kOsAgentPipe; }

Result<net::UniqueFd> open_os_agent_pipe() { return open_pipe_until(std::nullopt); }

// Every step gets only what is left of the one deadline, so a slow open shortens the reads.
// Without a deadline the reads and writes wait without limit.
Result<std::uint32_t> count_os_agent_identities(std::optional<Clock::time_point> deadline) {
  auto pipe = open_pipe_until(deadline);
  if (!pipe) return err(pipe.error());
  // A whole frame: length 1, then the type byte alone.
  static constexpr std::uint8_t kRequest[] = {0, 0, 0, 1, agent::kRequestIdentities};
  if (auto s = net::write_all(pipe->get(), kRequest, nullptr, left_until(deadline)); !s)
    return err("write: " + s.error());
  std::uint8_t head[4];
  if (auto s = net::read_exact(pipe->get(), head, nullptr, left_until(deadline)); !s)
    return err("read length: " + s.error());
  // Big-endian length. Each byte is widened to unsigned first, since shifting a large byte by 24
  // as an int could overflow.
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
                      head[3];
  // Checked before any buffer is made for it.
  if (len == 0 || len > kMaxOsAgentReply) return err(fmt::format("unexpected agent reply length {}", len));
  std::vector<std::uint8_t> body(len);
  if (auto s = net::read_exact(pipe->get(), body, nullptr, left_until(deadline)); !s)
    return err("read body: " + s.error());
  // The length check above guarantees at least one byte here.
  if (body[0] != agent::kIdentitiesAnswer) return err(fmt::format("unexpected agent reply type {}", body[0]));
  // The type byte and the 4-byte count make 5.
  if (body.size() < 5) return err("truncated identities answer");
  // Trusts the agent's own count and does not parse the entries behind it: 12, 0, 0, 0, 3 gives 3.
  return (std::uint32_t{body[1]} << 24) | (std::uint32_t{body[2]} << 16) | (std::uint32_t{body[3]} << 8) | body[4];
}

OsAgentProbe probe_os_agent() {
  const auto deadline = Clock::now() + kProbeLimit;
  auto count = count_os_agent_identities(deadline);
  OsAgentProbe p;
  if (count) {
    p.identities = *count;
    p.reachable = true;
  } else if (Clock::now() >= deadline) {
    // Replaces the text of whichever step ran out of time, so every time-out reads the same.
    p.error = fmt::format("agent did not answer within {}s", kProbeLimit.count());
  } else {
    p.error = count.error();
  }
  return p;
}

OsAgentProbe cached_os_agent_probe(SshAgent& agent) { return cached_probe(*agent.bridge()); }

void to_json(nlohmann::ordered_json& j, const SshBridgeStatus& s) {
  j = nlohmann::ordered_json::object();
  j["running"] = s.running;
  // An absent port is written as null and not left out, so readers find the same keys in every
  // state.
  j["port"] = s.port ? nlohmann::ordered_json(*s.port) : nlohmann::ordered_json(nullptr);
  j["boundAddresses"] = s.bound_addresses;
}

void to_json(nlohmann::ordered_json& j, const SshAgentStatus& s) {
  j = nlohmann::ordered_json::object();
  j["reachable"] = s.reachable;
  j["identities"] = s.identities;
  j["source"] = s.source == AgentSource::Os ? "os" : "builtin";
  j["socket"] = s.socket;
  j["osAgentReachable"] = s.os_agent_reachable;
  j["osAgentIdentities"] = s.os_agent_identities;
  auto keys = nlohmann::ordered_json::array();
  for (const auto& k : s.keys) {
    nlohmann::ordered_json kj;
    to_json(kj, k);
    keys.push_back(std::move(kj));
  }
  j["keys"] = std::move(keys);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
}

// Holds the lock throughout. On a running bridge it only adds addresses and keeps the port.
// Failing to bind loopback is an error; failing to bind an extra address is only logged.
Result<std::uint16_t> start_agent_bridge(SshAgent& agent, const std::vector<std::string>& extra_addresses) {
  const std::shared_ptr<Bridge>& bridge = agent.bridge();
  Bridge& st = *bridge;
  std::lock_guard lock(st.mutex);
  if (!st.running) {
    const auto loopback = *parse_address("127.0.0.1");
    auto listener = bind_listener(loopback, kAgentBridgePort);
    std::uint16_t port = kAgentBridgePort;
    if (!listener) {
      VLOG_WARN(kSshAgentBridgeLogTarget, "[SshAgentBridge] port {} unavailable on {} ({}); using an ephemeral port",
                kAgentBridgePort, loopback.text, listener.error());
      listener = bind_listener(loopback, 0);
      if (!listener) return err(fmt::format("bind {}:0 failed: {}", loopback.text, listener.error()));
      // With port 0 the system chose the number, so the socket has to be asked for it.
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return err(net::errno_text(errno));
      port = ntohs(local.sin_port);
    }
    RunningBridge b;
    // Each start needs its own signal, since the previous one has been fired and would end the new
    // loops.
    b.stop = net::StopSignal::create();
    b.port = port;
    spawn_accept_loop(bridge, std::move(listener).value(), b.stop);
    b.bound.push_back(loopback);
    VLOG_INFO(kSshAgentBridgeLogTarget, "[SshAgentBridge] listening on {}:{} (relaying to {})", loopback.text, port,
              kOsAgentPipe);
    // Stored last: the error returns above leave the bridge not running, and a later call can try
    // again.
    st.running = std::move(b);
  }
  RunningBridge& b = *st.running;
  for (const auto& text : extra_addresses) {
    auto addr = parse_address(text);
    // Compares bytes, not text, so repeated addresses and loopback itself are skipped without a
    // warning. Text that does not parse goes on to the same warning as a failed bind.
    if (addr && std::find(b.bound.begin(), b.bound.end(), *addr) != b.bound.end()) continue;
    auto listener = addr ? bind_listener(*addr, b.port) : Result<net::UniqueFd>(err("invalid IP address"));
    if (!listener) {
      VLOG_WARN(kSshAgentBridgeLogTarget,
                "[SshAgentBridge] could not bind {}:{} ({}); VM-side probe will decide reachability",
                addr ? addr->text : text, b.port, listener.error());
      continue;
    }
    spawn_accept_loop(bridge, std::move(listener).value(), b.stop);
    b.bound.insert(std::upper_bound(b.bound.begin(), b.bound.end(), *addr), *addr);
    VLOG_INFO(kSshAgentBridgeLogTarget, "[SshAgentBridge] additionally listening on {}:{}", addr->text, b.port);
  }
  return b.port;
}

// Returns without waiting for the tasks. Each accept loop closes its listener as it ends, so the
// port can stay taken for a moment. Does nothing when the bridge is not running.
void stop_agent_bridge(SshAgent& agent) {
  Bridge& st = *agent.bridge();
  std::lock_guard lock(st.mutex);
  if (!st.running) return;
  // Moved out before the reset, which would otherwise drop the signal and the port still needed
  // below.
  RunningBridge b = std::move(*st.running);
  st.running.reset();
  b.stop->fire();
  VLOG_INFO(kSshAgentBridgeLogTarget, "[SshAgentBridge] stopped (port {})", b.port);
}

SshBridgeStatus agent_bridge_status(SshAgent& agent) {
  Bridge& st = *agent.bridge();
  std::lock_guard lock(st.mutex);
  SshBridgeStatus s;
  if (!st.running) return s;
  s.running = true;
  s.port = st.running->port;
  for (const auto& a : st.running->bound) s.bound_addresses.push_back(a.text);
  return s;
}

// Probes before taking the cache lock, so connections using the cache are not held up. Storing the
// result lets new connections choose by what was just reported.
SshAgentStatus agent_status(SshAgent& agent) {
  auto probe = probe_os_agent();
  {
    ProbeCache& c = agent.bridge()->probe;
    std::lock_guard lock(c.mutex);
    if (c.created) c.entry.emplace(Clock::now(), probe);
  }
  auto keys = discover_key_files(agent.keys());
  std::uint32_t ready = 0, locked = 0;
  for (const auto& k : keys) {
    ready += k.state == SshKeyState::Ready;
    locked += k.state == SshKeyState::Locked;
  }
  SshAgentStatus s;
  // Must stay the same test as in relay_agent_connection, or the status would name a source that
  // connections do not use.
  if (probe.reachable && probe.identities > 0) {
    s.source = AgentSource::Os;
    s.identities = probe.identities;
  } else if (ready > 0) {
    s.identities = ready;
  } else {
    // No key is ready here. No key files gives no_keys_found; at least one locked file gives
    // keys_locked, which unlocking can cure; otherwise none of the files can be used.
    s.error = keys.empty() ? "no_keys_found" : locked > 0 ? "keys_locked" : "no_usable_keys";
  }
  // Means that the chosen source has identities, not that the OS agent answered. An empty OS agent
  // with no ready key files gives false here and true in os_agent_reachable.
  s.reachable = s.identities != 0;
  s.socket = kOsAgentPipe;
  s.os_agent_reachable = probe.reachable;
  s.os_agent_identities = probe.identities;
  s.keys = std::move(keys);
  return s;
}

void set_agent_connection_limits(SshAgent& agent, const AgentConnectionLimits& limits) {
  Bridge& b = *agent.bridge();
  std::lock_guard lock(b.limits_mutex);
  b.limits = limits;
}

AgentConnectionLimits agent_connection_limits(SshAgent& agent) { return limits_of(*agent.bridge()); }

// A momentary value: connections may begin or end before the caller looks at it.
std::size_t active_agent_connections(SshAgent& agent) { return agent.bridge()->active_connections.load(); }

}  // namespace varnex::desktop::ssh
