/*
 * Pins down how traces of earlier versions are recognised and how they are removed, each test on
 * its own scripted machine. The scans read the registry, environment variables and folders and
 * return candidates, each folder candidate saying whether it was reached through a link. The
 * removal calls take one such candidate and answer with a note, so the tests compare both the note
 * and what is left on disk. Files kept in a folder outside the profile show that a removal did not
 * follow a link.
 */
#include "installer/src/steps/legacy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

namespace stdfs = std::filesystem;
namespace reg = winapi::registry;
using scripted::ScriptedMachine;
using testing_support::ScopedEnv;

// The second row shows that quotes, forward slashes and mixed case do not stop a match. The sixth
// holds both the current data folder and an earlier folder's name, and counts as current, so a
// live distribution is not taken for a leftover.
TEST(LegacyBasePath, OnlyEarlierVersionsFoldersCount) {
  const struct {
    const char* base;
    bool legacy;
  } cases[] = {
      {"C:\\Users\\ana\\AppData\\Local\\com.varnex.desktop\\wsl", true},
      {"\"C:/Users/ana/AppData/Roaming/Com.Korvantis.Desktop/\"", true},
      {"C:\\Program Files\\Varnex Desktop\\vm", true},
      {"C:\\Program Files\\Varnex Desktop", false},  // the marker wants the folder's trailing separator
      {"C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\wsl", false},
      {"C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\com.varnex.desktop\\wsl", false},  // current data wins
      {"C:\\Users\\ana\\wsl", false},
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_legacy_distro_base_path(c.base), c.legacy) << c.base;
}

// The folder argument stays last and carries no quotes even though its path has a space. In the
// first case the outer blanks, both quotes and the closing backslash go.
TEST(LegacyUninstallerArgs, FolderWithoutQuotesOrTrailingSeparators) {
  EXPECT_EQ(legacy_uninstaller_args(" \"C:\\Program Files\\Varnex Desktop\\\" "),
            (std::vector<std::string>{"/S", "/P", "_?=C:\\Program Files\\Varnex Desktop"}));
  // Both trailing slashes are dropped, while the forward slashes inside the path stay as written.
  EXPECT_EQ(legacy_uninstaller_args("C:/Old/A//"), (std::vector<std::string>{"/S", "/P", "_?=C:/Old/A"}));
}

struct LegacyScans : ::testing::Test {
  ScriptedMachine m;
};

// The paths of a scan's folders, in its order.
template <typename Folders>
std::vector<std::string> paths_of(const Folders& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.path);
  return out;
}

// Four profiles are registered besides the plain folder set-up, and two survive: ana, and bob
// whose path is stored with a variable and must come back expanded.
TEST_F(LegacyScans, ProfilesLeaveOutServiceAccountsAndMissingFolders) {
  m.add_profile("S-1-5-21-1", "ana");
  m.make_dir("C:\\Windows\\System32\\config\\systemprofile");
  // The service account's folder exists, so it cannot be dropped merely for being missing; the
  // scan has to leave it out by another rule.
  m.set_string(reg::Hive::LocalMachine, std::string(kProfileListKey) + "\\S-1-5-18", "ProfileImagePath",
               "%SystemDrive%\\Windows\\System32\\config\\systemprofile", reg::View::Bits64, reg::ValueType::ExpandSz);
  // A registration whose folder was never made, as after a profile was deleted by hand.
  m.set_string(reg::Hive::LocalMachine, std::string(kProfileListKey) + "\\S-1-5-21-2", "ProfileImagePath",
               "C:\\Users\\gone");
  m.set_string(reg::Hive::LocalMachine, std::string(kProfileListKey) + "\\S-1-5-21-3", "ProfileImagePath",
               "%SystemDrive%\\Users\\bob", reg::View::Bits64, reg::ValueType::ExpandSz);
  m.make_dir("C:\\Users\\bob");
  EXPECT_EQ(user_profile_dirs(), (std::vector<std::string>{"C:\\Users\\ana", "C:\\Users\\bob"}));
}

