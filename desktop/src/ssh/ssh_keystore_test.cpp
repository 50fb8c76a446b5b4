#include "desktop/src/ssh/ssh_keystore.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/log/log.h"
#include "desktop/src/ssh/ssh_agent_testing.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::ssh {
namespace {

using namespace testing;
using testing_support::KeySpec;
using testing_support::make_key;
using testing_support::ScopedEnv;

KeySpec key_spec(std::string type, std::string pass = "", std::string comment = "fixture@test") {
  KeySpec s;
  s.type = std::move(type);
  s.passphrase = std::move(pass);
  s.comment = std::move(comment);
  return s;
}

class KeyStoreTest : public SshHomeTest {};

// One scan over the three default files and an IdentityFile entry: states, what each record shows, and the
// path order of the listing.
TEST_F(KeyStoreTest, ScanClassifiesAndOrdersTheKeyFiles) {
  make_key(key("id_ed25519"), key_spec("ed25519", "", "plain@test"));
  make_key(key("id_rsa"), key_spec("rsa", "pw", "rsa-pub@test"));     // locked, .pub beside it
  make_key(key("id_ecdsa"), key_spec("ecdsa", "pw", "gone@test"));    // locked, .pub removed below
  std::filesystem::remove(key("id_ecdsa.pub"));
  std::ofstream(key("old_pem")) << "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";
  std::ofstream(ssh_dir() / "config") << "IdentityFile ~/.ssh/old_pem\nHost x\n  IdentityFile \"~/.ssh/id_rsa\"\n";
  std::filesystem::create_directories(key("id_dir_only"));

  log::ScopedCapture logs;
  auto keys = discover_key_files(key_store());
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].path, key("id_ecdsa").string());
  EXPECT_EQ(keys[1].path, key("id_ed25519").string());
  EXPECT_EQ(keys[2].path, key("id_rsa").string());
  EXPECT_EQ(keys[3].path, key("old_pem").string());

  EXPECT_EQ(keys[0].state, SshKeyState::Locked);
  EXPECT_EQ(keys[0].fingerprint, "");
  EXPECT_EQ(keys[0].comment, "");
  EXPECT_EQ(keys[0].algorithm, "ecdsa-sha2-nistp256");

  EXPECT_EQ(keys[1].state, SshKeyState::Ready);
  EXPECT_EQ(keys[1].fingerprint, testing_support::tool_fingerprint(key("id_ed25519.pub")));
  EXPECT_EQ(keys[1].fingerprint.size(), 7u + 43u);
  EXPECT_EQ(keys[1].comment, "plain@test");
  EXPECT_EQ(keys[1].algorithm, "ssh-ed25519");

  EXPECT_EQ(keys[2].state, SshKeyState::Locked);
  EXPECT_EQ(keys[2].fingerprint, testing_support::tool_fingerprint(key("id_rsa.pub")));
  EXPECT_EQ(keys[2].comment, "rsa-pub@test");
  EXPECT_EQ(keys[2].algorithm, "ssh-rsa");

  EXPECT_EQ(keys[3].state, SshKeyState::Error);
  ASSERT_TRUE(keys[3].error);
  EXPECT_EQ(keys[3].error->rfind("not an OpenSSH private key: ", 0), 0u) << *keys[3].error;
  EXPECT_TRUE(logs.sink().contains("[SshKeyStore] discovered 4 key file(s) (ready=1, locked=2)"));

  nlohmann::ordered_json j;
  to_json(j, keys[1]);
  EXPECT_EQ(j.dump(), fmt::format(R"({{"path":{},"fingerprint":"{}","comment":"plain@test","algorithm":"ssh-ed25519",)"
                                  R"("state":"ready","error":null}})",
                                  nlohmann::json(keys[1].path).dump(), keys[1].fingerprint));
}

