// `verify_signature` over real files signed at test time with Debian's minisign: the build's own key through
// the command table, and the edge cases of the streaming check with keys made here.
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/verify_signature.h"

#include "common/log/log.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/temp_dir.h"
#include "desktop/src/services/auto_updater/update_key.h"
#include "desktop/src/utils/app_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using nlohmann::json;
namespace ts = varnex::testing_support;
namespace fsys = std::filesystem;

// The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed and
// the file closed before the next line signs or checks it. An existing file is truncated, which
// lets a test replace a package under the same path.
void write(const fsys::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Line `index` of a signature text replaced.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  // Stops once `start` reaches the text's size, so a final newline adds no empty line at the end,
  // while a last line without one gains it. An `index` past the last line changes nothing.
  for (std::size_t i = 0; start < text.size(); ++i) {
    auto end = text.find('\n', start);
    // On a last line without a newline `end` is npos; the count `end - start` is then larger than
    // what is left and substr cuts it to the rest of the text.
    out += (i == index ? line : text.substr(start, end - start)) + "\n";
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Makes two fresh key pairs for each test. `sig` signs with `key_` unless told otherwise, while
// `check` verifies against `key_` in every call, so signing with `other_` gives a well-formed
// signature from the wrong key.
class VerifySignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = ts::make_minisign_key(dir_.path(), "publisher");
    other_ = ts::make_minisign_key(dir_.path(), "other");
  }
  fsys::path file(const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    write(p, bytes);
    return p;
  }
  std::string sig(const fsys::path& path, const ts::SignOptions& options = {}, const ts::MinisignKeyPair* by = nullptr) {
    return ts::minisign_sign((by ? *by : key_).secret_key, path, options);
  }
  // The outcome as the page would read it: "true" or the error text.
  std::string check(const fsys::path& path, const std::string& signature_text) {
    // Both texts are wrapped in base64 as a whole, the form verify_signature takes them in. A
    // successful result holding false would come back as "false", which no case expects, so it
    // cannot pass for a match.
    auto r = verify_signature(path.string(), ts::base64(signature_text), ts::base64(key_.public_text()));
    return r.ok() ? (*r ? "true" : "false") : r.error();
  }

  ts::TempDir dir_;
  ts::MinisignKeyPair key_, other_;
};

TEST_F(VerifySignatureTest, TheFileAndTheSignatureMustMatchByteForByte) {
  const std::string mib(1024 * 1024, 'm');
  const auto signed_file = file("setup.exe", "MZ installer");
  // One signature over "MZ installer" serves most cases: the changed file differs in its last
  // letter (r to s) and the appended one has a single "!" more, so one byte decides each outcome.
  const std::string good = sig(signed_file);
  const auto changed = file("changed.exe", "MZ installes");
  const auto appended = file("appended.exe", "MZ installer!");
  const std::string failed = "Signature verification failed: The signature verification failed";
  const std::string init = "Failed to initialize streaming signature verification: ";
  struct Case {
    const char* what;
    fsys::path path;
    std::string signature;
    std::string expected;
  } cases[] = {
      {"prehashed by the key", signed_file, good, "true"},
      {"one byte changed", changed, good, failed},
      {"one byte appended", appended, good, failed},
      {"edited trusted comment", signed_file, with_line(good, 2, "trusted comment: timestamp:0 file:setup.exe"), failed},
      {"edited untrusted comment", signed_file, with_line(good, 0, "untrusted comment: anything"), "true"},
      {"legacy signature", signed_file, sig(signed_file, {.legacy = true}),
       init + std::string(minisign::kLegacyRefused)},
      {"another key", signed_file, sig(signed_file, {}, &other_), init + std::string(minisign::kOtherKey)},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path, c.signature), c.expected) << c.what;

  // Sizes of 0, 1048576 and 1048577 bytes: no content at all, exactly 1 MiB, and one byte past it,
  // where a streaming reader that drops or repeats the remainder would compute a different hash.
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"empty", ""}, {"one-chunk", mib}, {"two-chunks", mib + "x"}}) {
    const auto p = file(name, bytes);
    EXPECT_EQ(check(p, sig(p)), "true") << name;
  }
}