TEST_F(LegacyScans, FoldersNeedAnAbsoluteVariableAndTheInstalledProgramIsLeftAlone) {
  m.make_dir("C:\\Program Files\\Varnex Desktop");
  m.make_dir("C:\\Program Files (x86)\\Varnex Desktop");
  // A lambda rather than a stored list, because the scan must run again after each change to the
  // registry or the environment.
  auto paths = [] { return paths_of(legacy_program_dirs()); };
  EXPECT_EQ(paths(), (std::vector<std::string>{"C:\\Program Files\\Varnex Desktop",
                                               "C:\\Program Files (x86)\\Varnex Desktop"}));

  // The installed program lives in the earlier folder: it is not removed as a leftover.
  m.write_file("C:\\Program Files\\Varnex Desktop\\varnex-desktop.exe", "x");
  // With the program file in the folder and a version recorded, the first folder drops out of the
  // list. The x86 folder has no such program and stays a candidate.
  m.set_string(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop", "SetupVersion", "2.9.0");
  EXPECT_EQ(paths(), (std::vector<std::string>{"C:\\Program Files (x86)\\Varnex Desktop"}));

  // The shared shortcut folders come from variables too.
  m.make_dir("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  m.make_dir("C:\\Users\\Public\\Desktop");
  auto shortcut_paths = [] { return paths_of(shortcut_dirs()); };
  EXPECT_EQ(shortcut_paths(), (std::vector<std::string>{"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
                                                        "C:\\Users\\Public\\Desktop"}));

  // Empty or relative variables are unset: never a folder below the current one.
  const stdfs::path cwd = m.tmp.path() / "cwd";
  // These folders really exist below the working directory. Without them a scan that joined an
  // empty variable with a folder name would find nothing anyway, and the empty results below would
  // prove nothing.
  for (const char* below : {"Varnex Desktop", "Microsoft/Windows/Start Menu/Programs", "Desktop"})
    stdfs::create_directories(cwd / below);
  const stdfs::path old = stdfs::current_path();
  stdfs::current_path(cwd);
  // Both values would lead to the working directory if used as they are: an empty one leaves a
  // bare relative name, and a dot names the current folder.
  for (const char* value : {"", "."}) {
    ScopedEnv program_files("ProgramFiles", value);
    ScopedEnv program_files_x86("ProgramFiles(x86)", value);
    ScopedEnv program_data("ProgramData", value);
    ScopedEnv public_dir("PUBLIC", value);
    EXPECT_EQ(paths(), std::vector<std::string>{}) << "value \"" << value << '"';
    EXPECT_EQ(shortcut_paths(), std::vector<std::string>{}) << "value \"" << value << '"';
  }
  // The working directory belongs to the whole process and here lies in this test's temporary
  // folder, so it is put back before the fixture goes. The checks in the loop are EXPECT, not
  // ASSERT, so a failing one still reaches this line.
  stdfs::current_path(old);
}

// Being listed and being a trace are separate answers: a folder with only web view remains is
// still a candidate for removal, but does not by itself make an earlier installation count as
// present.
TEST_F(LegacyScans, WebViewLeftoversAloneAreListedButAreNoTrace) {
  const std::string ana = m.add_profile("S-1-5-21-1", "ana");
  m.make_dir(ana + "\\AppData\\Local\\com.varnex.desktop\\EBWebView");
  m.write_file(ana + "\\AppData\\Local\\com.varnex.desktop\\.cookies", "");
  ASSERT_EQ(legacy_appdata_dirs().size(), 1u);
  EXPECT_FALSE(legacy_install_present());
  // One ordinary file in a second folder is enough to turn the answer to present.
  m.write_file(ana + "\\AppData\\Roaming\\Varnex Desktop\\settings.json", "{}");
  const auto dirs = legacy_appdata_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1].path, ana + "\\AppData\\Roaming\\Varnex Desktop");
  EXPECT_TRUE(legacy_install_present());
}

// Each registration lacks one thing: {a} has an earlier version's folder but another name, {b} has
// both but sits under a _Classes key, and {c} has the right name but at first no BasePath. Only
// {c} counts, once its path is set.
TEST_F(LegacyScans, RegistrationsOfOtherNamesAndClassesKeysAreIgnored) {
  const auto lxss = [](std::string_view user, std::string_view id) {
    return std::string(user) + "\\" + std::string(kLxssKey) + "\\" + std::string(id);
  };
  const std::string legacy_base = "C:\\Users\\bob\\AppData\\Local\\com.varnex.desktop\\wsl";
  m.set_string(reg::Hive::Users, lxss("S-1-5-21-9", "{a}"), "DistributionName", "Ubuntu");
  m.set_string(reg::Hive::Users, lxss("S-1-5-21-9", "{a}"), "BasePath", legacy_base);
  m.set_string(reg::Hive::Users, lxss("S-1-5-21-9_Classes", "{b}"), "DistributionName", "varnex-vm");
  m.set_string(reg::Hive::Users, lxss("S-1-5-21-9_Classes", "{b}"), "BasePath", legacy_base);
  m.set_string(reg::Hive::Users, lxss("S-1-5-21-9", "{c}"), "DistributionName", "varnex-vm");
  EXPECT_FALSE(legacy_distro_registered());  // {c} has no BasePath
  m.set_string(reg::Hive::Users, lxss("S-1-5-21-9", "{c}"), "BasePath", legacy_base);
  EXPECT_EQ(find_legacy_distro_registrations(),
            (std::vector<LegacyDistroRegistration>{{lxss("S-1-5-21-9", "{c}"), legacy_base}}));
}

