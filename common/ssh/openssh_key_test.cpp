#include "common/ssh/openssh_key.h"

#include <gtest/gtest.h>

#include "common/testing/file_text.h"
#include "common/testing/ssh_tools.h"

namespace varnex::ssh {
namespace {

using ::varnex::testing_support::read_text;

using testing_support::KeySpec;
using testing_support::TempDir;

struct KeyCase {
  const char* name;
  KeySpec spec;
  const char* algorithm;
};

class KeyFileTest : public ::testing::TestWithParam<KeyCase> {
 protected:
  TempDir dir;
};

// Every key type the tools make, plain and under each cipher: the file opens (with the right passphrase), its
// key matches the .pub line, and the fingerprint is the one ssh-keygen prints.
TEST_P(KeyFileTest, OpensWhatSshKeygenWrote) {
  const auto& c = GetParam();
  auto path = dir.path() / "key";
  testing_support::make_key(path, c.spec);
  auto file = parse_key_file(read_text(path));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->encrypted(), !c.spec.passphrase.empty());

  auto pub = parse_public_key_line(read_text(path.string() + ".pub"));
  ASSERT_TRUE(pub) << pub.error();
  EXPECT_EQ(pub->key.algorithm, c.algorithm);
  EXPECT_EQ(pub->comment, c.spec.comment);
  EXPECT_EQ(file->public_key, pub->key);
  EXPECT_EQ(fingerprint_sha256(pub->key), testing_support::tool_fingerprint(path.string() + ".pub"));

  auto key = decrypt_key_file(*file, c.spec.passphrase);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->public_key(), pub->key);
  EXPECT_EQ(key->comment(), c.spec.comment);
  if (file->encrypted()) {
    EXPECT_FALSE(open_key_file(*file));
    auto bad = decrypt_key_file(*file, c.spec.passphrase + "x");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().wrong_passphrase) << bad.error().message;
    auto empty = decrypt_key_file(*file, "");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().wrong_passphrase);
  } else {
    EXPECT_TRUE(open_key_file(*file));
  }
  auto sig = sign(*key, std::vector<std::uint8_t>{1, 2, 3}, 0);
  if (c.spec.type == "dsa") {
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), "sign: unsupported algorithm ssh-dss");
  } else {
    ASSERT_TRUE(sig) << sig.error();
  }
}

KeySpec spec(std::string type, int bits, std::string pass, std::string cipher) {
  KeySpec s;
  s.type = std::move(type);
  s.bits = bits;
  s.passphrase = std::move(pass);
  s.cipher = std::move(cipher);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyFileTest,
    ::testing::Values(
        KeyCase{"ed25519_plain", spec("ed25519", 0, "", ""), "ssh-ed25519"},
        KeyCase{"ed25519_aes256ctr", spec("ed25519", 0, "correct horse", "aes256-ctr"), "ssh-ed25519"},
        KeyCase{"ed25519_aes256gcm", spec("ed25519", 0, "pw", "aes256-gcm@openssh.com"), "ssh-ed25519"},
        KeyCase{"ed25519_chacha", spec("ed25519", 0, "pw", "chacha20-poly1305@openssh.com"), "ssh-ed25519"},
        KeyCase{"ecdsa256_aes256ctr", spec("ecdsa", 256, "pw", "aes256-ctr"), "ecdsa-sha2-nistp256"},
        KeyCase{"ecdsa384_gcm", spec("ecdsa", 384, "pw", "aes256-gcm@openssh.com"), "ecdsa-sha2-nistp384"},
        KeyCase{"ecdsa521_chacha", spec("ecdsa", 521, "pw", "chacha20-poly1305@openssh.com"), "ecdsa-sha2-nistp521"},
        KeyCase{"rsa_plain", spec("rsa", 2048, "", ""), "ssh-rsa"},
        KeyCase{"rsa_aes256ctr", spec("rsa", 2048, "pw", "aes256-ctr"), "ssh-rsa"},
        KeyCase{"rsa_chacha", spec("rsa", 2048, "pw", "chacha20-poly1305@openssh.com"), "ssh-rsa"},
        KeyCase{"dsa_plain", spec("dsa", 0, "", ""), "ssh-dss"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string rsa_signature_algorithm(const std::vector<std::uint8_t>& blob) {
  WireReader r(blob);
  return r.text();
}

TEST(RsaSignature, Sha256OnlyWhenAskedElseSha512) {
  TempDir dir;
  testing_support::make_key(dir.path() / "rsa", spec("rsa", 2048, "", ""));
  auto file = parse_key_file(read_text(dir.path() / "rsa"));
  ASSERT_TRUE(file);
  auto key = open_key_file(*file);
  ASSERT_TRUE(key);
  struct {
    std::uint32_t flags;
    const char* algorithm;
  } cases[] = {{2, "rsa-sha2-256"}, {6, "rsa-sha2-256"}, {4, "rsa-sha2-512"}, {0, "rsa-sha2-512"}};
  for (const auto& c : cases) {
    auto sig = sign(*key, std::vector<std::uint8_t>{9, 9}, c.flags);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(rsa_signature_algorithm(*sig), c.algorithm) << "flags " << c.flags;
  }
}

TEST(KeyFileParse, RefusesWhatIsNotAnOpenSshPrivateKey) {
  TempDir dir;
  auto pem = dir.path() / "pem";
  testing_support::make_key(pem, spec("rsa", 2048, "", ""));
  auto conv = testing_support::run_tool({"ssh-keygen", "-p", "-q", "-m", "PEM", "-N", "", "-P", "", "-f", pem.string()});
  ASSERT_EQ(conv.exit_code, 0) << conv.output;
  std::string good_text;
  {
    auto k = dir.path() / "ok";
    testing_support::make_key(k, spec("ed25519", 0, "", ""));
    good_text = read_text(k);
  }
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"pem rsa", read_text(pem)},
      {"empty", ""},
      {"armour only", "-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"bad base64", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"truncated", good_text.substr(0, 120) + "\n-----END OPENSSH PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_key_file(c.text)) << c.name;
}

TEST(PublicKeyBlob, NonMinimalEncodingsOfOneKeyCompareEqual) {
  TempDir dir;
  testing_support::make_key(dir.path() / "rsa", spec("rsa", 2048, "", ""));
  auto line = parse_public_key_line(read_text(dir.path() / "rsa.pub"));
  ASSERT_TRUE(line);
  // Re-encode e with a superfluous leading zero byte.
  WireReader r(line->key.blob);
  r.text();
  auto e = r.mpint();
  auto n = r.mpint();
  std::vector<std::uint8_t> odd;
  WireWriter w(odd);
  w.string("ssh-rsa");
  std::vector<std::uint8_t> padded_e{0, 0};
  padded_e.insert(padded_e.end(), e.begin(), e.end());
  w.string(padded_e);
  w.mpint(n);
  auto parsed = parse_public_key_blob(odd);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, line->key);
}

}  // namespace
}  // namespace varnex::ssh
