// open_installer over real files signed at test time, with a recording elevated start, and the stage-1 launch
// commands through the command table with the elevation stand-in.
#include "desktop/src/commands/installer_launch.h"

#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"
#include "common/testing/file_text.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/paths.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/services/auto_updater/elevated_start.h"
#include "desktop/src/utils/app_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using ::varnex::testing_support::read_text;
using ::varnex::testing_support::write_text;

using nlohmann::json;
namespace ts = varnex::testing_support;
namespace fsys = std::filesystem;

// Reads the permission bits with lstat, so a link would report its own mode rather than its
// target's. A path that can't be read gives 0, which fails a comparison with 0700 instead of
// passing unnoticed.
unsigned mode_of(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
}

// Holds a key pair and the record of starts for one test. The callback from opening() adds one
// entry to started_ and one to started_bytes_ per start, so the same index in both describes the
// same start.
class OpenInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = ts::make_minisign_key(dir_.path(), "publisher"); }

  // A file holding `bytes`, and the signature of `signed_bytes` (the same unless a test swaps them).
  std::string signed_file(const fsys::path& path, const std::string& bytes, const std::string& version,
                          const std::string& signed_bytes = {}) {
    // The bytes to be signed go to disk first, because minisign_sign reads the file at this path.
    // With "MZ evil" and "MZ good", the signature covers "MZ good" while the file ends up holding
    // "MZ evil". An empty signed_bytes means the same bytes, so a signature over an empty file
    // can't be asked for this way.
    write_text(path, signed_bytes.empty() ? bytes : signed_bytes);
    const std::string sig =
        ts::minisign_sign(key_.secret_key, path, {.trusted_comment = "timestamp:1 version:" + version});
    // Written again after signing, which is what lets the content differ from what the signature
    // covers.
    write_text(path, bytes);
    return ts::base64(sig);
  }
  // Fixes the running version at 3.0.17, so packages signed for 3.1.0 or 4.0.0 are newer and
  // 3.0.16 is not. The callback points at this fixture and returns `answer`; the default Status
  // stands for a successful start.
  InstallerOpening opening(Status answer = {}) {
    return {ts::base64(key_.public_text()), "3.0.17", private_root(), [this, answer](const std::string& p) -> Status {
              started_.push_back(p);
              // The content is read during the start itself, since a copy whose start is refused
              // is expected to be gone once open_installer returns.
              started_bytes_.push_back(read_text(p));
              return answer;
            }};
  }
  fsys::path private_root() const { return dir_.path() / "Data" / "Installers"; }
  // Counts the entries directly under the private root. A copy lies one folder deeper, so an empty
  // folder left behind counts too. A root that doesn't exist sets ec and gives 0, so refusals that
  // come before any copy is made pass the same check.
  std::size_t copies_left() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fsys::directory_iterator it(private_root(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  ts::TempDir dir_;
  ts::MinisignKeyPair key_;
  std::vector<std::string> started_;
  std::vector<std::string> started_bytes_;
};

TEST_F(OpenInstallerTest, StartsAVerifiedPrivateCopyOfANewerPackage) {
  const auto page_file = dir_.path() / "Temp" / "VarnexDesktopInstaller.exe";
  const auto sig = signed_file(page_file, "MZ installer 4.0.0", "4.0.0");
  auto opened = open_installer(page_file.string(), sig, opening());
  // Asserted rather than expected, because the lines below read the result and started_[0], which
  // exist only after a successful start.
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_EQ(started_.size(), 1u);
  const fsys::path copy = started_[0];
  EXPECT_EQ(copy, *opened);
  EXPECT_NE(copy, page_file);
  EXPECT_EQ(copy.filename(), "VarnexDesktopInstaller.exe");
  // Two levels up, because each copy sits in a folder of its own below the root and can keep the
  // package's file name.
  EXPECT_EQ(copy.parent_path().parent_path(), private_root());
  EXPECT_EQ(started_bytes_[0], "MZ installer 4.0.0");
  EXPECT_EQ(mode_of(private_root()), 0700u);
  EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
  EXPECT_EQ(mode_of(copy), 0700u);
  // Changing the page's file afterwards changes nothing of what was started.
  write_text(page_file, "MZ something else");
  EXPECT_EQ(read_text(copy), "MZ installer 4.0.0");
}

// Each row breaks one condition and names the exact error for it. The zip and the package without
// an extension are properly signed for 4.0.0, so only their format can be the cause.
TEST_F(OpenInstallerTest, RefusalsStartNothingAndLeaveNoCopy) {
  const auto temp = dir_.path() / "Temp";
  const std::string not_found = "Installer file not found: ";
  struct Case {
    const char* what;
    fsys::path file;
    std::string signature;
    // What the recorded start answers; it matters only in rows where reaches_start is true.
    Status answer;
    std::string expected;
    bool reaches_start;
  };
  const auto swapped = temp / "swapped.exe";
  const auto old = temp / "old.exe";
  const auto same = temp / "same.exe";
  const auto zip = temp / "package.zip";
  const auto bare = temp / "package";
  const auto refused = temp / "refused.exe";
  const auto failing = temp / "failing.msi";
  const auto unversioned = temp / "unversioned.exe";
  // Signed separately in its row, because signed_file puts a version into every trusted comment.
  // The file must exist before the table is built, since building the table signs it.
  write_text(unversioned, "MZ x");
  // Building the table also writes and signs the files, so they are all in place before the loop
  // runs. The missing file has an empty signature, and still the error is about the file, not
  // about the signature.
  const Case cases[] = {
      {"bytes swapped after the page's check", swapped, signed_file(swapped, "MZ evil", "4.0.0", "MZ good"), {},
       "Signature verification failed: The signature verification failed", false},
      {"signed for an older version", old, signed_file(old, "MZ old", "3.0.16"), {},
       "Installer version 3.0.16 is not newer than the running version 3.0.17", false},
      {"signed for the running version", same, signed_file(same, "MZ same", "3.0.17"), {},
       "Installer version 3.0.17 is not newer than the running version 3.0.17", false},
      {"no version in the trusted comment", unversioned,
       ts::base64(ts::minisign_sign(key_.secret_key, unversioned, {.trusted_comment = "timestamp:1"})), {},
       "Installer signature names no version", false},
      {"a zip", zip, signed_file(zip, "PK", "4.0.0"), {}, "Unsupported installer format on Windows: .zip", false},
      {"no extension", bare, signed_file(bare, "MZ", "4.0.0"), {}, "Unsupported installer format on Windows: .", false},
      {"missing file", temp / "gone.exe", "", {}, not_found + (temp / "gone.exe").string(), false},
      {"elevation refused", refused, signed_file(refused, "MZ r", "4.0.0"), err("Installation cancelled by user."),
       "Installation cancelled by user.", true},
      {"start failed", failing, signed_file(failing, "msi", "4.0.0"),
       err("Failed to execute installer with elevation (error 5)"),
       "Failed to execute installer with elevation (error 5)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so starts recorded by an earlier row must not count for this
    // one.
    started_.clear();
    auto opened = open_installer(c.file.string(), c.signature, opening(c.answer));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.expected);
    EXPECT_EQ(started_.size(), c.reaches_start ? 1u : 0u);
    // Checked after every row. It says most for the last two, where the start was reached and so a
    // copy had been made.
    EXPECT_EQ(copies_left(), 0u) << "a failure removes the copy";
  }
}

// The version 3.1.0 is newer than 3.0.17 although its last number is smaller, so the parts must be
// compared from the left. One signature serves both calls because the link leads to the same
// bytes.
TEST_F(OpenInstallerTest, CapitalExtensionsAndLinksAreTakenByTheirTarget) {
  const auto real = dir_.path() / "Temp" / "SETUP.EXE";
  const auto sig = signed_file(real, "MZ caps", "3.1.0");
  ASSERT_TRUE(open_installer(real.string(), sig, opening()).ok());
  // A link is resolved first: the copy carries the target's name and bytes.
  const auto link = dir_.path() / "Temp" / "link.exe";
  fsys::create_symlink(real, link);
  ASSERT_TRUE(open_installer(link.string(), sig, opening()).ok());
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(fsys::path(started_[1]).filename(), "SETUP.EXE");
  EXPECT_EQ(started_bytes_[1], "MZ caps");
}

// Items are separated by a space or a tab and must begin with "version:". In the third case
// "file:version:9.9.9" is a single item that begins with "file:", so it yields no version.
TEST(SignedVersion, IsTheVersionItemOfTheTrustedComment) {
  EXPECT_EQ(signed_version("timestamp:1700000000\tfile:setup.exe version:4.0.0"), "4.0.0");
  EXPECT_EQ(signed_version("version:3.1.0-beta.2"), "3.1.0-beta.2");
  EXPECT_EQ(signed_version("timestamp:1 file:version:9.9.9"), "");
  EXPECT_EQ(signed_version(""), "");
}

// The launch commands go through the elevation stand-in, which records each start as one JSON line.
class Stage1CommandsTest : public ::testing::Test {
 protected:
  fsys::path installer() const { return dir_.path() / "ProgramData" / "Varnex" / "Desktop" / "VarnexDesktopInstaller.exe"; }
  // Parses the record one line at a time, in the order of the starts. If nothing was started and
  // the file is missing, the stream yields no lines and the list is empty; a malformed line throws
  // and fails the test.
  std::vector<json> elevations() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "elevation" / "elevations.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Must stay the first member: members are built in order of declaration, and the environment
  // values below take their paths from it.
  ts::TempDir dir_;
  ts::ScopedEnv registry_{"VARNEX_REGISTRY_ROOT", (dir_.path() / "registry").string()};
  ts::ScopedEnv program_data_{"ProgramData", (dir_.path() / "ProgramData").string()};
  ts::ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  ts::ScopedEnv launcher_{services::auto_updater::kElevationLauncherVariable, (ts::binary_dir() / "standins" / "bin" / "varnex-elevate").string()};
  ts::ScopedEnv state_{"VARNEX_ELEVATION_STATE", (dir_.path() / "elevation").string()};
  AppHandle app_;
};

TEST_F(Stage1CommandsTest, RepairAndBootstrapperStartTheInstallerElevated) {
  write_text(installer(), "#!/bin/sh\nexit 0\n");
  // The installer is a small shell script, so it needs the execute bit as well as its content.
  fsys::permissions(installer(), fsys::perms::owner_all);
  auto repair = testing::call_command(app_, "launch_stage1_repair", json::object());
  ASSERT_TRUE(repair.ok) << repair.value;
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(repair.value.dump(), services::auto_updater::to_json({true, installer().string(), "fallback", std::nullopt}));
  auto boot = testing::call_command(app_, "launch_stage1_bootstrapper", json::object());
  EXPECT_EQ(boot.value.dump(), services::auto_updater::to_json({true, installer().string(), "fallback", std::nullopt}));
  // Read before the refused and failing calls below, so just the repair and the bootstrapper start
  // are in the list.
  const auto lines = elevations();
  ASSERT_EQ(lines.size(), 2u);
  // The arguments cross as one Windows command-line text that the launcher reads back into the list.
  EXPECT_EQ(lines[0], (json{{"program", installer().string()},
                            {"parameters", "\"--stage1\" \"--repair\""},
                            {"args", {"--stage1", "--repair"}},
                            {"wait", false},
                            {"outcome", "accepted"}}));
  EXPECT_EQ(lines[1], (json{{"program", installer().string()},
                            {"parameters", "\"--stage1\""},
                            {"args", {"--stage1"}},
                            {"wait", false},
                            {"outcome", "accepted"}}));

  // Refused and failed as the stand-in's control file says.
  write_text(dir_.path() / "elevation" / "control.json", R"({"answer": "refuse"})");
  EXPECT_EQ(testing::call_command(app_, "launch_stage1_repair", json::object()).value.dump(),
            services::auto_updater::to_json({false, installer().string(), "fallback", "failed to launch bootstrapper: Elevation cancelled by user."}));
  // Replaces the earlier control file. The exit code 5 given here must come back as "error 5" in
  // the answer.
  write_text(dir_.path() / "elevation" / "control.json", R"({"answer": "fail", "exit_code": 5})");
  EXPECT_EQ(testing::call_command(app_, "launch_stage1_repair", json::object()).value.dump(),
            services::auto_updater::to_json({false, installer().string(), "fallback", "failed to launch bootstrapper: ShellExecuteExW(runas) failed (error 5)"}));
}

TEST_F(Stage1CommandsTest, EmptyProgramDataStillGivesAnAbsolutePath) {
  // Replaces the fixture's value for this test with an empty one, which is set but holds no folder
  // to build a path from.
  ts::ScopedEnv empty("ProgramData", std::string());
  ts::ScopedEnv home("XDG_DATA_HOME", (dir_.path() / "data").string());
  // Called directly instead of through the command table. No installer is written here, so the
  // test looks at the source and the form of the path, not at whether anything started.
  const auto r = services::auto_updater::launch_stage1({"--stage1", "--repair"});
  EXPECT_EQ(r.source, "fallback");
  EXPECT_TRUE(winapi::is_fully_qualified_windows_path(r.bootstrapper)) << r.bootstrapper;
}

}  // namespace
}  // namespace varnex::desktop::commands