// The members depend on their order: the machine must exist before the profile is added to it and
// before its temporary folder is used for the outside path.
struct LegacyRemovals : ::testing::Test {
  ScriptedMachine m;
  std::string ana = m.add_profile("S-1-5-21-1", "ana");
  stdfs::path outside = m.tmp.path() / "outside";
  LegacyRemovals() {
    stdfs::create_directories(outside / "inner");
    std::ofstream(outside / "inner" / "keep.txt") << "mine";
  }
  // Builds a candidate by hand, without looking at the disk, and marks it as not reached through a
  // link. That lets a test hand over a scan result that no longer matches what is there.
  LegacyFolder appdata(std::string_view name) const {
    return LegacyFolder{ana + "\\AppData\\Local\\" + std::string(name), ana, {"AppData", "Local", std::string(name)},
                        false};
  }
};

// A user can point a name of their profile anywhere; the elevated sweep must never delete through it.
TEST_F(LegacyRemovals, NothingIsRemovedThroughALink) {
  // The candidate itself is a link to a folder outside.
  m.make_dir(ana + "\\AppData\\Local");
  stdfs::create_directory_symlink(outside, m.host(ana + "\\AppData\\Local\\com.varnex.desktop"));
  auto listed = legacy_appdata_dirs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].through_link);
  // A link still counts as a trace although its removal is skipped without a failure, so a sweep
  // that leaves it behind does not record completion.
  EXPECT_TRUE(legacy_install_present());
  EXPECT_EQ(remove_legacy_dir(listed[0]),
            (CleanupNote{"left " + ana + "\\AppData\\Local\\com.varnex.desktop: reached through a link", false}));
  // Even a stale scan that took it for a real folder does not follow it.
  EXPECT_EQ(remove_legacy_dir(appdata("com.varnex.desktop")).text.substr(0, 5), "left ");
  EXPECT_TRUE(stdfs::exists(outside / "inner" / "keep.txt"));

  // A folder on the way (AppData\Roaming) is a link.
  stdfs::create_directories(outside / "com.korvantis.desktop");
  // Here the last name of the path is a real folder and only its parent is a link, so a check of
  // the last name alone would miss it.
  stdfs::create_directory_symlink(outside, m.host(ana + "\\AppData\\Roaming"));
  listed = legacy_appdata_dirs();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].path, ana + "\\AppData\\Roaming\\com.korvantis.desktop");
  EXPECT_TRUE(listed[1].through_link);
  EXPECT_FALSE(remove_legacy_dir(listed[1]).failed);
  EXPECT_TRUE(stdfs::exists(outside / "com.korvantis.desktop"));
}

// Links inside a real folder do not stop its removal. One points to a folder and one to a file,
// and both targets must outlive the tree.
TEST_F(LegacyRemovals, RemovedTreesDropTheirLinksAsLinks) {
  m.write_file(ana + "\\AppData\\Local\\Varnex Desktop\\cache\\a.bin", "x");
  stdfs::create_directory_symlink(outside, m.host(ana + "\\AppData\\Local\\Varnex Desktop\\cache\\elsewhere"));
  stdfs::create_symlink(outside / "inner" / "keep.txt", m.host(ana + "\\AppData\\Local\\Varnex Desktop\\file-link"));
  const auto folder = appdata("Varnex Desktop");
  EXPECT_EQ(remove_legacy_dir(folder), (CleanupNote{"removed " + folder.path, false}));
  EXPECT_FALSE(stdfs::exists(m.host(folder.path)));
  EXPECT_TRUE(stdfs::exists(outside / "inner" / "keep.txt"));
  // A second removal of the same folder is no failure, so a sweep can be repeated.
  EXPECT_EQ(remove_legacy_dir(folder), (CleanupNote{"already absent: " + folder.path, false}));
}

