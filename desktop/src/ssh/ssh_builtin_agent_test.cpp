/*
 * Exercises the agent over real Unix sockets, with ssh-add and ssh-keygen as clients in some tests
 * and hand-built messages in others. The server threads run serve_builtin_agent on the fixture's
 * own key store, so a test can scan or unlock keys by direct calls and see the effect through the
 * socket, or the reverse. Server logs are captured where the outcome is visible only there.
 */
#include "desktop/src/ssh/ssh_builtin_agent.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/ssh/wire.h"
#include "desktop/src/ssh/ssh_agent_testing.h"
#include "desktop/src/ssh/ssh_keystore.h"

namespace varnex::desktop::ssh {
namespace {

using namespace testing;
using testing_support::KeySpec;
using testing_support::make_key;
using testing_support::run_tool;
namespace agent = varnex::ssh::agent;

// server_ belongs to the derived class, so it is destroyed, and its threads joined, before the
// base class releases the key store they use. The agent gets no stop signal here: a worker ends
// when its client closes or a message fails, so a test must close its sockets before server_ goes
// away.
class BuiltinAgentTest : public SshHomeTest {
 protected:
  void serve(agent::FrameLimits limits = {}) {
    server_ = std::make_unique<UnixServer>(home.path() / "agent.sock", [this, limits](int fd) {
      serve_builtin_agent(key_store(), fd, nullptr, limits);
    });
  }
  std::filesystem::path socket() const { return home.path() / "agent.sock"; }
  // Runs ssh-add against this server by way of SSH_AUTH_SOCK and returns its exit code and output.
  testing_support::ToolRun ssh_add(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ssh-add"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, {{"SSH_AUTH_SOCK", socket().string()}});
  }
  std::unique_ptr<UnixServer> server_;
};

KeySpec encrypted(std::string type, std::string cipher, std::string pass) {
  KeySpec s;
  s.type = std::move(type);
  s.cipher = std::move(cipher);
  s.passphrase = std::move(pass);
  s.comment = "signer@test";
  return s;
}

// The three default key files, each protected with another cipher: locked until unlocked (a wrong passphrase
// is refused and leaves the key locked), then listed and used for signatures that ssh-keygen accepts.
TEST_F(BuiltinAgentTest, EncryptedKeysOfEachTypeListAndSignOnceUnlocked) {
  struct Fixture {
    const char* file;
    KeySpec spec;
  } fixtures[] = {
      {"id_ed25519", encrypted("ed25519", "aes256-ctr", "ed-pass")},
      {"id_ecdsa", encrypted("ecdsa", "aes256-gcm@openssh.com", "ec-pass")},
      {"id_rsa", encrypted("rsa", "chacha20-poly1305@openssh.com", "rsa-pass")},
  };
  for (const auto& f : fixtures) make_key(key(f.file), f.spec);
  // Capture starts before discovery, unlocking and serving, so the passphrase check at the end
  // covers the log lines of all three.
  log::ScopedCapture logs;
  serve();

  auto keys = discover_key_files(key_store());
  ASSERT_EQ(keys.size(), 3u);
  for (const auto& k : keys) EXPECT_EQ(k.state, SshKeyState::Locked) << k.path;
  // ssh-add -l exits with a nonzero status when the agent has no identities. The successful
  // listing further down uses the same socket, which rules out a mere connection failure.
  EXPECT_NE(ssh_add({"-l"}).exit_code, 0) << "a locked key must not be listed";

  for (const auto& f : fixtures) {
    auto path = key(f.file).string();
    // The wrong passphrase goes first, for example "not-ed-pass", so the unlock that follows also
    // shows that a refusal leaves the key usable.
    auto wrong = unlock_key(key_store(), path, varnex::ssh::SecretText(std::string("not-") + f.spec.passphrase));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "wrong passphrase");
    auto ok = unlock_key(key_store(), path, varnex::ssh::SecretText(std::string(f.spec.passphrase)));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->state, SshKeyState::Ready);
    EXPECT_EQ(ok->fingerprint, testing_support::tool_fingerprint(path + ".pub"));
  }

  auto listed = ssh_add({"-l"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  for (const auto& f : fixtures) {
    EXPECT_NE(listed.output.find(testing_support::tool_fingerprint(key(f.file).string() + ".pub")), std::string::npos)
        << f.file << " missing in: " << listed.output;
    std::string out;
    EXPECT_TRUE(sign_and_verify_through(socket(), key(f.file).string() + ".pub", home.path(), &out))
        << f.file << ": " << out;
  }
  for (const auto& f : fixtures)
    EXPECT_FALSE(logs.sink().contains(f.spec.passphrase)) << "a passphrase reached the log";
}

TEST_F(BuiltinAgentTest, AddedKeysAreAgentEntriesAndRemoveAllEmptiesTheStore) {
  KeySpec plain;
  plain.type = "ed25519";
  plain.comment = "added@test";
  // This key lies outside the .ssh folder, so the scan does not find it and it can enter the store
  // only through ssh-add.
  make_key(home.path() / "extra", plain);
  make_key(key("id_ed25519"), plain);
  discover_key_files(key_store());
  serve();

  ASSERT_EQ(ssh_add({(home.path() / "extra").string()}).exit_code, 0);
  ASSERT_EQ(ssh_add({(home.path() / "extra").string()}).exit_code, 0);  // the same key again: one entry
  auto entries = key_store_entries(key_store());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, key("id_ed25519").string()) << "file entries come before agent entries";
  // An added key has no file, so its entry is named by "<agent>/" and the fingerprint.
  EXPECT_EQ(entries[1].path, "<agent>/" + testing_support::tool_fingerprint(home.path() / "extra.pub"));
  EXPECT_EQ(entries[1].comment, "added@test");

  auto removed = ssh_add({"-D"});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_TRUE(key_store_entries(key_store()).empty());
  EXPECT_NE(ssh_add({"-l"}).exit_code, 0);
  // The key files come back with the next scan; the added key does not.
  auto again = discover_key_files(key_store());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].path, key("id_ed25519").string());
}

