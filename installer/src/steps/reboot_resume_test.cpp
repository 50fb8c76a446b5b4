/*
 * Checks that setup can be carried over a restart: the command line and marker text as plain
 * strings, then arming, the restart outcome and the restart request against a scripted Windows
 * machine. Each such test builds its own Machine first, because the functions under test take no
 * machine argument and their effects are read back through it as host files, registry values,
 * emitted events and recorded program runs. Most arming tests begin with an installer in a
 * world-writable Downloads folder and follow it to the staged copy that the RunOnce command names.
 * The failure tests also look at what was left behind or held back.
 */
#include "installer/src/steps/reboot_resume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "common/fs/atomic_file.h"
#include "common/testing/file_text.h"
#include "installer/src/base/reg.h"
#include "installer/src/setup/phases.h"
#include "installer/src/steps/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

using ::varnex::testing_support::read_text;

namespace fsys = std::filesystem;
using Machine = scripted::ServicingMachine;

constexpr const char* kDownloads = "C:\\Users\\ana\\Downloads";

// The installer in the user's Downloads (a folder the user can write), with what it looks for beside it.
RunningInstaller installer_in_downloads(const Machine& m, std::vector<std::string> args = {"--stage1"}) {
  // Mode 0755 makes the source executable; the arming test later expects the same mode on the
  // staged copy.
  m.put_file(std::string(kDownloads) + "\\VarnexDesktopInstaller.exe", "installer program", 0755);
  ::chmod(m.host(kDownloads).c_str(), 0777);
  // The path is given in Windows form, while the file itself was put at the host path that the
  // machine maps it to.
  return RunningInstaller{std::string(kDownloads) + "\\VarnexDesktopInstaller.exe", std::move(args)};
}

TEST(ResumeCommandLine, SwitchesComeFromTheProcessArgumentsExactly) {
  EXPECT_EQ(resume_command_line("C:\\Setup\\VarnexDesktopInstaller.exe", true, true),
            "\"C:\\Setup\\VarnexDesktopInstaller.exe\" --stage1 --resume --repair --wizard");
  // The quotes keep a path with a blank in one piece when the command is split. They are added to
  // a path without blanks too, as the last case shows.
  EXPECT_EQ(resume_command_line("C:\\a b\\x.exe", true, false), "\"C:\\a b\\x.exe\" --stage1 --resume --wizard");
  EXPECT_EQ(resume_command_line("x.exe", false, false), "\"x.exe\" --stage1 --resume");
}

TEST(ResumeMarker, TextIsPrettyPrintedWithoutAFinalLineBreak) {
  EXPECT_EQ(resume_marker_text("install_wsl", "epoch:1700000000"),
            "{\n  \"last_completed_phase\": \"install_wsl\",\n  \"target_version\": \"3.0.17\",\n"
            "  \"timestamp\": \"epoch:1700000000\"\n}");
}