TEST_F(KeyStoreTest, UnlockLifecycle) {
  make_key(key("id_ed25519"), key_spec("ed25519", "open sesame", "locked@test"));
  std::ofstream(key("id_rsa")) << "garbage";
  discover_key_files(key_store());
  const std::string path = key("id_ed25519").string();

  struct {
    const char* name;
    std::string path;
    std::string passphrase;
    std::string error;
  } refusals[] = {
      {"unknown", key("nope").string(), "x", "unknown key " + key("nope").string()},
      {"error entry", key("id_rsa").string(), "x", ""},
      {"wrong", path, "open sesam", "wrong passphrase"},
      {"empty", path, "", "wrong passphrase"},
  };
  log::ScopedCapture logs;
  for (const auto& r : refusals) {
    auto res = unlock_key(key_store(), r.path, varnex::ssh::SecretText(std::string(r.passphrase)));
    ASSERT_FALSE(res) << r.name;
    if (r.error.empty()) {
      EXPECT_EQ(res.error().rfind("not an OpenSSH private key: ", 0), 0u) << res.error();
    } else {
      EXPECT_EQ(res.error(), r.error) << r.name;
    }
  }
  EXPECT_EQ(key_store_entries(key_store())[0].state, SshKeyState::Locked);

  auto ok = unlock_key(key_store(), path, varnex::ssh::SecretText(std::string("open sesame")));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->comment, "locked@test");  // from the decrypted key, not the .pub
  EXPECT_TRUE(logs.sink().contains(fmt::format("[SshKeyStore] unlocked {} ({})", path, ok->fingerprint)));
  EXPECT_FALSE(logs.sink().contains("open sesam"));
  auto twice = unlock_key(key_store(), path, varnex::ssh::SecretText(std::string("open sesame")));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "key is already unlocked");

  // A ready key is not read again, even when its file changes; clearing the store locks it again.
  make_key(key("id_ed25519"), key_spec("ed25519", "other", "replaced@test"));
  auto rescanned = discover_key_files(key_store());
  EXPECT_EQ(rescanned[0].state, SshKeyState::Ready);
  EXPECT_EQ(rescanned[0].fingerprint, ok->fingerprint);
  clear_key_store(key_store());
  EXPECT_TRUE(key_store_entries(key_store()).empty());
  auto after_clear = discover_key_files(key_store());
  EXPECT_EQ(after_clear[0].state, SshKeyState::Locked);
  EXPECT_EQ(after_clear[0].comment, "replaced@test");
}

TEST_F(KeyStoreTest, LockedKeysAnnounceTheirNeedForAPassphrase) {
  make_key(key("id_ed25519"), key_spec("ed25519"));
  make_key(key("id_rsa"), key_spec("rsa", "pw", "needs@test"));
  utils::testing::RecordingApp rec;
  notify_locked_keys(rec.app, discover_key_files(key_store()));
  auto sent = rec.webview->payloads_of("ssh-passphrase-needed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], key("id_rsa").string());
  EXPECT_EQ(sent[0]["comment"], "needs@test");
  EXPECT_EQ(sent[0]["algorithm"], "ssh-rsa");
  EXPECT_EQ(sent[0]["fingerprint"], testing_support::tool_fingerprint(key("id_rsa.pub")));
}

// Where the candidate key files come from, by environment and config file.
TEST(KeyFileCandidates, FollowTheEnvironmentAndTheConfig) {
  testing_support::TempDir dir;
  auto config = dir.path() / "config";
  std::ofstream(config) << "IdentityFile ~/.ssh/work_key\nIdentityFile ~/.ssh/id_rsa\nIdentityFile ~\n"
                           "IdentityFile ~\\literal\nIdentityFile relative/key\n"
                           "Match host x\n  IdentityFile ~/.ssh/match_only\n";
  struct Case {
    const char* name;
    std::optional<std::string> varnex_home, home, userprofile, config_path;
    std::vector<std::string> expected;
  } cases[] = {
      {"windows home",
       R"(D:\keys)", std::nullopt, std::nullopt, config.string(),
       {R"(D:\keys\.ssh\work_key)", R"(D:\keys\.ssh\id_rsa)", R"(D:\keys)", R"(~\literal)", "relative/key",
        R"(D:\keys\.ssh\id_ed25519)", R"(D:\keys\.ssh\id_ecdsa)"}},
      {"host home", std::nullopt, "/home/ana", "C:\\Users\\ana", config.string(),
       {"/home/ana/.ssh/work_key", "/home/ana/.ssh/id_rsa", "/home/ana", R"(~\literal)", "relative/key",
        "/home/ana/.ssh/id_ed25519", "/home/ana/.ssh/id_ecdsa"}},
      {"blank ssh home falls through", "  ", std::nullopt, R"(C:\Users\ana)", std::nullopt,
       {R"(C:\Users\ana\.ssh\id_ed25519)", R"(C:\Users\ana\.ssh\id_ecdsa)", R"(C:\Users\ana\.ssh\id_rsa)"}},
      {"empty home: no folder", std::nullopt, "", R"(C:\Users\ana)", std::nullopt, {}},
      {"empty home with a config", std::nullopt, "", R"(C:\Users\ana)", config.string(),
       {"~/.ssh/work_key", "~/.ssh/id_rsa", "~", R"(~\literal)", "relative/key"}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("VARNEX_SSH_HOME", c.varnex_home), b("HOME", c.home), u("USERPROFILE", c.userprofile),
        p("VARNEX_SSH_CONFIG_PATH", c.config_path);
    EXPECT_EQ(key_file_candidates(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace varnex::desktop::ssh
