// The per-user hand-off's pieces: location tests, version texts, the filtered copy, the decision on a real
// folder layout, and shortcuts written through the powershell.exe stand-in.
#include "desktop/src/shell/per_user_install.h"

#include "common/testing/build_paths.h"
#include "common/testing/file_text.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "common/text/version.h"
#include "desktop/src/services/auto_updater/elevated_start.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace varnex::desktop::shell {
namespace {

using ::varnex::testing_support::read_text;
using ::varnex::testing_support::write_text;

namespace ts = varnex::testing_support;
namespace fsys = std::filesystem;
using nlohmann::json;

// A root matches with or without its trailing backslash, and a folder equal to the root counts as
// under it. In the AppOld row the root App is a plain text prefix of the folder, so a comparison
// by characters instead of components would wrongly accept it. The Ä row needs Unicode
// lower-casing, since ASCII rules would leave Ä and ä different. An empty root has to match
// nothing, or it would pass as the prefix of every folder.
TEST(PerUserLocation, RootsMatchWholeComponentsIgnoringCase) {
  struct Case {
    const char* folder;
    const char* root;
    bool under;
  } cases[] = {
      {"C:\\Program Files\\Varnex Desktop", "C:\\Program Files", true},
      {"c:\\program files\\varnex desktop", "C:\\PROGRAM FILES\\", true},
      {"C:\\Program FilesX\\Varnex Desktop", "C:\\Program Files", false},
      {"C:\\Users\\ana\\AppData\\Local\\Varnex\\AppOld", "C:\\Users\\ana\\AppData\\Local\\Varnex\\App", false},
      {"C:\\Users\\ana\\AppData\\Local\\Varnex\\App", "C:\\Users\\ana\\AppData\\Local\\Varnex\\App", true},
      {"C:\\Users\\ÄNA\\AppData\\Local\\Varnex\\App\\bin", "c:\\users\\äna\\appdata\\local\\varnex\\app", true},
      {"C:\\Program Files\\Varnex", "", false},
      {"D:\\Program Files\\Varnex", "C:\\Program Files", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_under(c.folder, c.root), c.under) << c.folder << " | " << c.root;
}

// Each quote is doubled with its own character, not turned into the ASCII one, so PowerShell reads
// the original text back: U+2019 becomes two U+2019, and the adjacent U+201A and U+201B become two
// of each. A path copied in without the doubling would end the string at its first quote.
TEST(PerUserLocation, SingleQuotesOfEveryKindAreDoubled) {
  EXPECT_EQ(escape_ps_single_quotes("C:\\Users\\O'Brien"), "C:\\Users\\O''Brien");
  EXPECT_EQ(escape_ps_single_quotes("O\u2019Brien \u2018x\u201A\u201B"), "O\u2019\u2019Brien \u2018\u2018x\u201A\u201A\u201B\u201B");
  EXPECT_EQ(escape_ps_single_quotes("\u201C\u201D plain"), "\u201C\u201D plain");  // double quotes stay
}

// The marker is compared with the built-in version by the programs' one version rule: a copy written by a newer
// master is relaunched, an older or unreadable one copied over.
TEST(PerUserLocation, TheMarkerIsBelowTheBuiltInVersionByTheVersionRule) {
  // Parts compare as numbers: 3.0.9 is below 3.0.17 because 9 < 17, although as text it would sort
  // above. A pre-release suffix does not put 3.0.17-rc.1 below 3.0.17, and the two-part 3.1 is
  // still readable. Text that does not parse counts as below, which covers a leading v, a letter
  // in the middle and a first part of twenty nines, too large for 64 bits.
  struct Case {
    const char* marker;
    bool below;
  } cases[] = {{"3.0.9", true},          {"3.0.17", false},         {"3.0.17-rc.1", false}, {"3.1.0", false},
               {"3.1", false},           {"", true},                {"garbage", true},      {"v3.1.0", true},
               {"3.x.99", true},         {"99999999999999999999.1.2", true}};
  for (const auto& c : cases) EXPECT_EQ(text::version_less(c.marker, "3.0.17"), c.below) << c.marker;
}

TEST(PerUserCopy, LeavesOutSharedFoldersAndTheRuntimeArchivesAtEveryDepth) {
  ts::TempDir dir;
  const auto from = dir.path() / "master";
  write_text(from / "varnex-desktop.exe", "program");
  write_text(from / "shared" / "big", "x");
  // Mixed case one level down checks two rules at once: the filter works below the top folder and
  // ignores ASCII case. The ordinary file beside it shows that the parent folder is still copied.
  write_text(from / "lib" / "Shared" / "deep", "x");
  write_text(from / "lib" / "keep.dll", "dll");
  write_text(from / "VARNEX-VM.WSL", "archive");
  write_text(from / "lib" / "Wsl_Update_x64.MSI", "msi");
  const auto to = dir.path() / "copy";
  // A file that only the destination holds, put there before the copy, shows that copying merges
  // into an existing folder instead of emptying it first.
  write_text(to / "launch-stage1-result.json", "{}");
  ASSERT_TRUE(copy_install_dir(from, to).ok());
  EXPECT_EQ(read_text(to / "varnex-desktop.exe"), "program");
  EXPECT_EQ(read_text(to / "lib" / "keep.dll"), "dll");
  EXPECT_EQ(read_text(to / "launch-stage1-result.json"), "{}");
  // The names are spelled as in the source folder, because a wrongly copied entry would keep that
  // spelling and the host's file system may tell case apart.
  for (const char* gone : {"shared", "lib/Shared", "VARNEX-VM.WSL", "lib/Wsl_Update_x64.MSI"})
    EXPECT_FALSE(fsys::exists(to / gone)) << gone;
}

// The test program itself plays the master copy: ProgramFiles names its folder (or a lookalike of it).
class HandoffDecisionTest : public ::testing::Test {
 protected:
  fsys::path app() const { return dir_.path() / "Local" / "Varnex" / "App"; }
  // The per-user path is built from the running program's file name, so the planted file has to
  // carry the test binary's own name to be found.
  fsys::path per_user() const { return app() / fsys::read_symlink("/proc/self/exe").filename(); }
  ts::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ has to stand before the
  // variables whose values are built from its path.
  ts::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "Local").string()};
  ts::ScopedEnv files_{"ProgramFiles", current_exe_dir().parent_path().string()};
  // The other two roots are cleared so that a value from the real environment cannot make the test
  // program a master copy.
  ts::ScopedEnv x86_{"ProgramFiles(x86)", std::nullopt};
  ts::ScopedEnv w6432_{"ProgramW6432", std::nullopt};
};