TEST(ResumeMarker, WrittenWholeInTheDataFolderReplacingAnOldOne) {
  Machine m;
  const fsys::path marker = m.data_dir() / "stage1-resume.json";
  EXPECT_EQ(resume_marker_path(), marker);
  // The old marker is cut off in the middle of a value, so the write has to replace it without
  // needing to parse it.
  m.put_file("C:\\ProgramData\\Varnex\\Desktop\\stage1-resume.json", "{\"old\": tru");
  ASSERT_TRUE(write_resume_marker("run_master_installer").ok());
  const std::string text = read_text(marker);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"last_completed_phase\": \"run_master_installer\",\n  "
                                                "\"target_version\": \"3.0.17\",\n  \"timestamp\": \"epoch:[0-9]+\"\n\\}")))
      << text;
  // Temporary names contain ".tmp-"; one still in the folder would mean that the rename did not
  // happen or that a leftover was not removed.
  for (const auto& e : fsys::directory_iterator(m.data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(ResumeMarker, AFolderThatCannotBeMadeIsTheError) {
  Machine m;
  // With a plain file where the parent folder belongs, the data folder cannot be created below it,
  // and the system's text for that has to come through in the error.
  fsys::remove_all(m.host("C:\\ProgramData\\Varnex"));
  m.put_file("C:\\ProgramData\\Varnex", "a file where the folder belongs");
  auto written = write_resume_marker("install_wsl");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("Not a directory"), std::string::npos) << written.error();
}

TEST(ArmRebootResume, RunOnceNamesAStagedCopyOfTheInstallerWithWhatItLooksForBesideIt) {
  Machine m;
  RunningInstaller self = installer_in_downloads(m, {"--stage1", "--wizard", "--repair"});
  // 204800 bytes, compared in full after staging, so a copy that stopped early would show.
  const std::string msi(200 * 1024, 'm');
  m.put_file(std::string(kDownloads) + "\\wsl_update_x64.msi", msi);
  m.put_file(std::string(kDownloads) + "\\Varnex Desktop_3.0.17_x64-setup.exe", "package");
  m.put_file(std::string(kDownloads) + "\\Varnex Desktop_3.0.17_x64-setup.exe.sig", "signature");

  ASSERT_TRUE(arm_reboot_resume("install_wsl", self).ok());
  // The arguments had --wizard before --repair, yet the command has --repair first: the switches
  // are looked up and written in a fixed order, not passed on as they came.
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"),
            std::string("\"") + scripted::kStagedInstaller + "\" --stage1 --resume --repair --wizard");
  EXPECT_EQ(m.hklm(kDesktopKey, "Stage1Reboot"), "1");
  EXPECT_NE(read_text(m.data_dir() / "stage1-resume.json").find("\"install_wsl\""), std::string::npos);
  EXPECT_EQ(read_text(m.data_dir() / "VarnexDesktopInstaller.exe"), "installer program");
  EXPECT_EQ(read_text(m.data_dir() / "wsl_update_x64.msi"), msi);
  EXPECT_EQ(read_text(m.data_dir() / "Varnex Desktop_3.0.17_x64-setup.exe"), "package");
  EXPECT_EQ(read_text(m.data_dir() / "Varnex Desktop_3.0.17_x64-setup.exe.sig"), "signature");
  struct stat st {};
  ASSERT_EQ(::stat((m.data_dir() / "VarnexDesktopInstaller.exe").c_str(), &st), 0);
  // The mask 07777 keeps the special bits as well as the permissions, so a set-user-ID or sticky
  // bit would fail the comparison too. 0755 leaves writing to the owner alone, although the
  // installer came from a folder with mode 0777.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(m.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Armed again from the staged copy itself (a later phase after the restart): nothing to copy, same command.
  RunningInstaller staged{scripted::kStagedInstaller, {"--stage1", "--resume"}};
  // This start has neither --wizard nor --repair, so the value written before must be replaced by
  // a shorter command. The marker moves on to the later phase, and the program must survive being
  // both source and target.
  ASSERT_TRUE(arm_master_reboot_resume(staged).ok());
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"),
            std::string("\"") + scripted::kStagedInstaller + "\" --stage1 --resume");
  EXPECT_EQ(read_text(m.data_dir() / "VarnexDesktopInstaller.exe"), "installer program");
  EXPECT_NE(read_text(m.data_dir() / "stage1-resume.json").find("\"run_master_installer\""), std::string::npos);
}

TEST(ArmRebootResume, SwitchesThatOnlyLookAlikeDoNotCount) {
  Machine m;
  // None of the three counts: one differs in case throughout, one carries a value, one has a
  // capital letter. Switches must match whole and in exact case.
  RunningInstaller self = installer_in_downloads(m, {"--stage1", "--REPAIR", "--wizard=1", "--Wizard"});
  ASSERT_TRUE(arm_reboot_resume("install_wsl", self).ok());
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"),
            std::string("\"") + scripted::kStagedInstaller + "\" --stage1 --resume");
}

// The resume runs with administrator rights at the next logon: a data folder others can change would let them
// swap what runs.
TEST(ArmRebootResume, RefusedUnlessTheDataFolderIsAdminOnly) {
  // Two of the cases give a folder to uid 65534, which an ordinary user may not do. Their chown
  // results are ignored, so without this check those cases would run against an unchanged folder.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  struct Case {
    // One way to spoil the data folder: `what` labels the case in failure output, `plant` makes
    // the change on the host path, and `reason` is the part of the error that tells this refusal
    // from the others.
    const char* what;
    std::function<void(const fsys::path& data)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"writable by everyone", [](const fsys::path& d) { ::chmod(d.c_str(), 0777); }, "can be written by others (mode 0777)"},
      {"writable by its group", [](const fsys::path& d) { ::chmod(d.c_str(), 0775); }, "can be written by others (mode 0775)"},
      {"owned by a user", [](const fsys::path& d) { (void)!::chown(d.c_str(), 65534, 65534); }, "is owned by uid 65534"},
      {"below a folder a user owns",
       [](const fsys::path& d) { (void)!::chown(d.parent_path().c_str(), 65534, 65534); }, "Varnex is owned by uid 65534"},
      {"reached through a link into the user's folder",
       [](const fsys::path& d) {
         // Three steps up lead from Desktop over Varnex and ProgramData to the drive's root, and
         // from there down into the user's own folder.
         const fsys::path elsewhere = d.parent_path().parent_path().parent_path() / "Users" / "ana" / "Downloads" / "d";
         fsys::create_directories(elsewhere);
         // The real folder has to go first, since a link cannot be created under a name that
         // exists.
         fsys::remove_all(d);
         fsys::create_directory_symlink(elsewhere, d);
       },
       "Desktop is a link or not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case keeps one planted fault from causing the refusal expected of the
    // next.
    Machine m;
    RunningInstaller self = installer_in_downloads(m);
    // The folder must exist before it is spoiled, because the changes of mode and owner work on an
    // existing folder.
    fsys::create_directories(m.data_dir());
    c.plant(m.data_dir());
    auto armed = arm_reboot_resume("install_wsl", self);
    ASSERT_FALSE(armed.ok());
    EXPECT_TRUE(armed.error().starts_with("installer data folder C:\\ProgramData\\Varnex\\Desktop is not admin-only: "))
        << armed.error();
    EXPECT_NE(armed.error().find(c.reason), std::string::npos) << armed.error();
    // A refusal must come before the copy and before both registry values; otherwise the next
    // logon could still run something from the folder.
    EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"), std::nullopt);
    EXPECT_EQ(m.hklm(kDesktopKey, "Stage1Reboot"), std::nullopt);
    EXPECT_FALSE(fsys::exists(m.data_dir() / "VarnexDesktopInstaller.exe"));
  }
}

