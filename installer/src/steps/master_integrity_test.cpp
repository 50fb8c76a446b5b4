/*
 * Exercises the package search and the signature check on real files in temporary folders, with
 * minisign keys made for the run. The search tests build small folder trees and compare the path
 * found or the exact error. The signature tests share a fixture that holds one package, the
 * accepted key and a second key; each case rewrites the signature file and runs the same check.
 * The expected texts spell out version 3.0.17, so they have to change together with the target
 * version.
 */
#include "installer/src/steps/master_integrity.h"

#include "common/testing/minisign_tools.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/paths.h"
#include "installer/src/setup/step_rules.h"

#include <gtest/gtest.h>

#include <fstream>

namespace varnex::installer {
namespace {

namespace fsys = std::filesystem;
using testing_support::TempDir;
namespace ms = testing_support;

const std::string kName = "Varnex Desktop_3.0.17_x64-setup.exe";
const std::string kOld = "Varnex Desktop_3.0.16_x64-setup.exe";

// Writes a file that passes the executable test at the default size, the smallest accepted. `size`
// must be at least 2, since the first two bytes are overwritten with "MZ".
void package(const fsys::path& p, std::size_t size = kMinPackageBytes, char fill = 'x') {
  fsys::create_directories(p.parent_path());
  std::string bytes(size, fill);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string win(const fsys::path& p) { return *winapi::to_windows_path(p); }

// Folds path and error into one string, so a single comparison covers both and a failed test
// prints the actual error.
std::string found(const Result<fsys::path>& r) { return r ? r->string() : "error: " + r.error(); }

TEST(LocateMaster, BesideTheInstallerFirstAndExactlyTheTargetVersion) {
  TempDir t;
  const fsys::path here = t.path() / "app";
  package(here / kName);
  package(here / kOld);
  std::ofstream(here / "readme.txt") << "x";
  EXPECT_EQ(found(locate_master_installer({here, false})), (here / kName).string());

  TempDir u;
  const fsys::path only_old = u.path() / "app";
  package(only_old / kOld);
  package(u.path() / "dist" / kName);  // never looked for after a mismatch beside the installer
  // Development search is on here, yet the older package beside the installer settles the result.
  EXPECT_EQ(found(locate_master_installer({only_old, true})),
            "error: master installer version mismatch: expected " + kName + ", found " + kOld);

  struct Case {
    const char* name;
    std::function<void(const fsys::path&)> make;
    std::string want_prefix;
  } cases[] = {
      {"lower-case name is ignored", [](const fsys::path& d) { package(d / "varnex desktop_3.0.17_x64-setup.exe"); },
       "error: master installer not found: expected exact target " + kName},
      {"65535 bytes", [](const fsys::path& d) { package(d / kName, kMinPackageBytes - 1); },
       "error: target master installer is not a valid PE payload: "},
      {"a folder of that name", [](const fsys::path& d) { fsys::create_directories(d / kName); },
       "error: target master installer is not a valid PE payload: "},
      {"not MZ", [](const fsys::path& d) { std::ofstream(d / kName) << std::string(kMinPackageBytes, 'P'); },
       "error: target master installer is not a valid PE payload: "},
  };
  // Each case gets a fresh folder, so no package from the case before is seen. Only the start of
  // the text is compared, since some of these messages end in the temporary path.
  for (const Case& c : cases) {
    TempDir v;
    const fsys::path d = v.path() / "app";
    fsys::create_directories(d);
    c.make(d);
    EXPECT_EQ(found(locate_master_installer({d, false})).substr(0, c.want_prefix.size()), c.want_prefix) << c.name;
  }
}

TEST(LocateMaster, DevelopmentFoldersOnlyUpTheInstallersOwnChainAndOnlyWhenAsked) {
  TempDir t;
  const fsys::path root = t.path();
  const fsys::path exe_dir = root / "build" / "installer";
  fsys::create_directories(exe_dir);
  package(root / "dist" / kName);
  package(root / "dist" / "perMachine" / kName);
  EXPECT_EQ(found(locate_master_installer({exe_dir, false})).rfind("error: master installer not found", 0), 0u)
      << "a build that requires signatures does not search development folders";
  // The roots are build/installer, build and then the top folder. Both packages lie under the top
  // one, and dist/perMachine is tried before dist.
  EXPECT_EQ(found(locate_master_installer({exe_dir, true})), (root / "dist" / "perMachine" / kName).string());

  package(root / "build" / "target" / "release" / "bundle" / "nsis" / kName);
  // The bundle folder under target is the last one tried within a root, but all folders of build
  // are tried before any of its parent, so this package now comes first.
  EXPECT_EQ(found(locate_master_installer({exe_dir, true})),
            (root / "build" / "target" / "release" / "bundle" / "nsis" / kName).string())
      << "a nearer root wins";

  TempDir u;
  fsys::create_directories(u.path() / "a" / "b");
  package(u.path() / "a" / "dist" / kOld);
  package(u.path() / "dist" / kOld);
  // The installer's own folder is empty, so the search climbs: the older package under a/dist and
  // the one under the parent's dist each add a mismatch, joined nearest first.
  EXPECT_EQ(found(locate_master_installer({u.path() / "a" / "b", true})),
            "error: master installer version mismatch: expected " + kName + ", found " + kOld +
                "; master installer version mismatch: expected " + kName + ", found " + kOld);

  TempDir w;
  fsys::create_directories(w.path() / "x");
  std::ofstream(w.path() / "x" / "dist") << "a file where a folder is looked for";
  package(w.path() / "dist" / kName);
  // Looking for perMachine below a plain file fails with an error other than "no such file", so
  // the search stops there, although the right package lies one level up.
  EXPECT_EQ(found(locate_master_installer({w.path() / "x", true})).rfind("error: could not inspect ", 0), 0u);
}

class MasterSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = ms::make_minisign_key(dir_.path(), "master");
    other_ = ms::make_minisign_key(dir_.path(), "other");
    pkg_ = dir_.path() / "app" / kName;
    package(pkg_, 70000, 'p');
    // The key is passed in its base64 form, so each test here also goes through the unwrapping of
    // keys.
    keys_ = trusted_master_keys(ms::base64(key_.public_text()));
  }
  // Signs the package as it is on disk at this moment and replaces any earlier signature file; a
  // change to the package has to come after this call to count as tampering.
  void sign(const ms::MinisignKeyPair& k, const std::string& comment, bool legacy = false) {
    std::ofstream(sig()) << ms::minisign_sign(k.secret_key, pkg_, {.legacy = legacy, .trusted_comment = comment});
  }
  fsys::path sig() const { return fsys::path(pkg_.string() + ".sig"); }
  Result<SignatureCheck> check(bool required = true) { return check_master_integrity(pkg_, required, keys_); }

