/*
 * Checks the manifest rules from the bottom up: version parsing and comparison, the choice of
 * update mode, reading a manifest body, and the version bound into a signature. Most tests walk a
 * table of inputs and expected results and print the input when a row fails. The signature tests
 * use a fixture that makes real minisign keys and signs a small file, so that
 * check_manifest_signatures runs its whole path. Error texts are compared in full, so rewording
 * one means changing its row here.
 */
#include "desktop/src/services/auto_updater/manifest.h"

#include "common/log/log.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace varnex::desktop::services::auto_updater {
namespace {

namespace ts = varnex::testing_support;

// One rule everywhere: the pieces before the first "-" are read up to the first that is not a number.
TEST(ParseVersion, ReadsNumbersUntilAPieceThatIsNotOne) {
  // Reading stops at the first bad piece and the rest stay 0: "1.2.3+build.7" splits into 1, 2,
  // "3+build" and 7, giving 1.2.0. An empty piece, a sign, a trailing space or a number over
  // 4294967295 is bad in the same way. "-1.2.3" has nothing before its first hyphen, hence 0.0.0,
  // and a fourth piece is ignored.
  struct Case {
    const char* text;
    VersionTriple expected;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},        {"1.2", {1, 2, 0}},          {"7", {7, 0, 0}},
      {"", {0, 0, 0}},             {"abc", {0, 0, 0}},          {"1.2.3-beta.1", {1, 2, 3}},
      {"1.2.3.4", {1, 2, 3}},      {"01.002.0003", {1, 2, 3}},  {"+1.2.3", {0, 0, 0}},
      {"r1.2.3", {0, 0, 0}},       {"1.x.3", {1, 0, 0}},        {"1..2", {1, 0, 0}},
      {"1.2.3+build.7", {1, 2, 0}}, {"4294967296.0.1", {0, 0, 0}}, {"-1.2.3", {0, 0, 0}},
      {"4294967295.1.1", {4294967295u, 1, 1}}, {"v3.0.18", {0, 0, 0}}, {"99999999999999999999.4.0", {0, 0, 0}},
      {"3.0.18 ", {3, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

// 1.9.0 is below 1.10.0 because 9 < 10 as numbers; compared as text the order would be reversed.
// Labels are dropped before comparing, so "1.2.3" and "1.2.3-rc1" are equal and neither is less
// than the other.
TEST(VersionLess, ComparesTriplesNumerically) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"1.2.3", "1.2.3-rc1", false}, {"1.2.3-rc1", "1.2.3", false}, {"1.9.0", "1.10.0", true},
      {"1.10.0", "1.9.0", false},    {"2.0.0", "10.0.0", true},     {"", "0.0.1", true},
      {"1.4.0", "1.4.0-hotfix", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// Builds a manifest with no platforms, which is enough for update_mode_for as it reads only the
// two versions.
UpdateManifest offering(const char* version, std::optional<std::string> min_version) {
  UpdateManifest m;
  m.version = version;
  m.min_version = std::move(min_version);
  m.pub_date = "2026-01-01T00:00:00Z";
  return m;
}

// The 9.0.0 row shows that a major step wins over any minimum, even one above the offered version.
// A minimum equal to the current 2.4.7 is met, since only a strictly lower version is below it. An
// empty current version parses as 0.0.0, so 1.0.0 is a major step.
TEST(UpdateModeFor, StepsAndMinimumVersionDecideTheMode) {
  struct Case {
    const char* current;
    const char* offered;
    std::optional<std::string> min_version;
    UpdateMode mode;
    bool blocking;
  } cases[] = {
      {"2.4.7", "3.0.0", std::nullopt, UpdateMode::ForceReinstall, true},
      {"2.4.7", "3.0.0", "1.0.0", UpdateMode::ForceReinstall, true},
      {"2.4.7", "3.0.0", "9.0.0", UpdateMode::ForceReinstall, true},
      {"2.4.7", "2.5.0", std::nullopt, UpdateMode::SilentPrompt, false},
      {"2.4.7", "2.5.0", "2.5.0", UpdateMode::Prompt, true},
      {"2.4.7", "2.5.0", "2.4.7", UpdateMode::SilentPrompt, false},
      {"2.4.7", "2.4.8", std::nullopt, UpdateMode::SilentPatch, false},
      {"2.4.7", "2.4.8", "2.4.8", UpdateMode::Prompt, true},
      {"", "1.0.0", std::nullopt, UpdateMode::ForceReinstall, true},
  };
  for (const auto& c : cases) {
    auto d = update_mode_for(c.current, offering(c.offered, c.min_version));
    EXPECT_EQ(d.mode, c.mode) << c.current << " -> " << c.offered;
    EXPECT_EQ(d.blocking, c.blocking) << c.current << " -> " << c.offered;
  }
  EXPECT_EQ(update_mode_text(UpdateMode::SilentPatch), "silent-patch");
  EXPECT_EQ(update_mode_text(UpdateMode::SilentPrompt), "silent-prompt");
  EXPECT_EQ(update_mode_text(UpdateMode::Prompt), "prompt");
  EXPECT_EQ(update_mode_text(UpdateMode::ForceReinstall), "force-reinstall");
}

TEST(UpdateModeFor, APatchBelowTheMinimumIsLoggedAsMisconfigured) {
  // Must exist before the calls below, as it collects the records they log.
  log::ScopedCapture capture;
  (void)update_mode_for("2.4.7", offering("2.4.8", std::nullopt));
  (void)update_mode_for("2.4.7", offering("2.5.0", "2.5.0"));
  // Neither a patch without a minimum nor a minor step below one is a misconfiguration, so both
  // stay silent. This also makes the single record counted further down belong to the third call.
  EXPECT_TRUE(capture.sink().records().empty());
  auto d = update_mode_for("2.4.7", offering("2.4.8", "2.4.8"));
  EXPECT_EQ(d.mode, UpdateMode::Prompt);
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, kLogTarget);
  EXPECT_EQ(records[0].message,
            "[auto-updater] Misconfigured manifest: current 2.4.7 is below minVersion Some(\"2.4.8\") but 2.4.8 is "
            "only a PATCH bump. Treating as a blocking minor-below-minVersion prompt.");
}

// A minimal valid entry. Reading a manifest does not check signatures, so any string will do for
// one.
constexpr const char* kEntry = R"({"url":"https://u/p.zip","signature":"c2ln"})";

// `extra` is pasted straight after `pubDate` and so has to bring its own leading comma. An empty
// `platforms` leaves the key out altogether, while "{}" writes an empty object.
std::string manifest_text(const std::string& platforms, const std::string& extra = "") {
  return R"({"version":"3.1.0","pubDate":"2026-01-01T00:00:00Z")" + extra +
         (platforms.empty() ? "" : R"(,"platforms":)" + platforms) + "}";
}

// The first body mixes in unknown keys at both levels, which are ignored, and nulls, which read as
// absent optional fields. The table then takes one deviation per row.
TEST(ReadUpdateManifest, ReadsEveryEntryUnderTheRules) {
  auto full = read_update_manifest(
      R"({"version":"3.1.0","minVersion":null,"notes":"n","pubDate":"d","extra":[1],"platforms":{)"
      R"("windows-x86_64":{"url":"u","signature":"s","installPackageUrl":"iu","installPackageSignature":"is","x":1},)"
      R"("linux-x86_64":{"url":"u2","signature":"s2","installPackageUrl":null}}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->version, "3.1.0");
  EXPECT_FALSE(full->min_version.has_value());
  EXPECT_EQ(full->notes, "n");
  ASSERT_EQ(full->platforms.size(), 2u);
  const auto& w = full->platforms.at(std::string(kPlatformKey));
  EXPECT_EQ(w.url, "u");
  EXPECT_EQ(w.install_package_url, "iu");
  EXPECT_EQ(w.install_package_signature, "is");
  EXPECT_FALSE(full->platforms.at("linux-x86_64").install_package_url.has_value());

  // In the repeated platform row the first value has a numeric `url` and no signature; the row
  // reads only because that value is replaced before entries are checked. The unused linux entry
  // still fails the manifest. For the trailing text, the manifest is 52 characters long and a
  // space follows, which puts the "x" in column 54.
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: reads
    std::size_t platforms = 0;
  } cases[] = {
      {"no platforms", manifest_text(""), ""},
      {"empty platforms", manifest_text("{}"), ""},
      {"repeated platform key: the last counts", manifest_text(std::string(R"({"windows-x86_64":{"url":1},"windows-x86_64":)") + kEntry + "}"), "", 1},
      {"missing pubDate", R"({"version":"3.1.0"})", "missing field `pubDate`"},
      {"version as a number", R"({"version":3,"pubDate":"d"})", "invalid type: integer `3`, expected a string"},
      {"repeated version", R"({"version":"3.1.0","version":"3.2.0","pubDate":"d"})", "duplicate field `version`"},
      {"repeated key inside an entry", manifest_text(R"({"a":{"url":"u","url":"v","signature":"s"}})"), "duplicate field `url`"},
      {"unused entry without signature", manifest_text(R"({"linux-x86_64":{"url":"u"}})"), "missing field `signature`"},
      {"wrong case", R"({"Version":"3.1.0","pubDate":"d"})", "missing field `version`"},
      {"trailing text", manifest_text("") + " x", "trailing characters at line 1 column 54"},
      {"bad JSON", "{", "EOF while parsing an object at line 1 column 1"},
      {"version without a number", R"({"version":"latest","pubDate":"d"})",
       "the update manifest's version \"latest\" is not of the form X.Y.Z"},
      {"empty version", R"({"version":"","pubDate":"d"})", "the update manifest's version \"\" is not of the form X.Y.Z"},
      // Read by the rule these would hide the update (0.0.0) or turn it into another one (4.0.0).
      {"a leading letter", R"({"version":"v3.0.18","pubDate":"d"})",
       "the update manifest's version \"v3.0.18\" is not of the form X.Y.Z"},
      {"a number over 32 bits", R"({"version":"99999999999999999999.4.0","pubDate":"d"})",
       "the update manifest's version \"99999999999999999999.4.0\" is not of the form X.Y.Z"},
      {"two numbers", R"({"version":"3.1","pubDate":"d"})", "the update manifest's version \"3.1\" is not of the form X.Y.Z"},
      {"a label after a hyphen", R"({"version":"3.1.0-hotfix","pubDate":"d"})", ""},
  };
  // Rows with an error leave `platforms` at 0, and it is compared only for bodies that read.
  for (const auto& c : cases) {
    auto r = read_update_manifest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->platforms.size(), c.platforms) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// Tests both sides of the limit with a valid manifest padded through `notes`, so that size alone
// decides the outcome.
TEST(ReadUpdateManifest, ABodyOverOneMebibyteIsNotRead) {
  std::string body = manifest_text("", R"(,"notes":")");
  body.pop_back();  // the closing brace
  const std::string tail = "\"}";
  // The text before the padding is 61 characters and the tail 2, so 1048576 - 61 - 2 = 1048513
  // letters bring the body to the limit exactly.
  body += std::string(kMaxManifestBytes - body.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(body.size(), kMaxManifestBytes);
  EXPECT_TRUE(read_update_manifest(body).ok());
  // The extra letter goes inside the string, before the closing quote, so the JSON stays valid and
  // only the length is wrong.
  body.insert(body.size() - tail.size(), "n");
  EXPECT_EQ(read_update_manifest(body).error(),
            "the update manifest is 1048577 bytes long, over the limit of 1048576 bytes");
}

// A package signature counts only for the version its trusted comment names, so an old manifest with its old
// signed packages cannot be replayed as a newer one.
class SignedVersionTest : public ::testing::Test {
 protected:
  // Runs before each test. Both keys are real pairs, but only key_ plays the built-in key; other_
  // stands for a foreign signer.
  void SetUp() override {
    key_ = ts::make_minisign_key(dir_.path(), "updates");
    other_ = ts::make_minisign_key(dir_.path(), "other");
    std::ofstream(dir_.path() / "package") << "package bytes";
  }
  // Signs the same file each time, so signatures differ only in trusted comment and key. A null
  // `by` means key_. The result is base64 of the signature text, the form a manifest carries.
  std::string signature(const std::string& trusted_comment, const ts::MinisignKeyPair* by = nullptr) {
    return ts::base64(ts::minisign_sign((by ? *by : key_).secret_key, dir_.path() / "package",
                                        {.trusted_comment = trusted_comment}));
  }
  // Puts the signatures under kPlatformKey, the one entry check_manifest_signatures looks up, and
  // offers 3.1.0, the version the comments are measured against.
  UpdateManifest manifest(const std::string& signature, std::optional<std::string> package_signature = {}) {
    UpdateManifest m = offering("3.1.0", std::nullopt);
    m.platforms[std::string(kPlatformKey)] = {"https://u/p.zip", signature, "https://u/setup.exe", package_signature};
    return m;
  }
  std::string key_b64() { return ts::base64(key_.public_text()); }

  // googletest builds a new fixture for each test, so neither the folder nor the keys are shared
  // between tests.
  ts::TempDir dir_;
  ts::MinisignKeyPair key_, other_;
};

// A matching token is not enough when a second one names another version. The look-alike row shows
// that the token is compared as text: as triples, 3.1.0-rc1 and 3.1.0 would be equal.
TEST_F(SignedVersionTest, TheTrustedCommentMustNameTheOfferedVersionOnce) {
  struct Case {
    const char* what;
    std::string comment;
    std::string error;  // empty: holds
  } cases[] = {
      {"exactly the version", "version:3.1.0", ""},
      {"with other tokens", "timestamp:1 version:3.1.0 file:setup.exe", ""},
      {"an older version", "version:3.0.0",
       "the update manifest's signature does not hold: the signature is for version 3.0.0 but the manifest offers 3.1.0"},
      {"no version", "timestamp:1 file:p.zip",
       "the update manifest's signature does not hold: the signature names no version (its trusted comment has no "
       "version:3.1.0 token)"},
      {"two versions", "version:3.1.0 version:3.0.0",
       "the update manifest's signature does not hold: the signature's trusted comment names more than one version"},
      {"a look-alike", "version:3.1.0-rc1",
       "the update manifest's signature does not hold: the signature is for version 3.1.0-rc1 but the manifest offers 3.1.0"},
  };
  for (const auto& c : cases) {
    // key_b64() belongs to the pair that signed, so a failing row can only be due to its comment.
    auto s = check_manifest_signatures(manifest(signature(c.comment)), key_b64());
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.what;
  }
}

TEST_F(SignedVersionTest, EveryPublishedSignatureIsCheckedWithTheBuiltInKey) {
  const std::string good = signature("version:3.1.0");
  EXPECT_TRUE(check_manifest_signatures(manifest(good, good), key_b64()).ok());
  // The main signature holds here, so the check gets as far as the package signature and the error
  // names that field.
  auto stale_package = check_manifest_signatures(manifest(good, signature("version:2.0.0")), key_b64());
  EXPECT_EQ(stale_package.ok() ? "" : stale_package.error(),
            "the update manifest's installPackageSignature does not hold: the signature is for version 2.0.0 but the "
            "manifest offers 3.1.0");
  // The comment names the right version, but a foreign key made it; the failure comes before the
  // version is compared.
  auto other = check_manifest_signatures(manifest(signature("version:3.1.0", &other_)), key_b64());
  EXPECT_EQ(other.ok() ? "" : other.error(),
            "the update manifest's signature does not hold: the signature's trusted comment does not verify: The "
            "signature was created with a different key than the one provided");
  // An empty key is refused before the signature is looked at, so even a good one does not help.
  auto no_key = check_manifest_signatures(manifest(good), "");
  EXPECT_EQ(no_key.ok() ? "" : no_key.error(),
            "the update manifest cannot be trusted: Failed to parse public key: the public key is empty");
  // A manifest without this platform's entry offers nothing to check.
  EXPECT_TRUE(check_manifest_signatures(offering("3.1.0", std::nullopt), "").ok());
}

}  // namespace
}  // namespace varnex::desktop::services::auto_updater