TEST_F(LegacyRemovals, ShortcutsGoOnlyWhenTheyPointIntoAnEarlierInstallation) {
  const std::string desktop = ana + "\\Desktop";
  const LegacyFolder folder{desktop, ana, {"Desktop"}, false};
  const std::string lnk = desktop + "\\Varnex Desktop.lnk";
  // Paths are found as UTF-16 and as single bytes, in any case of letters. The third row names
  // both installations and is kept: a mention of the current one outweighs the earlier one. The
  // explicit length 4 keeps the zero bytes, at which a plain literal would end.
  const struct {
    std::string content;
    bool removed;
  } cases[] = {
      {reg::utf16le_encode("C:\\Program Files\\Varnex Desktop\\varnex-desktop.exe"), true},
      {std::string("L\0\0\0", 4) + "c:\\program files\\varnex desktop\\app.exe", true},
      {reg::utf16le_encode("C:\\PROGRAM FILES\\VARNEX DESKTOP\\x") +
           reg::utf16le_encode("C:\\Program Files\\Varnex\\Desktop\\x"),
       false},
      {reg::utf16le_encode("C:\\Program Files\\Varnex\\Desktop\\varnex-desktop.exe"), false},
      {reg::utf16le_encode("C:\\Tools\\other.exe"), false},
  };
  for (const auto& c : cases) {
    m.write_file(lnk, c.content);
    const auto note = remove_legacy_shortcut(folder);
    EXPECT_EQ(!stdfs::exists(m.host(lnk)), c.removed);
    if (c.removed) {
      EXPECT_EQ(note, (CleanupNote{"removed legacy shortcut " + lnk, false}));
    } else {
      // A shortcut that is kept yields no note at all, unlike a skipped folder, which gets one.
      EXPECT_FALSE(note);
    }
  }
  stdfs::remove(m.host(lnk));
  EXPECT_FALSE(remove_legacy_shortcut(folder));  // no file: nothing to say

  // A link named like the shortcut is not read through, and not deleted.
  std::ofstream(outside / "target.lnk", std::ios::binary)
      << reg::utf16le_encode("C:\\Program Files\\Varnex Desktop\\x");
  stdfs::create_symlink(outside / "target.lnk", m.host(lnk));
  EXPECT_FALSE(remove_legacy_shortcut(folder));
  EXPECT_TRUE(stdfs::is_symlink(m.host(lnk)));
  EXPECT_TRUE(stdfs::exists(outside / "target.lnk"));

  // A shortcut folder that is itself a link is noted and left.
  stdfs::remove(m.host(lnk));
  // The link inside had to go first, since this call removes a directory only when it is empty and
  // throws otherwise.
  stdfs::remove(m.host(desktop));
  stdfs::create_directory_symlink(outside, m.host(desktop));
  // The content would qualify for removal, so only the linked folder keeps this file alive.
  std::ofstream(outside / "Varnex Desktop.lnk", std::ios::binary)
      << reg::utf16le_encode("C:\\Program Files\\Varnex Desktop\\x");
  const auto dirs = shortcut_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].through_link);
  EXPECT_EQ(remove_legacy_shortcut(dirs[0]), (CleanupNote{"left " + lnk + ": reached through a link", false}));
  EXPECT_TRUE(stdfs::exists(outside / "Varnex Desktop.lnk"));
}

TEST_F(LegacyRemovals, UninstallerExitCodesTimeOutsAndStartFailures) {
  const stdfs::path log = m.tmp.path() / "args.txt";
  const std::string exe = "C:\\Old\\uninstall.exe";
  const stdfs::path script = m.write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\nexit 3\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  auto code = run_legacy_uninstaller(exe, "\"C:\\Old\\\"");
  ASSERT_TRUE(code.ok()) << code.error();
  // A non-zero exit code is a result, not an error; errors are kept for time-outs and failed
  // starts.
  EXPECT_EQ(*code, 3);
  std::ifstream in(log);
  // The script prints one argument per line, so three lines show that the folder arrived as a
  // single argument without its quotes and closing backslash.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "/S\n/P\n_?=C:\\Old\n");

  // With exec the sleep takes the place of the shell, so the process that hangs is the one that
  // was started.
  m.write_file(exe, "#!/bin/sh\nexec sleep 600\n");
  const auto hung = run_legacy_uninstaller(exe, "C:\\Old", {std::chrono::seconds(1), std::chrono::milliseconds(20)});
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error(), "legacy uninstaller 'C:\\Old\\uninstall.exe' timed out after 1s");

  const auto missing = run_legacy_uninstaller("C:\\Old\\missing.exe", "C:\\Old");
  ASSERT_FALSE(missing.ok());
  // Only the start of the message is compared, as the reason after it comes from the system.
  EXPECT_TRUE(missing.error().starts_with("spawn legacy uninstaller 'C:\\Old\\missing.exe': ")) << missing.error();
}

}  // namespace
}  // namespace varnex::installer
