// The wire form of the key store's passphrase request.
#include "desktop/src/ssh/ssh_keystore.h"

#include <gtest/gtest.h>

namespace varnex::desktop::ssh {
namespace {

TEST(SshPassphrasePayload, WireForm) {
  nlohmann::ordered_json j;
  to_json(j, SshPassphraseNeededPayload{"C:\\Users\\ana\\.ssh\\id_ed25519", "SHA256:abc", "ana@pc", "ssh-ed25519"});
  EXPECT_EQ(j.dump(),
            R"({"path":"C:\\Users\\ana\\.ssh\\id_ed25519","fingerprint":"SHA256:abc","comment":"ana@pc","algorithm":"ssh-ed25519"})");
}

}  // namespace
}  // namespace varnex::desktop::ssh
