#include "common/ssh/openssh_key.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <memory>

#include "common/ssh/bcrypt_pbkdf.h"

namespace varnex::ssh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

constexpr std::string_view kArmorBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kArmorEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

struct Curve {
  std::string_view type;
  std::string_view name;     // the curve name inside the key
  const char* openssl_group;
  const EVP_MD* (*digest)();
};
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", &EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", &EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", &EVP_sha512},
};

const Curve* curve_of(std::string_view type) {
  for (const auto& c : kCurves)
    if (c.type == type) return &c;
  return nullptr;
}

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

template <typename Buffer = Bytes>
Result<Buffer> base64_decode(std::string_view text) {
  Buffer out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return err("invalid base64");
  out.resize(len);
  return out;
}

// Reads the public fields of a known key type after its type name and writes the canonical blob.
// `with_private` reads the private fields too (as the private section lays them out) and checks them.
bool read_key_fields(std::string_view type, WireReader& r, Bytes& blob, bool with_private, std::string& why) {
  WireWriter w(blob);
  w.string(type);
  if (type == "ssh-ed25519") {
    auto pk = r.string();
    if (!r.ok() || pk.size() != crypto_sign_PUBLICKEYBYTES) return why = "bad ed25519 public key", false;
    w.string(pk);
    if (with_private) {
      auto sk = r.string();
      if (!r.ok() || sk.size() != crypto_sign_SECRETKEYBYTES) return why = "bad ed25519 private key", false;
      // The private half carries its public key: it must be the one named.
      if (sodium_memcmp(sk.data() + 32, pk.data(), 32) != 0) return why = "ed25519 public key does not match", false;
    }
    return true;
  }
  if (const Curve* c = curve_of(type)) {
    std::string curve = r.text();
    auto q = r.string();
    if (!r.ok() || curve != c->name || q.empty()) return why = "bad ecdsa public key", false;
    w.string(curve);
    w.string(q);
    if (with_private) {
      r.mpint();
      if (!r.ok()) return why = "bad ecdsa private key", false;
    }
    return true;
  }
  if (type == "ssh-rsa") {
    if (with_private) {
      auto n = r.mpint();
      auto e = r.mpint();
      for (int i = 0; i < 4; ++i) r.mpint();  // d, iqmp, p, q
      if (!r.ok() || n.empty() || e.empty()) return why = "bad rsa key", false;
      w.mpint(e);
      w.mpint(n);
    } else {
      auto e = r.mpint();
      auto n = r.mpint();
      if (!r.ok() || n.empty() || e.empty()) return why = "bad rsa public key", false;
      w.mpint(e);
      w.mpint(n);
    }
    return true;
  }
  if (type == "ssh-dss") {
    for (int i = 0; i < 4; ++i) w.mpint(r.mpint());  // p, q, g, y
    if (with_private) r.mpint();                      // x
    if (!r.ok()) return why = "bad dsa key", false;
    return true;
  }
  why = fmt::format("unsupported key type {}", type);
  return false;
}

struct CipherInfo {
  std::string_view name;
  std::size_t key_len, iv_len, block, tag_len;
  const EVP_CIPHER* (*evp)();  // null for chacha20-poly1305
};
constexpr CipherInfo kCiphers[] = {
    {"none", 0, 0, 8, 0, nullptr},
    {"aes128-ctr", 16, 16, 16, 0, &EVP_aes_128_ctr},
    {"aes192-ctr", 24, 16, 16, 0, &EVP_aes_192_ctr},
    {"aes256-ctr", 32, 16, 16, 0, &EVP_aes_256_ctr},
    {"aes128-cbc", 16, 16, 16, 0, &EVP_aes_128_cbc},
    {"aes256-cbc", 32, 16, 16, 0, &EVP_aes_256_cbc},
    {"aes128-gcm@openssh.com", 16, 12, 16, 16, &EVP_aes_128_gcm},
    {"aes256-gcm@openssh.com", 32, 12, 16, 16, &EVP_aes_256_gcm},
    {"chacha20-poly1305@openssh.com", 64, 0, 8, 16, nullptr},
};