TEST_F(VerifySignatureTest, InputsAreRefusedBeforeTheFileIsRead) {
  log::ScopedCapture capture;
  const auto p = file("setup.exe", "bytes");
  const std::string good = ts::base64(sig(p));
  const std::string key = ts::base64(key_.public_text());
  const auto fifo = dir_.path() / "pipe.exe";
  // Nobody opens the writing end, so a plain blocking open for reading would wait here, and
  // /dev/zero would supply bytes without end. Both have to be turned away by their file type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto missing = dir_.path() / "missing.exe";
  // The inputs show the order of the checks: the signature that is not base64 comes with a missing
  // file, yet the decoding error is expected, so the text is judged before the path is opened.
  struct Case {
    const char* what;
    std::string path;
    std::string signature;
    std::string key;
    std::string expected_start;
  } cases[] = {
      {"signature not base64", missing.string(), "not base64!", key, "Failed to decode signature: "},
      {"signature over the limit", p.string(), std::string(5000, 'A'), key,
       "Failed to decode signature: the text is 5000 characters long, over the limit of 4096"},
      {"no key built in", p.string(), good, "", "Failed to parse public key: the public key is empty"},
      {"missing file", missing.string(), good, key, "Failed to open file " + missing.string() + ": No such file"},
      {"a FIFO", fifo.string(), good, key, "Failed to open file " + fifo.string() + ": not a regular file"},
      {"a device", "/dev/zero", good, key, "Failed to open file /dev/zero: not a regular file"},
      {"a folder", dir_.path().string(), good, key, "Failed to open file " + dir_.path().string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = verify_signature(c.path, c.signature, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
    // Compares just the beginning, since some expected texts stop before the decoder's or the
    // system's own wording; the whole error is printed on a mismatch.
    EXPECT_EQ(r.error().substr(0, c.expected_start.size()), c.expected_start) << c.what << ": " << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what << " waited";
    // Each refusal must also reach the log, with the path and the same error text that the caller
    // gets.
    EXPECT_TRUE(capture.sink().contains("Signature verification failed for file " + c.path + ": " + r.error()))
        << c.what;
  }
}

// The command as the page calls it: the key built into this program, whose secret half the build keeps.
TEST(VerifySignatureCommand, TrustsTheBuildsKey) {
  ts::TempDir dir;
  const auto key = ts::build_update_key();
  ASSERT_TRUE(fsys::exists(key.secret_key)) << "configuring makes the build's key pair";
  // The program carries the base64 of the entire public key text, comment line included, so both
  // sides are compared in that form.
  EXPECT_EQ(ts::base64(key.public_text()), services::auto_updater::updater_public_key());
  // Masked to the permission bits, the mode must be exactly 0600: any right for group or others on
  // the secret key fails the test.
  EXPECT_EQ(fsys::status(key.secret_key).permissions() & fsys::perms::all,
            fsys::perms::owner_read | fsys::perms::owner_write);
  const auto p = dir.path() / "Varnex Desktop_3.1.0_x64-setup.exe";
  write(p, "MZ package");
  const std::string signature = ts::base64(ts::minisign_sign(key.secret_key, p, {.trusted_comment = "version:3.1.0"}));

  log::ScopedCapture capture;
  AppHandle app;
  // No key is passed: the page supplies a path and a signature, and the command takes the key from
  // the program itself.
  auto ok = testing::call_command(app, "verify_signature", {{"filePath", p.string()}, {"signature", signature}});
  ASSERT_TRUE(ok.ok) << ok.error_text();
  EXPECT_EQ(ok.value, json(true));
  EXPECT_TRUE(capture.sink().contains("Command [verify_signature] called with params: file_path=\"" + p.string() + "\""));
  EXPECT_TRUE(capture.sink().contains("Signature verified successfully for file: " + p.string()));
  EXPECT_FALSE(capture.sink().contains(signature)) << "the signature is not logged";

  // Same path and same signature with the last letter changed from e to f, so the refusal can come
  // from nothing but the file's content.
  write(p, "MZ packagf");
  auto changed = testing::call_command(app, "verify_signature", {{"filePath", p.string()}, {"signature", signature}});
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(changed.error_text(), "Signature verification failed: The signature verification failed");
}

}  // namespace
}  // namespace varnex::desktop::commands