TEST_F(HandoffDecisionTest, FollowsThePerUserProgramAndItsVersion) {
  EXPECT_EQ(per_user_handoff_decision(), HandoffDecision::Bootstrap) << "no per-user program yet";
  write_text(per_user(), "program");
  // The rows depend on the built-in version: 3.0.16 must be older than it and 3.0.17 must not, so
  // a version change means changing the table. A missing marker gives Relaunch, while the version
  // rule alone would put an empty text below every release, so the decision has to treat absence
  // separately. The row ending in a line break passes only because the marker is trimmed.
  struct Case {
    std::optional<std::string> version;
    HandoffDecision expected;
  } cases[] = {{std::nullopt, HandoffDecision::Relaunch},
               {"3.0.16", HandoffDecision::Bootstrap},
               {"3.0.9", HandoffDecision::Bootstrap},
               {"3.0.17\r\n", HandoffDecision::Relaunch},
               {"3.0.17-rc1", HandoffDecision::Relaunch},
               {"3.1.0", HandoffDecision::Relaunch},
               {"no digits", HandoffDecision::Bootstrap}};
  for (const auto& c : cases) {
    // The marker of the previous row has to go first, or a row without a version would be judged
    // by it. Removing a file that does not exist is no error.
    fsys::remove(app() / "version.txt");
    if (c.version) write_text(app() / "version.txt", *c.version);
    EXPECT_EQ(per_user_handoff_decision(), c.expected) << c.version.value_or("(none)");
  }
  // A folder of the program's name is no program.
  fsys::remove(per_user());
  fsys::create_directories(per_user());
  EXPECT_EQ(per_user_handoff_decision(), HandoffDecision::Bootstrap);
}

