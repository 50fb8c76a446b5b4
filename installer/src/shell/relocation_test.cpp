/*
 * Checks how the uninstaller sorts its command line, where it looks for uninstall.exe and how it
 * runs itself from a relocated copy. The argument tests are tables of inputs and expected answers.
 * In the relocation tests a shell script takes the program's place: relocate_and_wait copies and
 * starts it, and the script reports its arguments, folder and mode through a file that the test
 * reads back. The last test then builds folders that each break a trust rule and expects them to
 * be refused.
 */
#include "installer/src/shell/relocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/src/base/diag_log.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/testing/scripted_machine.h"
#include "installer/src/pipeline/uninstall.h"

namespace varnex::installer {
namespace {

namespace stdfs = std::filesystem;
using scripted::ScriptedMachine;
using Args = std::vector<std::string>;

TEST(UninstallArgs, PassthroughAndForwardedTables) {
  struct Row {
    std::string arg;
    bool passthrough;
    bool forwarded;
  };
  // No row is passthrough without being forwarded: installer_main asks is_passthrough_arg only
  // about forwarded arguments, so such a switch could never reach uninstall.exe. "/SS" shows that
  // "/S" must match whole, while "_?=" is a prefix with a path behind it.
  const Row rows[] = {
      {"/S", true, true},
      {" /S ", true, true},
      {"/s", false, true},
      {"/P", true, true},
      {"/UPDATE", true, true},
      {"/update", false, true},
      {"_?=C:\\x", true, true},
      {"  _?=C:\\Program Files\\Varnex", true, true},
      {"/SS", false, true},
      {"--uninstall", false, false},
      {" --relocated", false, false},
      {"--e2e-auto-confirm-uninstall ", false, false},
      {"--e2e-delete-app-data", false, false},
      {"--e2e-verify-lag-ticks=4", false, false},
      {"--e2e-verify-lag-ticks=x", false, false},
      {"--base-url=http://localhost:3000", false, false},
      {" --image-url=https://x/y", false, false},
      {"--namespace=n", false, false},
      {"--socketio-path=/s", false, false},
      {"--Uninstall", false, true},
      {"--wizard", false, true},
  };
  for (const auto& r : rows) {
    // The brackets make leading and trailing blanks visible when a row fails.
    EXPECT_EQ(is_passthrough_arg(r.arg), r.passthrough) << "[" << r.arg << "]";
    EXPECT_EQ(is_forwarded_arg(r.arg), r.forwarded) << "[" << r.arg << "]";
  }
  // Forwarded unchanged, blanks kept, order kept.
  EXPECT_EQ(forwarded_args(Args{"--uninstall", " /S ", "--base-url=http://h", "_?=C:\\x", "--relocated"}),
            (Args{" /S ", "_?=C:\\x"}));
}

// Absent and false must stay apart: installer_main starts the uninstall without asking for either
// value and only skips it when there is none.
TEST(UninstallArgs, EndToEndChoiceAndVerifyLag) {
  EXPECT_EQ(e2e_auto_confirm_choice(Args{"--uninstall"}), std::nullopt);
  EXPECT_EQ(e2e_auto_confirm_choice(Args{"--e2e-delete-app-data"}), std::nullopt) << "deleting needs the confirm";
  EXPECT_EQ(e2e_auto_confirm_choice(Args{" --e2e-auto-confirm-uninstall"}), std::optional<bool>(false));
  EXPECT_EQ(e2e_auto_confirm_choice(Args{"--e2e-delete-app-data", "--e2e-auto-confirm-uninstall"}),
            std::optional<bool>(true));

  struct Row {
    Args args;
    std::uint32_t ticks;
  };
  // The first switch of that name decides: "x" gives 0 although a valid 9 follows. 4294967295 is
  // the largest value 32 bits hold; one more gives 0, not a clamped maximum. Blanks around the
  // number are accepted.
  const Row rows[] = {
      {{}, 0},
      {{"--e2e-verify-lag-ticks=4"}, 4},
      {{" --e2e-verify-lag-ticks= 130 "}, 130},
      {{"--e2e-verify-lag-ticks=x", "--e2e-verify-lag-ticks=9"}, 0},
      {{"--e2e-verify-lag-ticks=4294967296"}, 0},
      {{"--e2e-verify-lag-ticks=4294967295"}, 4294967295u},
      {{"--e2e-verify-lag-ticks=-1"}, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(verify_lag_ticks(r.args), r.ticks) << ::testing::PrintToString(r.args);
}

// The steps build on one machine. The Program Files copy stays to the end, so the last expectation
// also shows that InstallDir wins when both paths exist.
TEST(FindUninstaller, InstallDirThenProgramFilesThenNothing) {
  ScriptedMachine m;
  EXPECT_EQ(find_uninstaller(), std::nullopt);
  m.write_file("C:\\Program Files\\Varnex\\Desktop\\uninstall.exe", "MZ");
  EXPECT_EQ(find_uninstaller(), std::optional<std::string>("C:\\Program Files\\Varnex\\Desktop\\uninstall.exe"));
  // InstallDir without the program: Program Files is tried.
  ASSERT_TRUE(write_desktop_value(kInstallDirValue, "C:\\Apps\\Varnex").ok());
  EXPECT_EQ(find_uninstaller(), std::optional<std::string>("C:\\Program Files\\Varnex\\Desktop\\uninstall.exe"));
  // A folder of that name counts: anything that exists.
  m.make_dir("C:\\Apps\\Varnex\\uninstall.exe");
  EXPECT_EQ(find_uninstaller(), std::optional<std::string>("C:\\Apps\\Varnex\\uninstall.exe"));
}

class RelocationTest : public ::testing::Test {
 protected:
  stdfs::path data() const { return data_dir(); }
  // Uses lstat, so a link would report its own mode and not its target's. The mask keeps the
  // setuid, setgid and sticky bits, so a comparison with 0700 fails when one of them is set.
  static unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // A program that writes its arguments, its own folder and its own mode, leaves web view data and a log in its
  // folder as the uninstaller does, and ends with 7.
  stdfs::path script() const {
    const auto p = m_.tmp.path() / "self.sh";
    // printf repeats its format, so every argument ends in "|", blanks included. The temporary
    // stream closes at the end of this statement, so the script is complete before it is copied.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$OUT\"\ndir=$(dirname \"$(readlink -f \"$0\")\")\n"
                        "echo \"$dir\" >> \"$OUT\"\nstat -c %a \"$0\" >> \"$OUT\"\n"
                        "mkdir -p \"$dir/webview/cache\" \"$dir/logs\" && echo x > \"$dir/webview/cache/x\" && "
                        "echo line > \"$dir/logs/stage1-x.log\"\nexit 7\n";
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p;
  }
  ScriptedMachine m_;
};

TEST_F(RelocationTest, CopyRunsFromAnOwnerOnlyFolderAndItsCodeIsTheParents) {
  const auto out = m_.tmp.path() / "out";
  // The script finds its output file through OUT, so the variable has to stay set until
  // relocate_and_wait returns.
  testing_support::ScopedEnv out_env("OUT", out.string());
  // Must not exist yet: relocation makes this folder itself and refuses one that is already there.
  const auto work = data() / "varnex-uninstall-test";
  auto code = relocate_and_wait(script(), work, Args{"--uninstall", " /s ", "--base-url=http://h"});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 7);
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  // The arguments arrive in order with their blanks, and --relocated comes last. printf writes no
  // newline, so the folder follows the last "|" directly; the mode of the copy is on the next
  // line.
  EXPECT_EQ(s.str(), "--uninstall| /s |--base-url=http://h|--relocated|" + work.string() + "\n700\n")
      << "the copy ran from an owner-only file";
  EXPECT_EQ(mode_of(work), 0700u);
  EXPECT_TRUE(relocation_dir_trusted(work).ok());
  // The copy is already deleted at this point, so the answer rests on the folder in the path and
  // not on the program being there.
  EXPECT_EQ(uninstall_work_dir_for(work / kRelocatedExeName), work) << "the copy finds its own folder again";
  // What the run staged goes when it ends; its log stays.
  EXPECT_FALSE(stdfs::exists(work / kRelocatedExeName));
  EXPECT_FALSE(stdfs::exists(work / "webview"));
  EXPECT_TRUE(stdfs::exists(work / "logs" / "stage1-x.log"));
  // From its own folder, the copy does not relocate again.
  auto again = relocate_and_wait(work / kRelocatedExeName, work, Args{"--uninstall"});
  // The work folder still exists, so creating it again would fail with "create relocation dir: ".
  // The exact text shows that the own-folder check comes first.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "already running from the relocation directory");
}

// A folder this process did not make is never used: planted ahead of time, a link, open to others, or outside
// the installer data folder.
TEST_F(RelocationTest, PlantedFoldersAreRefused) {
  // correlation_id() gives the same id throughout the process, so this is the very folder that
  // relocation would pick.
  const auto planted = data() / ("varnex-uninstall-" + correlation_id());
  stdfs::create_directories(planted);
  EXPECT_EQ(uninstall_work_dir_for(std::nullopt), planted) << "the name is predictable";
  auto made = create_relocation_dir(planted);
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().starts_with("create relocation dir: ")) << made.error();
  auto code = relocate_and_wait(script(), planted, Args{"--uninstall"});
  ASSERT_FALSE(code.ok());
  EXPECT_TRUE(code.error().starts_with("create relocation dir: ")) << code.error();
  // The refusal comes before the copy, so nothing of the program lands in a folder someone else
  // prepared.
  EXPECT_FALSE(stdfs::exists(planted / kRelocatedExeName));

  // The own-folder rule: each planted form falls back to a fresh folder of this process's id.
  const auto fresh = data() / ("varnex-uninstall-" + correlation_id());
  const auto open_dir = data() / "varnex-uninstall-open";
  stdfs::create_directories(open_dir);
  // Replaces the mode outright, so the folder is open to others whatever the umask left.
  stdfs::permissions(open_dir, stdfs::perms::owner_all | stdfs::perms::group_all | stdfs::perms::others_all);
  const auto target = m_.tmp.path() / "elsewhere";
  stdfs::create_directories(target);
  // Owner-only, so that the mode of the target gives no reason for refusal and the link itself has
  // to.
  stdfs::permissions(target, stdfs::perms::owner_all);
  const auto link = data() / "varnex-uninstall-link";
  stdfs::create_directory_symlink(target, link);
  // The name and the mode fit the rule; only the place, outside the installer data folder, is
  // wrong.
  const auto outside = m_.tmp.path() / "varnex-uninstall-outside";
  stdfs::create_directories(outside);
  stdfs::permissions(outside, stdfs::perms::owner_all);
  const auto foreign = data() / "varnex-uninstall-foreign";
  stdfs::create_directories(foreign);
  stdfs::permissions(foreign, stdfs::perms::owner_all);
  // Only root may give a folder to another user. Any other test user keeps it as its own, and the
  // loop below skips it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  // The counterpart to the refused forms: made by create_relocation_dir, so it has to be accepted
  // as the copy's own folder.
  const auto ours = data() / "varnex-uninstall-ours";
  ASSERT_TRUE(create_relocation_dir(ours).ok());

  for (const auto& dir : {open_dir, link, outside, foreign}) {
    if (dir == foreign && ::geteuid() != 0) continue;
    EXPECT_FALSE(relocation_dir_trusted(dir).ok()) << dir;
    // An untrusted own folder is no error for the caller: the answer falls back to the folder
    // named after this process's id.
    EXPECT_EQ(uninstall_work_dir_for(dir / kRelocatedExeName), fresh) << dir;
  }
  EXPECT_EQ(uninstall_work_dir_for(ours / kRelocatedExeName), ours);
  // The program's direct parent here is "sub", which has neither the name nor the place of a
  // relocation folder, although the folder above it is trusted.
  EXPECT_EQ(uninstall_work_dir_for(ours / "sub" / kRelocatedExeName), fresh) << "only the folder itself";
}

}  // namespace
}  // namespace varnex::installer
