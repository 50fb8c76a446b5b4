// Test helpers around Debian's `minisign` tool: key pairs and signatures made at test time (no secret key is
// kept in the tree), and the base64 form in which keys and signatures travel inside other texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varnex::testing_support {

struct MinisignKeyPair {
  std::filesystem::path public_key;  // the .pub file
  std::filesystem::path secret_key;  // unencrypted, 0600
  std::string public_text() const;
};

// Makes `dir/name.pub` and `dir/name.key` with `minisign -G -W`. Fails the running test on error.
MinisignKeyPair make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// The build's own key pair, made when configuring (the secret half stays in the build folder).
MinisignKeyPair build_update_key();

struct SignOptions {
  bool legacy = false;               // `-l`: the signature covers the bytes, not their digest
  std::string trusted_comment = {};  // `-t`; empty: the tool's default
};

// The text of the .minisig file that `minisign -S` writes for `file`. Fails the running test on error.
std::string minisign_sign(const std::filesystem::path& secret_key, const std::filesystem::path& file,
                          const SignOptions& options = {});

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace varnex::testing_support
