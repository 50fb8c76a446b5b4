/*
 * Runs the bridge over real loopback sockets, with ssh-add, socat and an ssh-agent process as the
 * programs around it, and checks the probe against small scripted servers. The fixture points
 * VARNEX_PIPE_DIR into its temporary home, so the OS pipe becomes a Unix socket there: a test that
 * puts an agent at that path has an OS agent, and one that leaves it empty has none. Requests go
 * in either through socat, as from a container, or as raw messages on a TCP connection when a test
 * needs control over the bytes or the connection's life.
 */
#include "desktop/src/ssh/ssh_agent_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "common/log/log.h"
#include "common/winapi/named_pipe.h"
#include "desktop/src/ssh/ssh_agent_testing.h"

namespace varnex::desktop::ssh {
namespace {

using namespace testing;
using testing_support::BackgroundTool;
using testing_support::KeySpec;
using testing_support::make_key;
using testing_support::run_tool;
namespace agent = varnex::ssh::agent;

// Gives an invalid descriptor when the connection fails, so callers can test for it. A successful
// connect only shows that the system queued the connection; the bridge may still close it.
net::UniqueFd connect_tcp(std::uint16_t port, const char* address = "127.0.0.1") {
  net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return net::UniqueFd();
  return fd;
}

// Isolates each test from any agent of the machine it runs on. The base class is built first, so
// `home` exists by the time pipe_dir is initialized from it.
class AgentBridgeTest : public SshHomeTest {
 protected:
  void SetUp() override {
    SshHomeTest::SetUp();
    std::filesystem::create_directories(pipes());
  }
  std::filesystem::path pipes() const { return home.path() / "pipes"; }
  // The file name has to match the last part of kOsAgentPipe, since that is where the pipe client
  // looks.
  std::filesystem::path os_agent_socket() const { return pipes() / "openssh-ssh-agent"; }
  // A Unix socket that forwards to the bridge's TCP port, as a container reaches it.
  std::unique_ptr<BackgroundTool> container_socket(std::uint16_t port) {
    // With `fork`, socat opens a new TCP connection for every client of the socket, so each
    // ssh-add run is a separate connection to the bridge.
    auto path = home.path() / "container-agent.sock";
    auto tool = std::make_unique<BackgroundTool>(std::vector<std::string>{
        "socat", "UNIX-LISTEN:" + path.string() + ",fork", "TCP:127.0.0.1:" + std::to_string(port)});
    // socat creates its socket some time after it starts; a tool run before that would fail to
    // connect.
    EXPECT_TRUE(testing_support::wait_for_path(path)) << "socat did not start";
    return tool;
  }
  std::filesystem::path container_path() const { return home.path() / "container-agent.sock"; }
  // Runs ssh-add against the container's socket, so what it asks passes through the bridge.
  // user_agent.add, by contrast, talks to the user's agent directly.
  testing_support::ToolRun container_ssh_add(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ssh-add"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, {{"SSH_AUTH_SOCK", container_path().string()}});
  }

