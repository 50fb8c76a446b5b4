/*
 * Turns minisign key and signature texts into fixed-size structs and checks Ed25519 signatures
 * with libsodium. Text passes through split_lines and decode_base64 into the two parsers; the
 * base64 forms put one more decoding and a UTF-8 check in front of them. A file is checked by
 * start, then update or update_from in file order, then finish once, which ends in
 * verify_trusted_comment. Failures come back as texts in a Result, except that update_from returns
 * an errno value.
 */
#include "common/minisign/minisign.h"

#include "common/text/decode.h"

#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varnex::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so 0 and 1 both count as ready. The static runs it once, even with several threads, and
  // remembers a failure too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The text's lines without their line ends ("\n" or "\r\n"); one final line end and trailing empty lines are
// not lines of their own.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. For "a\r\n" the newline is
  // found at 2, the view loses its carriage return, and start becomes 3, which ends the loop.
  // Empty lines in the middle stay and count.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// substr clamps to what s holds, so a shorter s compares unequal and does not throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return err("the crypto library could not be initialised");
  // Three bytes for each full group of four characters, plus three for a remainder: "aGk=" gets a
  // buffer of 6 and fills 2, and the resize below cuts it to that.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No characters are skipped and the whole text must be consumed, padding included.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return err("Invalid symbol or padding in base64 text");
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty()) return err("the public key is empty");
  if (lines.size() != 2 || !starts_with(lines[0], kUntrustedPrefix))
    return err("a public key is an untrusted comment line followed by the key line");
  auto raw = decode_base64(lines[1]);
  if (!raw) return err("invalid encoding of the key line: " + raw.error());
  // The layout is 2 algorithm bytes, 8 of key id and 32 of key. This check keeps the fixed-offset
  // copies below inside the decoded bytes.
  if (raw->size() != 2 + 8 + 32) return err(fmt::format("the key line holds {} bytes, not 42", raw->size()));
  if (raw->compare(0, 2, "Ed") != 0) return err("unsupported public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  // The count must be checked first, since lines[0] to lines[3] are indexed below.
  if (lines.size() != 4) return err(fmt::format("a signature has 4 lines, this text has {}", lines.size()));
  if (!starts_with(lines[0], kUntrustedPrefix)) return err("the first line is not an untrusted comment");
  if (!starts_with(lines[2], kTrustedPrefix)) return err("the third line is not a trusted comment");
  auto raw = decode_base64(lines[1]);
  if (!raw) return err("invalid encoding of the signature line: " + raw.error());
  if (raw->size() != 2 + 8 + 64) return err(fmt::format("the signature line holds {} bytes, not 74", raw->size()));
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) sig.algorithm = Algorithm::Prehashed;
  else if (raw->compare(0, 2, "Ed") == 0) sig.algorithm = Algorithm::Legacy;
  else return err("unsupported signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // The prefix includes the space after the colon, so the comment starts right behind it. It is
  // copied because the line is a view into the caller's text.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return err("invalid encoding of the global signature: " + global.error());
  if (global->size() != 64) return err(fmt::format("the global signature holds {} bytes, not 64", global->size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<PublicKey> decode_public_key_base64(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return err("Failed to decode public key from base64: " + bytes.error());
  if (!text::is_valid_utf8(*bytes)) return err("Failed to convert public key to string: invalid UTF-8");
  auto key = parse_public_key(*bytes);
  if (!key) return err("Failed to parse public key: " + key.error());
  return key;
}

Result<Signature> decode_signature_base64(std::string_view text) {
  if (text.size() > kMaxSignatureBase64)
    return err(fmt::format("Failed to decode signature: the text is {} characters long, over the limit of {}",
                           text.size(), kMaxSignatureBase64));
  auto bytes = decode_base64(text);
  if (!bytes) return err("Failed to decode signature: " + bytes.error());
  if (!text::is_valid_utf8(*bytes)) return err("Failed to convert signature to string: invalid UTF-8");
  auto sig = parse_signature(*bytes);
  if (!sig) return err("Failed to parse signature: " + sig.error());
  return sig;
}

Result<std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return err("the crypto library could not be initialised");
  if (signature.key_id != key.key_id) return err(std::string(kOtherKey));
  // The signed message is the 64 raw signature bytes directly followed by the comment, without
  // prefix or line end: "version:1.2.3" gives 64 + 13 = 77 bytes. Including the signature ties the
  // comment to it.
  std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  covered += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0)
    return err(std::string(kVerificationFailed));
  return signature.trusted_comment;
}

struct StreamVerifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
  std::string legacy_bytes;  // only for a legacy signature
  bool spent = false;
};

StreamVerifier::StreamVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here, where State is complete, because unique_ptr needs
// the full type to destroy it. A moved-from verifier holds no state and can just be destroyed or
// assigned to.
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;
StreamVerifier::~StreamVerifier() = default;

Result<StreamVerifier> StreamVerifier::start(const PublicKey& key, const Signature& signature,
                                             LegacySignatures legacy) {
  if (!sodium_ready()) return err("the crypto library could not be initialised");
  // The key id is compared before the algorithm, so a legacy signature by another key is reported
  // as another key.
  if (signature.key_id != key.key_id) return err(std::string(kOtherKey));
  if (signature.algorithm == Algorithm::Legacy && legacy == LegacySignatures::Refused)
    return err(std::string(kLegacyRefused));
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  // No key and a 64-byte output make this plain BLAKE2b-512; finish has to ask for the same
  // length.
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return StreamVerifier(std::move(state));
}

void StreamVerifier::update(std::string_view bytes) {
  if (state_->signature.algorithm == Algorithm::Legacy) {
    state_->legacy_bytes.append(bytes);
  } else {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
}

int StreamVerifier::update_from(int fd) {
  auto buffer = std::make_unique<char[]>(kChunkSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kChunkSize);
    if (n < 0) {
      // A read interrupted by a signal is repeated. Other errors end the feed with earlier chunks
      // already taken in, so the verifier then covers just part of the file.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
}

Result<std::string> StreamVerifier::finish() {
  if (state_->spent) return err(std::string(kVerificationFailed));
  // Marked before verifying, so a second call fails even after a success; the hash state cannot be
  // finalised twice.
  state_->spent = true;
  const auto& sig = state_->signature;
  int verified;
  if (sig.algorithm == Algorithm::Legacy) {
    verified = crypto_sign_verify_detached(sig.signature.data(),
                                           reinterpret_cast<const unsigned char*>(state_->legacy_bytes.data()),
                                           state_->legacy_bytes.size(), state_->key.key.data());
  } else {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_->hash, digest, sizeof digest);
    verified = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, state_->key.key.data());
  }
  if (verified != 0) return err(std::string(kVerificationFailed));
  // Reached when the signature over the data holds; the comment is handed out once the global
  // signature holds as well.
  return verify_trusted_comment(state_->key, sig);
}

}  // namespace varnex::minisign