TEST_F(HandoffDecisionTest, OnlyAWholeProgramFilesComponentMakesAMaster) {
  EXPECT_TRUE(is_program_files_master());
  {
    ts::ScopedEnv lookalike("ProgramFiles", current_exe_dir().parent_path().string() + "X");
    EXPECT_FALSE(is_program_files_master());
    // No per-user program exists here, which would mean Bootstrap for a master copy, so Stay shows
    // that the location is tested before the per-user folder counts.
    EXPECT_EQ(per_user_handoff_decision(), HandoffDecision::Stay);
    // This root is the program's folder itself, not its parent, and still matches while
    // ProgramFiles names the lookalike.
    ts::ScopedEnv w6432("ProgramW6432", current_exe_dir().string());
    EXPECT_TRUE(is_program_files_master()) << "any of the three roots";
  }
  // The inner block has ended, so its ProgramW6432 value no longer applies; with it in force the
  // program would still count as a master copy.
  ts::ScopedEnv empty("ProgramFiles", std::string());
  EXPECT_FALSE(is_program_files_master()) << "an empty root names nothing";
}

// Shortcuts through the powershell.exe stand-in, which writes what the script asked at the shortcut's path.
class ShortcutTest : public ::testing::Test {
 protected:
  // The folder name holds both U+2019 and an ASCII quote, so the shortcut lands here only if the
  // path survives quoting in the PowerShell script. It must stay equal to the APPDATA value set
  // below.
  fsys::path start_menu() const {
    return dir_.path() / "Roaming O\u2019Brien's" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
           "Varnex Desktop.lnk";
  }
  fsys::path desktop() const { return dir_.path() / "Profile" / "Desktop" / "Varnex Desktop.lnk"; }
  ts::TempDir dir_;
  ts::ScopedEnv path_{"PATH", (ts::binary_dir() / "standins" / "bin").string() + ":/usr/bin:/bin"};
  ts::ScopedEnv state_{"VARNEX_POWERSHELL_STATE", (dir_.path() / "ps").string()};
  ts::ScopedEnv app_data_{"APPDATA", (dir_.path() / "Roaming O\u2019Brien's").string()};
  ts::ScopedEnv profile_{"USERPROFILE", (dir_.path() / "Profile").string()};
};

TEST_F(ShortcutTest, StartMenuAlwaysDesktopOnlyWhenThere) {
  const fsys::path target = dir_.path() / "Local \u2018it's\u2019" / "Varnex" / "App" / "varnex-desktop";
  ensure_shortcut(target);
  const json expected = {{"target", target.string()},
                         {"working_directory", target.parent_path().string()},
                         {"description", "Varnex Desktop"}};
  EXPECT_EQ(json::parse(read_text(start_menu())), expected);
  EXPECT_FALSE(fsys::exists(desktop())) << "a Desktop shortcut is renewed, never made";

  write_text(desktop(), "old");
  ensure_shortcut(target);
  EXPECT_EQ(json::parse(read_text(desktop())), expected);

  // Without APPDATA nothing is made, not even on the Desktop.
  write_text(desktop(), "old");
  ts::ScopedEnv none("APPDATA", std::string());
  ensure_shortcut(target);
  // The Desktop shortcut exists at this point, so its unchanged text shows that the missing
  // APPDATA stops the work before the Desktop step.
  EXPECT_EQ(read_text(desktop()), "old");
}

}  // namespace
}  // namespace varnex::desktop::shell
