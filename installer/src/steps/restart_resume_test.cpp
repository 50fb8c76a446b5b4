// A machine without WSL prepared across a restart: the features are turned on and the resume armed, the
// restart is asked for, the restart step completes the features and runs the RunOnce command, and the resumed
// run's WSL step finds the staged copy's package.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/testing/minisign_tools.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/fs/atomic_file.h"
#include "common/text/decode.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/reg.h"
#include "installer/src/steps/enable_wsl.h"
#include "installer/src/steps/reboot_resume.h"
#include "installer/src/steps/testing/scripted_machine.h"
#include "installer/src/steps/wsl2_default.h"

namespace varnex::installer {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using Machine = scripted::ServicingMachine;

// Splits at line feeds and keeps empty lines inside the text, which stand for empty arguments in
// the tests below. A final line feed adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An installer that only records how it was started, one argument per line.
std::string recording_program(const fsys::path& record) {
  // The shell's printf repeats its format for each argument, so the program's own path and then
  // every argument get a line. Appending lets several starts share one record, in the order they
  // ran. The record's path stands in single quotes and must not contain one.
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> '" + record.string() + "'\n";
}

// The steps build on each other: each stage uses the features, registry values and files that the
// one before left on the same machine.
TEST(RestartResume, AMachineWithoutWslIsPreparedAcrossARestart) {
  Machine m;
  // Starting from version 1 makes the "Default Version: 2" at the end prove that the resumed step
  // changed it.
  ASSERT_EQ(m.run("wsl.exe", {"--set-default-version", "1"}).exit_code(), 0);
  m.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
  // 3010 is the Windows code for success with a restart needed. Both features answer with it, so
  // install_wsl has to arm the resume instead of treating the code as a failure.
  m.script("dism", {{"enable_exit_codes", {{std::string(kWslFeature), 3010}, {std::string(kVmpFeature), 3010}}}});
  auto before = m.run("wsl.exe", {"--status"});
  EXPECT_EQ(before.exit_code(), 1);
  EXPECT_NE(text::decode_wsl_output(before.stderr).find("is not installed"), std::string::npos);

  const fsys::path record = m.root() / "started.log";
  m.put_file(scripted::kDownloadedInstaller, recording_program(record), 0755);
  ::chmod(m.host("C:\\Users\\ana\\Downloads").c_str(), 0777);
  const fsys::path msi = m.put_file("C:\\Users\\ana\\Downloads\\wsl_update_x64.msi", std::string(200 * 1024, 'm'));
  // Signing comes after the package is written, because the signature covers the file's bytes. It
  // lies beside the package under the added ending .sig, so staging has to bring both along for
  // the resumed run.
  std::ofstream(msi.string() + ".sig") << testing_support::minisign_sign(
      testing_support::build_update_key().secret_key, msi, {.trusted_comment = "version:3.0.17"});
  const RunningInstaller self{scripted::kDownloadedInstaller, {"--stage1"}};

  // The diagnostic log may already hold lines; remembering its length limits the comparison below
  // to what install_wsl adds.
  const std::size_t from = diag_log_snapshot().size();
  auto answer = install_wsl(m.emitter(), self);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(*answer);
  std::vector<std::string> enabled;
  // The feature name is the third argument of each dism call. Using at() turns a shorter call into
  // a test failure instead of a read past the end.
  for (const auto& run : m.runs("dism")) enabled.push_back(run.at(2));
  EXPECT_EQ(enabled, (std::vector<std::string>{"/featurename:Microsoft-Windows-Subsystem-Linux",
                                               "/featurename:VirtualMachinePlatform"}));
  std::vector<std::string> records;
  const auto tail = diag_log_snapshot();
  for (std::size_t i = from; i < tail.size(); ++i)
    if (tail[i].find("] phase=") != std::string::npos) records.push_back(tail[i].substr(tail[i].find("] phase=") + 2));
  // The second feature starts at 50 percent because one of two is through. The restart record has
  // reboot=true but done=false, since the WSL work goes on after the restart.
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "phase=install_wsl stage=installing 0%/0% step=0/0 reboot=false done=false class= result= :: "
                "Enabling Windows Subsystem for Linux…",
                "phase=install_wsl stage=installing 50%/0% step=0/0 reboot=false done=false class= result= :: "
                "Enabling Virtual Machine Platform…",
                "phase=install_wsl stage=reboot 100%/0% step=0/0 reboot=true done=false class= result= :: "
                "Restart required to finish enabling WSL. Resume armed."}));
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"),
            std::string("\"") + scripted::kStagedInstaller + "\" --stage1 --resume");
  EXPECT_EQ(m.hklm(kDesktopKey, "Stage1Reboot"), "1");
  std::string marker;
  fs::read_file(m.data_dir() / "stage1-resume.json", marker);
  EXPECT_NE(marker.find("\"last_completed_phase\": \"install_wsl\""), std::string::npos);

  ASSERT_TRUE(reboot_now().ok());
  std::vector<std::vector<std::string>> shutdowns;
  for (int i = 0; i < 500 && shutdowns.empty(); ++i) {
    shutdowns = m.runs("shutdown");
    if (shutdowns.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(shutdowns.size(), 1u);
  // The fifth argument is the message shown to the user, which this test leaves open; the count of
  // one above makes taking the first entry valid.
  EXPECT_EQ(std::vector<std::string>(shutdowns[0].begin(), shutdowns[0].begin() + 4),
            (std::vector<std::string>{"/r", "/t", "0", "/c"}));

  // The restart and the next logon.
  auto restart = m.run("varnex-restart", {"--timeout-ms", "60000"});
  ASSERT_EQ(restart.exit_code(), 0) << restart.stdout << restart.stderr;
  const auto said = lines_of(restart.stdout);
  ASSERT_EQ(said.size(), 2u) << restart.stdout;
  // The first line lists the features whose enabling the restart completed, the second reports the
  // RunOnce command and its exit code.
  EXPECT_EQ(json::parse(said[0]), json::parse(R"({"features_enabled": ["Microsoft-Windows-Subsystem-Linux", "VirtualMachinePlatform"]})"));
  EXPECT_EQ(json::parse(said[1]).at("exit_code"), 0);
  EXPECT_EQ(m.feature(kWslFeature), "Enabled");
  EXPECT_EQ(m.feature(kVmpFeature), "Enabled");
  // The value is gone after its command ran, so a further logon would not start setup again.
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"), std::nullopt);
  std::string started;
  fs::read_file(record, started);
  // The recorded program path is that of the copy in the data folder. Had the command named the
  // file in Downloads, the first line would differ.
  EXPECT_EQ(lines_of(started), (std::vector<std::string>{(m.data_dir() / "VarnexDesktopInstaller.exe").string(),
                                                         "--stage1", "--resume"}));

  // The resumed run's WSL step, from the staged copy.
  auto resumed = set_wsl2_default(RunningInstaller{scripted::kStagedInstaller, {"--stage1", "--resume"}});
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  // The package staged beside the copy, with its signature, runs as its checked copy.
  const auto msiexec = m.runs("msiexec");
  ASSERT_EQ(msiexec.size(), 1u);
  // The package runs from a staging folder of its own below the data folder. The rest of the
  // folder name after "run-" is not fixed, so the path is compared by its beginning and its end.
  EXPECT_TRUE(msiexec[0].at(1).starts_with("C:\\ProgramData\\Varnex\\Desktop\\master-staging\\run-")) << msiexec[0].at(1);
  EXPECT_TRUE(msiexec[0].at(1).ends_with("\\wsl_update_x64.msi")) << msiexec[0].at(1);
  const auto wsl = m.runs("wsl");
  // The list also holds the wsl calls made earlier in this test, so the check looks at the last
  // two. The size check keeps size() - 2 from wrapping below zero.
  ASSERT_GE(wsl.size(), 2u);
  // The update has to come before the default version is set, and after it nothing more may be run
  // through wsl.
  EXPECT_EQ(wsl[wsl.size() - 2], (std::vector<std::string>{"--update"}));
  EXPECT_EQ(wsl.back(), (std::vector<std::string>{"--set-default-version", "2"}));
  auto status = m.run("wsl.exe", {"--status"});
  EXPECT_EQ(status.exit_code(), 0);
  EXPECT_NE(text::decode_wsl_output(status.stdout).find("Default Version: 2"), std::string::npos);
}

// Each RunOnce command is split by the Windows rules; "!" values go after their command ran, others before.
TEST(RestartStep, RunsEachRunOnceCommandSplitTheWindowsWayAndDeletesItsValue) {
  Machine m;
  const fsys::path record = m.root() / "started.log";
  m.put_file("C:\\Program Files\\Tool\\tool.exe", recording_program(record), 0755);
  ASSERT_TRUE(write_runonce_value("!first", "\"C:\\Program Files\\Tool\\tool.exe\" --stage1 --resume").ok());
  // Without the C++ escapes the arguments read "two words", a\\b, "q\"uote", "" and end\\\"x.
  // Backslashes count as escapes only directly before a quote: a\\b keeps both of its own, while
  // the three before the quote in the last argument become one backslash and a literal quote.
  ASSERT_TRUE(write_runonce_value(
                  "second", "\"C:\\Program Files\\Tool\\tool.exe\" \"two words\" a\\\\b \"q\\\"uote\" \"\" end\\\\\\\"x")
                  .ok());
  auto restart = m.run("varnex-restart", {});
  ASSERT_EQ(restart.exit_code(), 0) << restart.stdout << restart.stderr;
  std::string started;
  fs::read_file(record, started);
  const std::string program = m.host("C:\\Program Files\\Tool\\tool.exe").string();
  // The empty line is the argument "", which a splitter that merely skips blanks would lose.
  EXPECT_EQ(lines_of(started), (std::vector<std::string>{program, "--stage1", "--resume", program, "two words",
                                                         "a\\\\b", "q\"uote", "", "end\\\"x"}));
  EXPECT_EQ(m.hklm(kRunOnceKey, "!first"), std::nullopt);
  EXPECT_EQ(m.hklm(kRunOnceKey, "second"), std::nullopt);

  // A command whose program is missing is reported; its "!" value stays deleted, as after any run.
  ASSERT_TRUE(write_runonce_value("!gone", "\"C:\\nowhere\\x.exe\"").ok());
  auto failed = m.run("varnex-restart", {});
  // A command that cannot be started does not fail the restart step itself; the failure shows up
  // as exit code 127 in the last line of its output.
  EXPECT_EQ(failed.exit_code(), 0);
  EXPECT_EQ(json::parse(lines_of(failed.stdout).back()).at("exit_code"), 127);
}

// The logon's user starts the command, not the one who ran the restart.
TEST(RestartStep, StartsTheCommandAsTheLogonsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  Machine m;
  ::chmod(m.root().c_str(), 0711);
  // The command runs as another user than the test, so its result needs a folder that everyone may
  // write to.
  const fsys::path shared = m.root() / "shared";
  fsys::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  m.put_file("C:\\Tool\\tool.exe", "#!/bin/sh\nid -u > '" + (shared / "uid").string() + "'\n", 0755);
  ASSERT_TRUE(write_runonce_value("!tool", "\"C:\\Tool\\tool.exe\"").ok());
  auto restart = m.run("varnex-restart", {"--user", "nobody"});
  ASSERT_EQ(restart.exit_code(), 0) << restart.stdout << restart.stderr;
  std::string uid;
  fs::read_file(shared / "uid", uid);
  // 65534 is the user id of "nobody"; the test itself runs as root, so a command started without
  // changing user would record 0. The line feed comes from id.
  EXPECT_EQ(uid, "65534\n");
}

}  // namespace
}  // namespace varnex::installer