const CipherInfo* cipher_of(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

using DecryptResult = BasicResult<SecretBytes, DecryptFailure>;

DecryptFailure failure(std::string message) { return DecryptFailure{false, std::move(message)}; }
DecryptFailure wrong() { return DecryptFailure{true, "wrong passphrase"}; }

DecryptResult decrypt_section(const CipherInfo& c, Span key, Span iv, Span in, Span tag) {
  SecretBytes out(in.size());
  if (c.name == "chacha20-poly1305@openssh.com") {
    // OpenSSH's construction: the first 32 key bytes drive the payload, sequence number 0 is the nonce, the
    // Poly1305 key is block 0 of the stream and the payload starts at block 1.
    std::uint8_t nonce[8] = {0};
    std::uint8_t poly_key[32] = {0};
    crypto_stream_chacha20_xor_ic(poly_key, poly_key, sizeof poly_key, nonce, 0, key.data());
    int bad = crypto_onetimeauth_poly1305_verify(tag.data(), in.data(), in.size(), poly_key);
    sodium_memzero(poly_key, sizeof poly_key);
    if (bad != 0) return wrong();
    crypto_stream_chacha20_xor_ic(out.data(), in.data(), in.size(), nonce, 1, key.data());
    return out;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = c.evp();
  bool gcm = c.tag_len > 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1) return failure(openssl_error());
  if (gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
    return failure(openssl_error());
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) return failure(openssl_error());
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  if (!in.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
    return failure(openssl_error());
  if (gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                 const_cast<std::uint8_t*>(tag.data())) != 1)
    return failure(openssl_error());
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    ERR_clear_error();
    if (gcm) return wrong();
    return failure("decryption failed");
  }
  return out;
}

// Reads the (decrypted) private section: check values, one key, its comment and the padding.
BasicResult<PrivateKey, DecryptFailure> read_private_section(Span section) {
  WireReader r(section);
  std::uint32_t check1 = r.u32();
  std::uint32_t check2 = r.u32();
  if (!r.ok()) return failure("truncated private section");
  if (check1 != check2) return wrong();
  auto key = PrivateKey::read(r);
  if (!key) return failure(key.error());
  std::string comment = r.text();
  if (!r.ok()) return failure("truncated private section");
  auto pad = r.rest();
  for (std::size_t i = 0; i < pad.size(); ++i)
    if (pad[i] != static_cast<std::uint8_t>(i + 1)) return failure("bad padding in private section");
  PrivateKey k = std::move(key).value();
  k.set_comment(std::move(comment));
  return k;
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn(Span magnitude) {
  BIGNUM* b = BN_secure_new();
  if (b) BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), b);
  return Bn(b);
}

struct ParamsDeleter {
  void operator()(OSSL_PARAM* p) const {
    for (OSSL_PARAM* q = p; q && q->key; ++q)
      if (q->data) OPENSSL_cleanse(q->data, q->data_size);
    OSSL_PARAM_free(p);
  }
};
using Params = std::unique_ptr<OSSL_PARAM, ParamsDeleter>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;

Result<PKey> pkey_from(const char* type, OSSL_PARAM_BLD* bld) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return err(openssl_error());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return err(openssl_error());
  return PKey(raw, EVP_PKEY_free);
}

Result<Bytes> digest_sign(EVP_PKEY* key, const EVP_MD* md, Span data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    return err(openssl_error());
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return err(openssl_error());
  sig.resize(len);
  return sig;
}

Bytes signature_blob(std::string_view algorithm, Span sig) {
  Bytes out;
  WireWriter w(out);
  w.string(algorithm);
  w.string(sig);
  return out;
}

Result<Bytes> sign_rsa(WireReader& r, Span data, std::uint32_t flags) {
  auto n = r.mpint(), e = r.mpint(), d = r.mpint(), iqmp = r.mpint(), p = r.mpint(), q = r.mpint();
  if (!r.ok()) return err("rsa key: malformed key fields");
  Bn bn_n = bn(n), bn_e = bn(e), bn_d = bn(d), bn_p = bn(p), bn_q = bn(q), bn_iqmp = bn(iqmp);
  Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), tmp(BN_secure_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_secure_new(), BN_CTX_free);
  if (!bn_n || !bn_e || !bn_d || !bn_p || !bn_q || !bn_iqmp || !dmp1 || !dmq1 || !tmp || !bctx ||
      !BN_sub(tmp.get(), bn_p.get(), BN_value_one()) || !BN_mod(dmp1.get(), bn_d.get(), tmp.get(), bctx.get()) ||
      !BN_sub(tmp.get(), bn_q.get(), BN_value_one()) || !BN_mod(dmq1.get(), bn_d.get(), tmp.get(), bctx.get()))
    return err(fmt::format("rsa key: {}", openssl_error()));
  BldPtr bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_iqmp.get()))
    return err(fmt::format("rsa key: {}", openssl_error()));
  auto key = pkey_from("RSA", bld.get());
  if (!key) return err(fmt::format("rsa key: {}", key.error()));
  // Never the SHA-1 form: SHA-256 when asked for, SHA-512 otherwise.
  bool sha256 = (flags & kRsaSha256Flag) != 0;
  auto sig = digest_sign(key->get(), sha256 ? EVP_sha256() : EVP_sha512(), data);
  if (!sig) return err(fmt::format("rsa signature: {}", sig.error()));
  return signature_blob(sha256 ? "rsa-sha2-256" : "rsa-sha2-512", *sig);
}