  TempDir dir_;
  ms::MinisignKeyPair key_, other_;
  fsys::path pkg_;
  std::vector<std::string> keys_;
};

TEST_F(MasterSignature, OnlyAPackageSignedByTheKeyForTheTargetVersionPasses) {
  // The refused cases all give this same text: the detailed reason is not part of the error.
  const std::string failed = "master installer signature verification failed: " + win(pkg_);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<SignatureCheck> want;
  } cases[] = {
      {"prehashed", [&] { sign(key_, "timestamp:1 file:x version:3.0.17"); }, SignatureCheck::Verified},
      {"legacy", [&] { sign(key_, "version:3.0.17", true); }, SignatureCheck::Verified},
      {"as one base64 line among blank lines",
       [&] {
         const std::string text = ms::minisign_sign(key_.secret_key, pkg_, {.trusted_comment = "version:3.0.17"});
         std::ofstream(sig()) << "\n  " << ms::base64(text) << "  \n\n";
       },
       SignatureCheck::Verified},
      {"another key", [&] { sign(other_, "version:3.0.17"); }, std::nullopt},
      {"signed 3.0.16, renamed 3.0.17", [&] { sign(key_, "version:3.0.16"); }, std::nullopt},
      {"no version in the comment", [&] { sign(key_, "timestamp:1"); }, std::nullopt},
      {"edited after signing",
       [&] {
         sign(key_, "version:3.0.17");
         std::fstream f(pkg_, std::ios::in | std::ios::out | std::ios::binary);
         // One byte at offset 40000 turns from 'p' to 'q'. The size of 70000 and the leading "MZ"
         // stay as they were, so the signature alone can reveal the edit.
         f.seekp(40000);
         f.put('q');
       },
       std::nullopt},
      {"not a signature", [&] { std::ofstream(sig()) << "hello"; }, std::nullopt},
  };
  // The package is written anew for each case, because one of them edits it in place.
  for (const Case& c : cases) {
    package(pkg_, 70000, 'p');
    c.make();
    auto r = check();
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), failed) << c.name;
    }
  }
}

TEST_F(MasterSignature, AMissingSignatureIsRefusedOnlyWhenRequired) {
  auto r = check(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "master installer signature is required in release builds: " + win(pkg_));
  r = check(false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, SignatureCheck::Missing);
  // A signature that is present must verify whatever the requirement.
  sign(other_, "version:3.0.17");
  EXPECT_FALSE(check(false).ok());
}

TEST_F(MasterSignature, TheBuiltInKeyIsTheBuildsOwnByDefault) {
  const auto keys = trusted_master_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], ms::build_update_key().public_text());
  // A blank key setting gives no keys at all rather than one unusable key.
  EXPECT_TRUE(trusted_master_keys("   ").empty());
  std::ofstream(sig()) << ms::minisign_sign(ms::build_update_key().secret_key, pkg_,
                                            {.trusted_comment = "version:3.0.17"});
  auto r = check_master_integrity(pkg_, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, SignatureCheck::Verified);
}

}  // namespace
}  // namespace varnex::installer
