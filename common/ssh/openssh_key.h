// OpenSSH keys as the SSH tools write them: private key files in the openssh-key-v1 format (plain, or protected
// with a passphrase through the bcrypt KDF and aes*-ctr, aes*-gcm or chacha20-poly1305), public key lines and
// blobs, SHA-256 fingerprints, and signatures in the SSH wire form. Ed25519, ECDSA (P-256/384/521) and RSA keys
// sign; DSA keys are read but cannot sign.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/ssh/secret_bytes.h"
#include "common/ssh/wire.h"

namespace varnex::ssh {

struct PublicKey {
  std::string algorithm;           // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ... or any other name
  std::vector<std::uint8_t> blob;  // the wire form; canonical for the key types read here
  bool operator==(const PublicKey&) const = default;
};

// A blob of a known type is checked and re-encoded canonically, so two encodings of one key compare equal;
// a blob of another type is kept as it is.
Result<PublicKey> parse_public_key_blob(std::span<const std::uint8_t> blob);

// "SHA256:" and the unpadded base64 of the SHA-256 digest of the blob (43 characters).
std::string fingerprint_sha256(const PublicKey& key);

struct PublicKeyLine {
  PublicKey key;
  std::string comment;
};
// One line of a .pub file: "type base64 [comment]".
Result<PublicKeyLine> parse_public_key_line(std::string_view line);

// A decrypted private key. Its private fields live in wiped memory; copies are explicit.
class PrivateKey {
 public:
  const PublicKey& public_key() const { return public_key_; }
  const std::string& comment() const { return comment_; }
  void set_comment(std::string comment) { comment_ = std::move(comment); }
  PrivateKey clone() const { return *this; }
  PrivateKey(PrivateKey&&) = default;
  PrivateKey& operator=(PrivateKey&&) = default;

  // Reads a key type and its private fields as the key file's private section and the agent's add request
  // write them (the comment that follows is not read). A certificate type is refused.
  static Result<PrivateKey> read(WireReader& reader);

 private:
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  friend Result<std::vector<std::uint8_t>> sign(const PrivateKey&, std::span<const std::uint8_t>, std::uint32_t);
  PublicKey public_key_;
  std::string comment_;
  SecretBytes fields_;  // the type-specific fields as encoded
};

// True for the OpenSSH certificate key types ("...-cert-v01@openssh.com").
bool is_certificate_type(std::string_view type);

// A private key file as read, before any decryption.
struct KeyFile {
  std::string cipher;  // "none" when not protected
  std::string kdf;
  std::vector<std::uint8_t> kdf_options;
  PublicKey public_key;  // from the file's clear header
  SecretBytes private_section;  // plain key material when the file is not protected
  std::vector<std::uint8_t> tag;  // the authentication tag of aead ciphers
  bool encrypted() const { return cipher != "none"; }
};

Result<KeyFile> parse_key_file(std::string_view text);

// The key of an unprotected file.
Result<PrivateKey> open_key_file(const KeyFile& file);

struct DecryptFailure {
  bool wrong_passphrase = false;  // the check values or the cipher's tag did not match
  std::string message;
};
BasicResult<PrivateKey, DecryptFailure> decrypt_key_file(const KeyFile& file, std::string_view passphrase);

// The SSH agent's sign-request flag that asks for an RSA SHA-256 signature (else SHA-512).
constexpr std::uint32_t kRsaSha256Flag = 2;

// The signature blob (string algorithm, string signature). Errors: "rsa key: {}", "rsa signature: {}",
// "sign: {}".
Result<std::vector<std::uint8_t>> sign(const PrivateKey& key, std::span<const std::uint8_t> data, std::uint32_t flags);

}  // namespace varnex::ssh