  // In force before SetUp runs, and so before any test opens the pipe.
  testing_support::ScopedEnv pipe_dir{"VARNEX_PIPE_DIR", (home.path() / "pipes").string()};
};

// The user's own agent behind the pipe: a container lists its key and gets signatures that verify, but cannot
// remove, add or lock keys there.
TEST_F(AgentBridgeTest, UserAgentServesListingAndSigningOnly) {
  testing_support::SshAgentProcess user_agent(os_agent_socket());
  KeySpec spec;
  spec.type = "ed25519";
  spec.comment = "user@desktop";
  make_key(home.path() / "user_key", spec);
  // Loaded straight into the user's agent, because the bridge would refuse to add it.
  ASSERT_EQ(user_agent.add({(home.path() / "user_key").string()}).exit_code, 0);
  const auto fingerprint = testing_support::tool_fingerprint(home.path() / "user_key.pub");

  auto status = agent_status(*agent_);  // also refreshes the probe the bridge's connections use
  EXPECT_EQ(status.source, AgentSource::Os);
  EXPECT_EQ(status.os_agent_identities, 1u);
  auto port = start_agent_bridge(*agent_, {});
  ASSERT_TRUE(port) << port.error();
  auto socat = container_socket(*port);

  auto listed = container_ssh_add({"-l"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find(fingerprint), std::string::npos) << listed.output;
  std::string out;
  // Listing alone would not show that signing is relayed; this checks a real signature against the
  // public key.
  EXPECT_TRUE(sign_and_verify_through(container_path(), home.path() / "user_key.pub", home.path(), &out)) << out;

  make_key(home.path() / "intruder", spec);
  // The three changes in turn: remove all keys, remove one, add one. A failing exit code only
  // shows what the client was told, so the agent itself is asked afterwards.
  EXPECT_NE(container_ssh_add({"-D"}).exit_code, 0);
  EXPECT_NE(container_ssh_add({"-d", (home.path() / "user_key.pub").string()}).exit_code, 0);
  EXPECT_NE(container_ssh_add({(home.path() / "intruder").string()}).exit_code, 0);
  auto direct = user_agent.add({"-l"});
  ASSERT_EQ(direct.exit_code, 0) << direct.output;
  EXPECT_NE(direct.output.find(fingerprint), std::string::npos);
  // The refused key must not have arrived either; both keys have the same comment, so only the
  // fingerprint tells them apart.
  EXPECT_EQ(direct.output.find(testing_support::tool_fingerprint(home.path() / "intruder.pub")), std::string::npos);
  // Lock through the bridge: refused, and the user's agent still signs.
  auto conn = connect_tcp(*port);
  // A lock message by hand: the type, then the password as a string with its 4-byte length, here 1
  // and "p".
  auto lock = exchange(conn.get(), {agent::kLock, 0, 0, 0, 1, 'p'});
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, agent::simple_message(agent::kFailure));
  // A locked agent lists no keys and ssh-add -l then fails, so exit code 0 shows that the lock did
  // not get through.
  EXPECT_EQ(user_agent.add({"-l"}).exit_code, 0);

  // Stopping the bridge ends a relayed connection.
  auto ids = exchange(conn.get(), {agent::kRequestIdentities});
  // The same connection still works after the refused request, and is known to be relayed before
  // the bridge is stopped.
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0], agent::kIdentitiesAnswer);
  stop_agent_bridge(*agent_);
  EXPECT_TRUE(closed_by_peer(conn.get(), std::chrono::seconds(5)));
}