// Builds a request by putting the type number before the body. A body of {0, 0, 0, 1, 'x'} is one
// string: a four-byte big-endian length of 1, then 'x'.
std::vector<std::uint8_t> message(std::uint8_t type, std::vector<std::uint8_t> body = {}) {
  body.insert(body.begin(), type);
  return body;
}

// Requests the program does not answer itself get a failure reply, and the connection goes on serving.
TEST_F(BuiltinAgentTest, UnansweredRequestsFailAndKeepTheConnection) {
  serve();
  auto fd = connect_unix(socket());
  // The type name alone gets a certificate refused, so the rest can be filler.
  std::vector<std::uint8_t> cert;
  varnex::ssh::WireWriter w(cert);
  w.string("ssh-ed25519-cert-v01@openssh.com");
  w.string("whatever");
  struct {
    const char* name;
    std::vector<std::uint8_t> request;
  } cases[] = {
      {"remove identity", message(agent::kRemoveIdentity, {0, 0, 0, 0})},
      {"add smartcard", message(agent::kAddSmartcardKey)},
      {"remove smartcard", message(agent::kRemoveSmartcardKey)},
      {"lock", message(agent::kLock, {0, 0, 0, 1, 'x'})},
      {"unlock", message(agent::kUnlock, {0, 0, 0, 1, 'x'})},
      {"add constrained", message(agent::kAddIdConstrained)},
      {"add smartcard constrained", message(agent::kAddSmartcardKeyConstrained)},
      {"extension", message(agent::kExtension)},
      {"certificate", message(agent::kAddIdentity, cert)},
      {"malformed add", message(agent::kAddIdentity, {0, 0})},
      {"sign with no key", message(agent::kSignRequest, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown number", message(200)},
  };
  log::ScopedCapture logs;
  // The cases share one descriptor, so each reply also shows that the failure before it left the
  // connection open.
  for (const auto& c : cases) {
    auto reply = exchange(fd.get(), c.request);
    ASSERT_TRUE(reply) << c.name << ": connection ended";
    EXPECT_EQ(*reply, agent::simple_message(agent::kFailure)) << c.name;
  }
  // Twelve zero bytes parse as an empty key blob, empty data and zero flags. The request is
  // therefore well formed and fails later, when no key can be read from the blob.
  EXPECT_TRUE(logs.sink().contains("[SshBuiltinAgent] sign failed: no matching key"));
  auto ids = exchange(fd.get(), message(agent::kRequestIdentities));
  ASSERT_TRUE(ids);
  // The four zero bytes are the identity count: none of the refused adds left a key behind.
  EXPECT_EQ(*ids, (std::vector<std::uint8_t>{agent::kIdentitiesAnswer, 0, 0, 0, 0}));
}

// A message above the limit is refused without reading it; one of exactly the limit is read and answered; a
// client that stops half-way through a message is dropped after the stall limit.
TEST_F(BuiltinAgentTest, OversizedAndStalledMessagesEndTheConnection) {
  serve({agent::kMaxMessage, std::chrono::milliseconds(300)});
  // Protocol errors are logged at debug level, so the level is lowered for this test and set back
  // to Info at its end.
  log::set_level(log::Level::Debug);
  log::ScopedCapture logs;

  auto at_limit = connect_unix(socket());
  std::vector<std::uint8_t> big(agent::kMaxMessage, 0);
  // An extension request is refused whatever its body holds, so a failure reply shows that the
  // full-size frame was accepted and answered.
  big[0] = agent::kExtension;
  auto reply = exchange(at_limit.get(), big);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, agent::simple_message(agent::kFailure));

  auto over = connect_unix(socket());
  send_raw(over.get(), {0x00, 0x04, 0x00, 0x01});  // 262145 bytes announced, none sent
  EXPECT_TRUE(closed_by_peer(over.get(), std::chrono::seconds(5)));
  auto huge = connect_unix(socket());
  // This announces 4294967295 bytes, the largest length that four bytes can hold.
  send_raw(huge.get(), {0xff, 0xff, 0xff, 0xff});
  EXPECT_TRUE(closed_by_peer(huge.get(), std::chrono::seconds(5)));

  auto stalled = connect_unix(socket());
  // Nine bytes are announced and two arrive, so the server waits for the other seven until the 300
  // ms limit.
  send_raw(stalled.get(), {0, 0, 0, 9, agent::kSignRequest, 0});
  EXPECT_TRUE(closed_by_peer(stalled.get(), std::chrono::seconds(5)));
  auto stalled_head = connect_unix(socket());
  // Here the stall falls inside the four-byte length itself.
  send_raw(stalled_head.get(), {0, 0});
  EXPECT_TRUE(closed_by_peer(stalled_head.get(), std::chrono::seconds(5)));

  // This connection is still healthy and its worker is waiting for another message. It must close
  // first, or the join in the server's destructor would wait for it.
  at_limit.reset();
  server_.reset();
  EXPECT_TRUE(logs.sink().contains("protocol error: message of 262145 bytes exceeds the limit of 262144"));
  EXPECT_TRUE(logs.sink().contains("protocol error: stalled in the middle of a message"));
  log::set_level(log::Level::Info);
}

}  // namespace
}  // namespace varnex::desktop::ssh