Result<Bytes> sign_ecdsa(const Curve& c, WireReader& r, Span data) {
  r.text();
  auto q = r.string();
  auto d = r.mpint();
  if (!r.ok()) return err("sign: malformed key fields");
  Bn bn_d = bn(d);
  BldPtr bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn_d || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.openssl_group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn_d.get()))
    return err(fmt::format("sign: {}", openssl_error()));
  auto key = pkey_from("EC", bld.get());
  if (!key) return err(fmt::format("sign: {}", key.error()));
  auto der = digest_sign(key->get(), c.digest(), data);
  if (!der) return err(fmt::format("sign: {}", der.error()));
  const unsigned char* p = der->data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())),
                                                            ECDSA_SIG_free);
  if (!sig) return err(fmt::format("sign: {}", openssl_error()));
  auto magnitude = [](const BIGNUM* v) {
    Bytes b(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, b.data());
    return b;
  };
  Bytes inner;
  WireWriter w(inner);
  w.mpint(magnitude(ECDSA_SIG_get0_r(sig.get())));
  w.mpint(magnitude(ECDSA_SIG_get0_s(sig.get())));
  return signature_blob(c.type, inner);
}

}  // namespace

bool is_certificate_type(std::string_view type) {
  constexpr std::string_view suffix = "-cert-v01@openssh.com";
  return type.size() > suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
}