TEST(ArmRebootResume, ARegistryFailureLeavesWhatWasWrittenBefore) {
  Machine m;
  RunningInstaller self = installer_in_downloads(m);
  // A store file that cannot be understood fails every write.
  fsys::create_directories(m.root() / "registry");
  std::ofstream(m.root() / "registry" / "HKLM.json") << "not json";
  auto armed = arm_reboot_resume("install_wsl", self);
  ASSERT_FALSE(armed.ok());
  EXPECT_TRUE(armed.error().starts_with("RegCreateKeyExW(SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce) failed: WIN32_ERROR("))
      << armed.error();
  // The marker is written before the registry is touched and is not taken back when a later step
  // fails.
  EXPECT_TRUE(fsys::exists(m.data_dir() / "stage1-resume.json"));
}

TEST(MasterRebootOutcome, ArmsAndEmitsTheRestartRecordAtTheStepsPlace) {
  Machine m;
  RunningInstaller self = installer_in_downloads(m);
  // Index 2 of 3 and repairing = true differ from zero and false, so a record filled with defaults
  // instead of the passed values would fail below.
  auto outcome = master_reboot_outcome(m.emitter(), 2, 3, true, self);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(*outcome);
  ASSERT_EQ(m.events().size(), 1u);
  const auto& e = m.events()[0];
  EXPECT_EQ(e["phase"], "run_master_installer");
  EXPECT_EQ(e["message"], "Restart required to finish installing Varnex Desktop. Resume armed.");
  EXPECT_EQ(e["stage"], "reboot");
  EXPECT_EQ(e["percent"], 100);
  EXPECT_EQ(e["step_index"], 2);
  EXPECT_EQ(e["step_total"], 3);
  EXPECT_EQ(e["overall_percent"], overall_percent(2, 3, 100));
  EXPECT_EQ(e["reboot_required"], true);
  EXPECT_EQ(e["repairing"], true);
  // The step stands at 100 percent, but setup as a whole is not done: it goes on after the
  // restart.
  EXPECT_EQ(e["done"], false);
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"),
            std::string("\"") + scripted::kStagedInstaller + "\" --stage1 --resume");
  EXPECT_NE(read_text(m.data_dir() / "stage1-resume.json").find("\"run_master_installer\""), std::string::npos);
}

TEST(MasterRebootOutcome, AFailedArmingEmitsNothing) {
  Machine m;
  RunningInstaller self = installer_in_downloads(m);
  fsys::create_directories(m.data_dir());
  ::chmod(m.data_dir().c_str(), 0777);
  auto outcome = master_reboot_outcome(m.emitter(), 0, 1, false, self);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().starts_with("persist master reboot state: installer data folder ")) << outcome.error();
  // The event says that the resume is armed, so it may go out only once arming has succeeded.
  EXPECT_TRUE(m.events().empty());
}

TEST(RebootNow, StartsTheRestartWithoutWaitingOrFailsToStartIt) {
  Machine m;
  ASSERT_TRUE(reboot_now().ok());
  // Not waited for: the record appears when the stand-in has run.
  std::vector<std::vector<std::string>> runs;
  // Up to 500 looks, 20 ms apart, give the program about ten seconds to leave its record; the loop
  // ends at the first one found.
  for (int i = 0; i < 500 && runs.empty(); ++i) {
    runs = m.runs("shutdown");
    if (runs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"/r", "/t", "0", "/c", "Varnex Desktop setup"}}));

  // PATH is changed after the first restart, which still had to find its program. With no
  // shutdown.exe to be found there, the start itself fails, and that is the kind of failure
  // reboot_now can report without waiting.
  testing_support::ScopedEnv no_tools("PATH", (m.root() / "empty").string());
  auto failed = reboot_now();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "failed to initiate restart: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace varnex::installer