// Without an OS agent every connection is served by the built-in agent from the unlocked key files.
TEST_F(AgentBridgeTest, WithoutAnOsAgentTheBuiltinAgentServes) {
  KeySpec spec;
  spec.type = "ed25519";
  // Protected by a passphrase, so that the key starts out locked and the status has to report it.
  spec.passphrase = "secret words";
  spec.cipher = "aes256-gcm@openssh.com";
  make_key(key("id_ed25519"), spec);

  auto status = agent_status(*agent_);
  EXPECT_FALSE(status.os_agent_reachable);
  EXPECT_EQ(status.source, AgentSource::Builtin);
  // One key file, none ready and one locked: the case for keys_locked.
  EXPECT_EQ(status.error, "keys_locked");
  // The unlocked key stays in the key store that the bridge shares, so connections accepted later
  // can sign with it.
  ASSERT_TRUE(unlock_key(key_store(), key("id_ed25519").string(), varnex::ssh::SecretText(std::string("secret words"))));
  status = agent_status(*agent_);
  EXPECT_EQ(status.identities, 1u);
  EXPECT_TRUE(status.reachable);
  EXPECT_EQ(status.error, std::nullopt);

  auto port = start_agent_bridge(*agent_, {});
  ASSERT_TRUE(port) << port.error();
  auto socat = container_socket(*port);
  auto listed = container_ssh_add({"-l"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find(testing_support::tool_fingerprint(key("id_ed25519.pub"))), std::string::npos);
  std::string out;
  EXPECT_TRUE(sign_and_verify_through(container_path(), key("id_ed25519.pub"), home.path(), &out)) << out;

  auto conn = connect_tcp(*port);
  // The exchange makes sure that the built-in agent is already serving this connection when the
  // stop comes.
  ASSERT_TRUE(exchange(conn.get(), {agent::kRequestIdentities}));
  stop_agent_bridge(*agent_);
  // Here the built-in agent was chosen by the probe, and on that path it is given the stop signal.
  EXPECT_TRUE(closed_by_peer(conn.get(), std::chrono::seconds(5)));
}

TEST_F(AgentBridgeTest, ProbeOfAMissingAgentNamesThePipeAndTheService) {
  auto probe = probe_os_agent();
  EXPECT_FALSE(probe.reachable);
  EXPECT_EQ(probe.identities, 0u);
  // Has no "write:" or "read length:" in front, because opening the pipe is the step that fails.
  EXPECT_EQ(probe.error, std::string(R"(\\.\pipe\openssh-ssh-agent: The system cannot find the file specified. )"
                                     R"((os error 2) (is the 'OpenSSH Authentication Agent' service running?))"));
  // The home has no key files, so neither source has anything to offer.
  auto status = agent_status(*agent_);
  EXPECT_EQ(status.error, "no_keys_found");
  EXPECT_EQ(status.socket, R"(\\.\pipe\openssh-ssh-agent)");
}

// What the OS agent answers to the identities request, byte for byte, and what the count makes of it.
TEST_F(AgentBridgeTest, IdentityCountReadsOneReply) {
  // 4 length bytes and a body of 1,048,576. The body starts at index 4 with the type, and the
  // count fills indexes 5 to 8, so setting index 8 to 7 means seven keys.
  std::vector<std::uint8_t> full(4 + 1024 * 1024, 0);
  full[1] = 0x10;  // length 1,048,576: the largest accepted
  full[4] = agent::kIdentitiesAnswer;
  full[8] = 7;
  // `expected` holds either the count or the exact error text. The "too long" reply announces
  // 0x00100001 = 1,048,577 bytes, one above the limit, and sends no body: it must be refused on
  // its length alone.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::variant<std::uint32_t, std::string> expected;
  } cases[] = {
      {"no keys", {0, 0, 0, 5, 12, 0, 0, 0, 0}, 0u},
      {"three keys", {0, 0, 0, 5, 12, 0, 0, 0, 3}, 3u},
      {"largest reply", full, 7u},
      {"no count", {0, 0, 0, 1, 12}, std::string("truncated identities answer")},
      {"failure reply", {0, 0, 0, 1, 5}, std::string("unexpected agent reply type 5")},
      {"zero length", {0, 0, 0, 0}, std::string("unexpected agent reply length 0")},
      {"too long", {0, 0x10, 0, 1}, std::string("unexpected agent reply length 1048577")},
      {"closed unanswered", {}, std::string("read length: end of stream")},
  };
  // The Unix socket path that stands for the pipe name, where each scripted server listens.
  auto path = winapi::pipe_socket_path(kOsAgentPipe);
  ASSERT_TRUE(path);
  for (const auto& c : cases) {
    UnixServer peer(*path, [&](int fd) {
      std::uint8_t request[5];
      if (!net::read_exact(fd, request, nullptr, std::chrono::seconds(5))) return;
      // The request itself is checked too: length 1, then type 11, the request for identities.
      EXPECT_EQ(std::vector<std::uint8_t>(request, request + 5), (std::vector<std::uint8_t>{0, 0, 0, 1, 11}));
      // For the empty reply the handler just returns; the client then meets the end of the stream
      // where the length should be.
      if (!c.reply.empty()) (void)net::write_all(fd, c.reply, nullptr, std::chrono::seconds(5));
    });
    // The deadline makes a broken case fail within seconds where it would otherwise hang the run.
    auto count = count_os_agent_identities(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (std::holds_alternative<std::uint32_t>(c.expected)) {
      ASSERT_TRUE(count) << c.name << ": " << count.error();
      EXPECT_EQ(*count, std::get<std::uint32_t>(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(count) << c.name;
      EXPECT_EQ(count.error(), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

TEST_F(AgentBridgeTest, ABusyPipeIsTriedTwentyTimes) {
  auto server = winapi::create_pipe_server(kOsAgentPipe, 0);
  ASSERT_TRUE(server);
  // Nothing accepts these connections, so they pile up until an open fails. Keeping them here
  // holds the queue full during the call under test; 64 only bounds the loop.
  std::vector<net::UniqueFd> queue;
  for (int i = 0; i < 64; ++i) {
    auto c = winapi::open_pipe_client(kOsAgentPipe);
    if (!c) break;
    queue.push_back(std::move(c).value());
  }
  auto pipe = open_os_agent_pipe();
  ASSERT_FALSE(pipe);
  // The error after the last attempt, which comes about a second after the first. It lacks the
  // hint about the service, since a busy pipe shows that something is serving it.
  EXPECT_EQ(pipe.error(), R"(\\.\pipe\openssh-ssh-agent: pipe busy)");
}

TEST_F(AgentBridgeTest, AnAgentThatNeverAnswersIsGivenUpAfterTheProbeLimit) {
  auto path = winapi::pipe_socket_path(kOsAgentPipe);
  ASSERT_TRUE(path);
  auto release = net::StopSignal::create();
  // Accepts and then stays silent. Waiting on descriptor -1 leaves only the release signal or the
  // 10 seconds to end it, well past the 3-second probe limit.
  UnixServer peer(*path, [&](int) { net::wait_readable(-1, release.get(), std::chrono::seconds(10)); });
  auto probe = probe_os_agent();
  // Lets the server's handler finish now and not sit out the rest of its 10 seconds.
  release->fire();
  EXPECT_FALSE(probe.reachable);
  // The wait for the reply length is what runs out, yet the probe reports its own message in place
  // of that step's.
  EXPECT_EQ(probe.error, "agent did not answer within 3s");
}

TEST_F(AgentBridgeTest, PortFallbackSecondStartAndExtraAddresses) {
  // Hold 52222 ourselves when we can; when another process holds it the bridge falls back all the same.
  const std::string loopback = "127.0.0.1";
  net::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kAgentBridgePort);
  ::inet_pton(AF_INET, loopback.c_str(), &a.sin_addr);
  // False when the port was already taken; the checks that depend on our holding it are then
  // skipped.
  bool held = ::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(holder.get(), 1) == 0;

  EXPECT_FALSE(agent_bridge_status(*agent_).running);
  // Starts before the bridge does, so the warning about the port is captured.
  log::ScopedCapture logs;
  auto port = start_agent_bridge(*agent_, {});
  ASSERT_TRUE(port) << port.error();
  if (held) {
    EXPECT_NE(*port, kAgentBridgePort);
    EXPECT_TRUE(logs.sink().contains("[SshAgentBridge] port 52222 unavailable on 127.0.0.1 ("));
  }
  // One call with every kind of extra address: one already bound, a new one, one from a
  // documentation range that this machine should not have, text that is no address, and a repeat.
  // None of them makes the call fail.
  auto again = start_agent_bridge(*agent_, {"127.0.0.1", "127.0.0.2", "192.0.2.1", "not-an-address", "127.0.0.2"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port);
  EXPECT_TRUE(logs.sink().contains(fmt::format("[SshAgentBridge] additionally listening on 127.0.0.2:{}", *port)));
  EXPECT_TRUE(logs.sink().contains(fmt::format("[SshAgentBridge] could not bind 192.0.2.1:{} (", *port)));
  // The address already bound must be skipped before any bind is tried; a second bind would fail
  // and log this warning.
  EXPECT_FALSE(logs.sink().contains("could not bind 127.0.0.1"));

  auto status = agent_bridge_status(*agent_);
  nlohmann::ordered_json j;
  to_json(j, status);
  EXPECT_EQ(j.dump(), fmt::format(R"({{"running":true,"port":{},"boundAddresses":["127.0.0.1","127.0.0.2"]}})", *port));
  auto via_extra = connect_tcp(*port, "127.0.0.2");
  ASSERT_TRUE(via_extra.valid());
  // Shows that the extra listener has an accept loop of its own and not just a bound socket.
  EXPECT_TRUE(exchange(via_extra.get(), {agent::kRequestIdentities}));

  stop_agent_bridge(*agent_);
  nlohmann::ordered_json stopped;
  to_json(stopped, agent_bridge_status(*agent_));
  EXPECT_EQ(stopped.dump(), R"({"running":false,"port":null,"boundAddresses":[]})");
  EXPECT_TRUE(logs.sink().contains(fmt::format("[SshAgentBridge] stopped (port {})", *port)));
}

// A flood of connections cannot take more than the set number of threads: connections past the limit are
// closed at once, and room comes back as connections end.
TEST_F(AgentBridgeTest, ConnectionsPastTheLimitAreClosed) {
  AgentConnectionLimits limits;
  limits.max_connections = 2;
  set_agent_connection_limits(*agent_, limits);
  agent_status(*agent_);
  auto port = start_agent_bridge(*agent_, {});
  ASSERT_TRUE(port);
  auto first = connect_tcp(*port);
  auto second = connect_tcp(*port);
  // Completed exchanges prove that both connections were accepted and hold their places before the
  // third one arrives.
  ASSERT_TRUE(exchange(first.get(), {agent::kRequestIdentities}));
  ASSERT_TRUE(exchange(second.get(), {agent::kRequestIdentities}));
  auto third = connect_tcp(*port);
  // The connect itself succeeds, as the system completes it; the refusal shows as a close right
  // after the accept.
  EXPECT_TRUE(closed_by_peer(third.get(), std::chrono::seconds(5)));
  first.reset();
  // The place comes back only when the connection's task has noticed the close, so this polls for
  // up to 100 x 20 ms = 2 seconds.
  for (int i = 0; i < 100 && active_agent_connections(*agent_) > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto fourth = connect_tcp(*port);
  EXPECT_TRUE(exchange(fourth.get(), {agent::kRequestIdentities}));
}

// Connections that never send a request are dropped after the first-request limit, so idle ones cannot hold
// every place (64 of them starved the bridge): a client that then asks is served, and once it has asked it may
// idle between requests for longer than that limit.
TEST_F(AgentBridgeTest, SilentConnectionsAreDroppedSoTheyCannotHoldEveryPlace) {
  AgentConnectionLimits limits;
  limits.max_connections = 4;
  // Short enough to keep the test quick, and also the number expected in the log line below.
  limits.first_request = std::chrono::milliseconds(300);
  set_agent_connection_limits(*agent_, limits);
  agent_status(*agent_);
  log::ScopedCapture logs;
  auto port = start_agent_bridge(*agent_, {});
  ASSERT_TRUE(port);
  std::vector<net::UniqueFd> silent;
  // Takes all four places without sending a byte.
  for (std::size_t i = 0; i < limits.max_connections; ++i) silent.push_back(connect_tcp(*port));
  for (auto& c : silent) EXPECT_TRUE(closed_by_peer(c.get(), std::chrono::seconds(5)));
  // The clients see the close before the count drops, so the count is polled, for up to 5 seconds.
  for (int i = 0; i < 250 && active_agent_connections(*agent_) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(active_agent_connections(*agent_), 0u);
  EXPECT_TRUE(logs.sink().contains("dropped: no request within 300 ms"));

  auto client = connect_tcp(*port);
  ASSERT_TRUE(exchange(client.get(), {agent::kRequestIdentities}));
  // Idles for 900 ms, three times the first-request limit, to show that the limit ends with the
  // first request.
  EXPECT_FALSE(closed_by_peer(client.get(), std::chrono::milliseconds(900))) << "an asking client was dropped";
  EXPECT_TRUE(exchange(client.get(), {agent::kRequestIdentities}));
}

// A relayed connection keeps the frame limits: an oversized message is refused before anything reaches the
// user's agent.
TEST_F(AgentBridgeTest, RelayRefusesOversizedMessages) {
  testing_support::SshAgentProcess user_agent(os_agent_socket());
  KeySpec spec;
  spec.type = "ed25519";
  make_key(home.path() / "user_key", spec);
  // With a key in the user's agent, the connection takes the relay path and not the built-in one.
  ASSERT_EQ(user_agent.add({(home.path() / "user_key").string()}).exit_code, 0);
  agent_status(*agent_);
  auto port = start_agent_bridge(*agent_, {});
  ASSERT_TRUE(port);
  auto conn = connect_tcp(*port);
  // Announces 0x00040001 = 262,145 bytes, one more than 256 KiB, but sends only the type byte, so
  // the bridge has just the length to judge by.
  send_raw(conn.get(), {0x00, 0x04, 0x00, 0x01, agent::kSignRequest});
  EXPECT_TRUE(closed_by_peer(conn.get(), std::chrono::seconds(5)));
  // The user's agent still answers and still holds its key.
  EXPECT_EQ(user_agent.add({"-l"}).exit_code, 0);
}

}  // namespace
}  // namespace varnex::desktop::ssh
