/*
 * Checks the parsers, the streaming verifier and the base64 forms against signatures made during
 * each test. The fixture creates two key pairs, sign writes data to a file and returns its
 * signature text, and verify runs the whole path from parsing through chunked updates to finish.
 * with_line swaps one line of a good signature to see whether the edit is noticed. Most cases sit
 * in tables whose rows pair an input with the expected comment, error or decoded bytes.
 */
#include "common/minisign/minisign.h"

#include "common/testing/minisign_tools.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace varnex::minisign {
namespace {

namespace ts = varnex::testing_support;
namespace fsys = std::filesystem;

// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete before it is signed.
void write(const fsys::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Feeds `data` in chunks of kChunkSize, as a file would be read.
Result<std::string> verify(const std::string& key_text, const std::string& sig_text, const std::string& data,
                           LegacySignatures legacy = LegacySignatures::Refused) {
  // Errors before finish get a stage prefix while finish's own text comes back bare; the tables
  // below use this to tell a refusal in start from a signature that does not hold.
  auto key = parse_public_key(key_text);
  if (!key) return err("key: " + key.error());
  auto sig = parse_signature(sig_text);
  if (!sig) return err("signature: " + sig.error());
  auto v = StreamVerifier::start(*key, *sig, legacy);
  if (!v) return err("start: " + v.error());
  // substr shortens the last piece: one MiB and one byte gives pieces of 1048576 and 1 bytes.
  // Empty data feeds nothing, and finish then checks the signature over zero bytes.
  for (std::size_t at = 0; at < data.size(); at += kChunkSize) v->update(std::string_view(data).substr(at, kChunkSize));
  return v->finish();
}

// Replaces line `index` (0-based) of a signature text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // at throws when the text has no such line, so a wrong index cannot pass unnoticed. The rebuilt
  // text ends each line with a newline, the last included.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// gtest builds a fresh fixture for each test, so keys and the file counter are not shared between
// tests. The second pair provides well-formed signatures and keys whose key id differs.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = ts::make_minisign_key(dir_.path(), "signer");
    other_ = ts::make_minisign_key(dir_.path(), "other");
  }
  // Signs `data` (written to a file of its own) and returns the signature text.
  std::string sign(const std::string& data, const ts::SignOptions& options = {}, const ts::MinisignKeyPair* by = nullptr) {
    // The counter is raised first, so names run data-1, data-2 and so on, and a second signing
    // does not overwrite the earlier file. A null by means key_.
    const auto file = dir_.path() / ("data-" + std::to_string(++files_));
    write(file, data);
    return ts::minisign_sign((by ? *by : key_).secret_key, file, options);
  }

  ts::TempDir dir_;
  ts::MinisignKeyPair key_, other_;
  int files_ = 0;
};

TEST_F(MinisignTest, PrehashedSignaturesVerifyOverTheWholeStreamAndNothingElse) {
  // Exactly kChunkSize bytes, so the rows built from it end on a chunk boundary or one byte past
  // it. Changing that one byte shows that the second piece reaches the hash.
  const std::string mib(kChunkSize, 'x');
  struct Case {
    const char* what;
    std::string signed_data;
    std::string checked_data;
    bool ok;
  } cases[] = {
      {"unchanged", "installer bytes", "installer bytes", true},
      {"empty file", "", "", true},
      {"exactly one chunk", mib, mib, true},
      {"one chunk and one byte", mib + "y", mib + "y", true},
      {"one byte changed", "installer bytes", "installer bytez", false},
      {"one byte appended", "installer bytes", "installer bytes!", false},
      {"last byte of the second chunk changed", mib + "y", mib + "z", false},
      {"truncated", "installer bytes", "installer byte", false},
  };
  for (const auto& c : cases) {
    auto r = verify(key_.public_text(), sign(c.signed_data, {.trusted_comment = "version:1.2.3"}), c.checked_data);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, "version:1.2.3") << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), kVerificationFailed) << c.what;
    }
  }
}

