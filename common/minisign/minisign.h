// Verifying minisign signatures with libsodium: public-key and signature texts as the `minisign` tool writes
// them, the standard base64 form in which they travel inside other texts, a streaming verifier that reads a
// file once in bounded chunks, and the global signature alone (which covers the trusted comment, not the file).
//
//   auto key = minisign::parse_public_key(key_text);
//   auto sig = minisign::parse_signature(sig_text);
//   auto v = minisign::StreamVerifier::start(*key, *sig);   // refuses another key, or a legacy signature
//   v->update(chunk); ...
//   auto trusted_comment = v->finish();                      // both signatures hold
#pragma once

#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace varnex::minisign {

// How much of a file is read and hashed at a time.
inline constexpr std::size_t kChunkSize = 1024 * 1024;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Prehashed,  // "ED": the signature covers the BLAKE2b-512 digest of the file
  Legacy,     // "Ed": the signature covers the file's bytes themselves
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the third line without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The verifier's own texts.
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kLegacyRefused =
    "Legacy signatures are not supported: only prehashed (non-legacy) signatures are accepted";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// Standard base64 (RFC 4648 alphabet, "=" padding required, nothing else allowed) to bytes.
Result<std::string> decode_base64(std::string_view text);

// The text of a minisign public-key file: an untrusted-comment line and the base64 key line (algorithm "Ed",
// key id, Ed25519 key). An empty text is refused, so a build without a key verifies nothing.
Result<PublicKey> parse_public_key(std::string_view text);
// The text of a .minisig file: untrusted comment, signature line, "trusted comment: …", global signature.
Result<Signature> parse_signature(std::string_view text);

// Checks the global signature alone (signature bytes followed by the trusted comment) and returns the trusted
// comment. This proves who wrote the comment without the signed file; it says nothing about the file.
Result<std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Keys and signatures that travel inside other texts (a build setting, a manifest field, a command argument):
// standard base64 of the whole key file's or .minisig file's text. Each step fails with its own text:
//   "Failed to decode public key from base64: {}", "Failed to convert public key to string: {}",
//   "Failed to parse public key: {}"; and "Failed to decode signature: {}", "Failed to convert signature to
//   string: {}", "Failed to parse signature: {}".
// A signature text longer than kMaxSignatureBase64 is refused before it is decoded.
inline constexpr std::size_t kMaxSignatureBase64 = 4096;
Result<PublicKey> decode_public_key_base64(std::string_view text);
Result<Signature> decode_signature_base64(std::string_view text);

enum class LegacySignatures { Refused, Accepted };

// One verification fed in pieces. A prehashed signature keeps only the hash state; a legacy one (accepted only
// when asked) covers the bytes themselves, so the verifier keeps everything it is fed.
class StreamVerifier {
 public:
  // Fails with kOtherKey when the key ids differ, with kLegacyRefused for a legacy signature not accepted.
  static Result<StreamVerifier> start(const PublicKey& key, const Signature& signature,
                                      LegacySignatures legacy = LegacySignatures::Refused);
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;
  ~StreamVerifier();

  void update(std::string_view bytes);
  // Feeds what the open file `fd` holds from its offset to its end, kChunkSize bytes at a time; 0, or the errno
  // value of the read that failed.
  int update_from(int fd);
  // The trusted comment when the signature over the data and the global signature both hold, else
  // kVerificationFailed. The verifier is spent afterwards.
  Result<std::string> finish();

 private:
  struct State;
  explicit StreamVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace varnex::minisign