Result<PublicKey> parse_public_key_blob(Span blob) {
  WireReader r(blob);
  std::string type = r.text();
  if (!r.ok() || type.empty()) return err("malformed public key");
  PublicKey key{type, {}};
  static constexpr std::string_view kKnown[] = {"ssh-ed25519", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256",
                                                "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  bool known = false;
  for (auto k : kKnown) known = known || k == type;
  if (!known) {
    key.blob.assign(blob.begin(), blob.end());
    return key;
  }
  std::string why;
  if (!read_key_fields(type, r, key.blob, false, why)) return err(why);
  if (!r.at_end()) return err("trailing bytes after public key");
  return key;
}

std::string fingerprint_sha256(const PublicKey& key) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.blob.data(), key.blob.size(), digest);
  char b64[sodium_base64_ENCODED_LEN(SHA256_DIGEST_LENGTH, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return std::string("SHA256:") + b64;
}

Result<PublicKeyLine> parse_public_key_line(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto next_field = [&](std::string_view& s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    auto f = s.substr(i, j - i);
    s.remove_prefix(j);
    return f;
  };
  std::string_view rest = line;
  auto type = next_field(rest);
  auto data = next_field(rest);
  if (type.empty() || data.empty()) return err("not a public key line");
  auto blob = base64_decode(data);
  if (!blob) return err(blob.error());
  auto key = parse_public_key_blob(*blob);
  if (!key) return err(key.error());
  if (key->algorithm != type) return err("key type does not match its blob");
  std::size_t a = 0;
  while (a < rest.size() && is_space(rest[a])) ++a;
  std::size_t b = rest.size();
  while (b > a && is_space(rest[b - 1])) --b;
  return PublicKeyLine{std::move(key).value(), std::string(rest.substr(a, b - a))};
}

Result<PrivateKey> PrivateKey::read(WireReader& r) {
  std::string type = r.text();
  if (!r.ok()) return err("truncated key");
  if (is_certificate_type(type)) return err(fmt::format("certificate keys are not supported ({})", type));
  auto before = r.rest();
  PrivateKey k;
  k.public_key_.algorithm = type;
  std::string why;
  if (!read_key_fields(type, r, k.public_key_.blob, true, why)) return err(why);
  auto fields = before.first(before.size() - r.rest().size());
  k.fields_.assign(fields.begin(), fields.end());
  return k;
}

Result<KeyFile> parse_key_file(std::string_view text) {
  auto begin = text.find(kArmorBegin);
  if (begin == std::string_view::npos) return err("missing the OPENSSH PRIVATE KEY armour");
  auto body_start = begin + kArmorBegin.size();
  auto end = text.find(kArmorEnd, body_start);
  if (end == std::string_view::npos) return err("missing the end of the OPENSSH PRIVATE KEY armour");
  auto decoded = base64_decode<SecretBytes>(text.substr(body_start, end - body_start));
  if (!decoded) return err(decoded.error());
  Span data(*decoded);
  if (data.size() < kMagic.size() ||
      std::string_view(reinterpret_cast<const char*>(data.data()), kMagic.size()) != kMagic)
    return err("not in the openssh-key-v1 format");
  WireReader r(data.subspan(kMagic.size()));
  KeyFile f;
  f.cipher = r.text();
  f.kdf = r.text();
  auto opts = r.string();
  f.kdf_options.assign(opts.begin(), opts.end());
  std::uint32_t nkeys = r.u32();
  auto pub = r.string();
  auto priv = r.string();
  if (!r.ok()) return err("truncated key file");
  if (nkeys != 1) return err(fmt::format("a key file must hold one key, not {}", nkeys));
  const CipherInfo* c = cipher_of(f.cipher);
  if (!c) return err(fmt::format("unknown cipher {}", f.cipher));
  if ((f.cipher == "none") != (f.kdf == "none")) return err("cipher and kdf disagree");
  if (f.kdf != "none" && f.kdf != "bcrypt") return err(fmt::format("unknown kdf {}", f.kdf));
  if (priv.size() % c->block != 0) return err("private section is not a whole number of cipher blocks");
  auto tag = r.rest();
  if (tag.size() != c->tag_len) return err("bad authentication tag length");
  auto key = parse_public_key_blob(pub);
  if (!key) return err(key.error());
  f.public_key = std::move(key).value();
  f.private_section.assign(priv.begin(), priv.end());
  f.tag.assign(tag.begin(), tag.end());
  return f;
}

Result<PrivateKey> open_key_file(const KeyFile& file) {
  if (file.encrypted()) return err("the key is protected by a passphrase");
  auto k = read_private_section(file.private_section);
  if (!k) return err(k.error().message);
  return std::move(k).value();
}

BasicResult<PrivateKey, DecryptFailure> decrypt_key_file(const KeyFile& file, std::string_view passphrase) {
  if (!file.encrypted()) return read_private_section(file.private_section);
  const CipherInfo* c = cipher_of(file.cipher);
  if (!c) return failure(fmt::format("unknown cipher {}", file.cipher));
  WireReader opts(file.kdf_options);
  auto salt = opts.string();
  std::uint32_t rounds = opts.u32();
  if (!opts.ok() || !opts.at_end()) return failure("malformed kdf options");
  SecretBytes material(c->key_len + c->iv_len);
  if (auto s = bcrypt_pbkdf(passphrase, salt, material, rounds); !s) return failure(s.error());
  Span all(material);
  auto plain = decrypt_section(*c, all.first(c->key_len), all.subspan(c->key_len), file.private_section, file.tag);
  if (!plain) return plain.error();
  return read_private_section(*plain);
}

Result<Bytes> sign(const PrivateKey& key, Span data, std::uint32_t flags) {
  const std::string& type = key.public_key().algorithm;
  WireReader r(key.fields_);
  if (type == "ssh-ed25519") {
    r.string();
    auto sk = r.string();
    std::uint8_t sig[crypto_sign_BYTES];
    if (!r.ok() || crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk.data()) != 0)
      return err("sign: ed25519 signature failed");
    return signature_blob(type, Span(sig, sizeof sig));
  }
  if (const Curve* c = curve_of(type)) return sign_ecdsa(*c, r, data);
  if (type == "ssh-rsa") return sign_rsa(r, data, flags);
  return err(fmt::format("sign: unsupported algorithm {}", type));
}

}  // namespace varnex::ssh