TEST_F(MinisignTest, CommentsSignaturesAndKeysAreTold) {
  const std::string data = "package";
  const std::string sig = sign(data, {.trusted_comment = "version:2.0.0 file:setup.exe"});
  // The untrusted comment is covered by neither signature, so editing it changes nothing. The
  // edited trusted comment gets past start and the signature over the data, then fails at the
  // global signature.
  struct Case {
    const char* what;
    std::string key;
    std::string sig;
    LegacySignatures legacy;
    std::string expected;  // the trusted comment, or the error
  } cases[] = {
      {"edited untrusted comment", key_.public_text(), with_line(sig, 0, "untrusted comment: something else"),
       LegacySignatures::Refused, "version:2.0.0 file:setup.exe"},
      {"edited trusted comment", key_.public_text(), with_line(sig, 2, "trusted comment: version:9.0.0 file:setup.exe"),
       LegacySignatures::Refused, "The signature verification failed"},
      {"another key", other_.public_text(), sig, LegacySignatures::Refused, "start: " + std::string(kOtherKey)},
      {"signed by the other key", key_.public_text(), sign(data, {}, &other_), LegacySignatures::Refused,
       "start: " + std::string(kOtherKey)},
      {"legacy signature", key_.public_text(), sign(data, {.legacy = true, .trusted_comment = "old"}),
       LegacySignatures::Refused, "start: " + std::string(kLegacyRefused)},
      {"legacy signature, accepted", key_.public_text(), sign(data, {.legacy = true, .trusted_comment = "old"}),
       LegacySignatures::Accepted, "old"},
      {"prehashed signature with legacy accepted", key_.public_text(), sig, LegacySignatures::Accepted,
       "version:2.0.0 file:setup.exe"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.key, c.sig, data, c.legacy);
    std::string got = r.ok() ? *r : r.error();
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // A legacy signature over other bytes fails like a prehashed one.
  auto legacy = verify(key_.public_text(), sign(data, {.legacy = true}), data + "!", LegacySignatures::Accepted);
  // Accepting legacy signatures lifts the refusal in start, not the check: the signature covers
  // "package" and the verifier was fed "package!".
  EXPECT_EQ(legacy.ok() ? "ok" : legacy.error(), kVerificationFailed);
}

TEST_F(MinisignTest, TheGlobalSignatureVouchesForTheCommentWithoutTheFile) {
  const std::string sig_text = sign("anything", {.trusted_comment = "version:3.1.0"});
  auto key = parse_public_key(key_.public_text());
  ASSERT_TRUE(key.ok()) << key.error();
  auto sig = parse_signature(sig_text);
  ASSERT_TRUE(sig.ok()) << sig.error();
  auto comment = verify_trusted_comment(*key, *sig);
  ASSERT_TRUE(comment.ok()) << comment.error();
  EXPECT_EQ(*comment, "version:3.1.0");

  // The edited text is still well formed, so parsing succeeds and the mismatch shows at the global
  // signature.
  auto edited = parse_signature(with_line(sig_text, 2, "trusted comment: version:3.0.9"));
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(verify_trusted_comment(*key, *edited).error(), kVerificationFailed);
  auto other = parse_public_key(other_.public_text());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(verify_trusted_comment(*other, *sig).error(), kOtherKey);
}

TEST_F(MinisignTest, MalformedTextsAreRefused) {
  const std::string sig = sign("x");
  const std::string key = key_.public_text();
  const std::string comment_line = key.substr(0, key.find('\n'));
  std::string key_line = key.substr(key.find('\n') + 1);
  key_line.pop_back();  // its line end
  EXPECT_EQ(parse_public_key("").error(), "the public key is empty");
  EXPECT_EQ(parse_public_key("\n\n").error(), "the public key is empty");
  EXPECT_FALSE(parse_public_key(key_line).ok()) << "no comment line";
  EXPECT_FALSE(parse_public_key(key + "more\n").ok()) << "a third line";
  // The 42 key bytes take 56 characters without padding. Cutting 4 leaves 52, which decode to 39
  // bytes, so the length check refuses the line and not the decoder.
  EXPECT_FALSE(parse_public_key(comment_line + "\n" + key_line.substr(0, key_line.size() - 4) + "\n").ok())
      << "a short key line";
  EXPECT_TRUE(parse_public_key(comment_line + "\r\n" + key_line + "\r\n").ok()) << "CRLF line ends";
  EXPECT_FALSE(parse_signature("").ok());
  EXPECT_FALSE(parse_signature(with_line(sig, 2, "comment: x")).ok()) << "no trusted-comment prefix";
  EXPECT_FALSE(parse_signature(with_line(sig, 1, "RUQ!")).ok()) << "bad base64";
  // "AAAA" is valid base64 for 3 bytes, so it is the 64-byte check that refuses it.
  EXPECT_FALSE(parse_signature(with_line(sig, 3, "AAAA")).ok()) << "short global signature";
  EXPECT_FALSE(parse_signature(sig + "extra\n").ok()) << "a fifth line";
}

TEST(MinisignBase64, OnlyStandardPaddedBase64Decodes) {
  // In "+/8=" the characters stand for 62, 63 and 60, whose bits give the bytes fb ff; the
  // URL-safe "-" and "_" are refused. An empty text decodes successfully to an empty string, which
  // is why refusal is marked by nullptr and not by "".
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: refused
  } cases[] = {
      {"aGk=", "hi"}, {"aGk", nullptr},   {"aG k=", nullptr}, {"aGk=\n", nullptr},
      {"aGk_", nullptr}, {"", ""},        {"+/8=", "\xfb\xff"}, {"-_8=", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    if (c.decoded) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.decoded) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
}

}  // namespace
}  // namespace varnex::minisign

namespace varnex::minisign {
namespace {

TEST_F(MinisignTest, Base64FormsNameTheStepThatFailed) {
  const std::string key_text = key_.public_text();
  const std::string sig_text = sign("x");
  auto key = decode_public_key_base64(ts::base64(key_text));
  ASSERT_TRUE(key.ok()) << key.error();
  // The form a build setting carries is the same key as the file. (Its length is not fixed: minisign writes
  // the key id in the comment without leading zeros.)
  auto from_file = parse_public_key(key_text);
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(key->key_id, from_file->key_id);
  EXPECT_EQ(key->key, from_file->key);
  auto sig = decode_signature_base64(ts::base64(sig_text));
  ASSERT_TRUE(sig.ok()) << sig.error();

  // The bytes ff fe and c3 28 survive base64 but are not UTF-8: c3 needs a continuation byte and
  // 28 is not one. A key text given as a signature gets as far as parsing, where it has 2 lines
  // and not 4. The run of 4100 characters is a multiple of 4 and would decode, so it is the length
  // limit that stops it.
  struct Case {
    std::string got;
    std::string expected_start;
  } cases[] = {
      {decode_public_key_base64("").error(), "Failed to parse public key: the public key is empty"},
      {decode_public_key_base64("not base64").error(), "Failed to decode public key from base64: "},
      {decode_public_key_base64(ts::base64("\xff\xfe")).error(), "Failed to convert public key to string: "},
      {decode_public_key_base64(ts::base64("one line")).error(), "Failed to parse public key: "},
      {decode_signature_base64("%%%").error(), "Failed to decode signature: "},
      {decode_signature_base64(ts::base64("\xc3(")).error(), "Failed to convert signature to string: "},
      {decode_signature_base64(ts::base64(key_text)).error(), "Failed to parse signature: "},
      {decode_signature_base64(std::string(kMaxSignatureBase64 + 4, 'A')).error(),
       "Failed to decode signature: the text is 4100 characters long, over the limit of 4096"},
  };
  // Just the start is compared, because the inner step's own text can follow it; a failing row
  // prints the full error.
  for (const auto& c : cases) EXPECT_EQ(c.got.substr(0, c.expected_start.size()), c.expected_start) << c.got;
}

}  // namespace
}  // namespace varnex::minisign
