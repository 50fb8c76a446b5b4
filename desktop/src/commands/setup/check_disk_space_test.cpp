// The disk space command through the dispatcher, against the powershell.exe stand-in (on PATH): real figures of
// the folder a drive maps to, the scripted faults of PowerShell, and the drive letter taken from the profile.
#include <algorithm>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/log/log.h"
#include "common/testing/log_lines.h"
#include "common/tasks/tasks.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/setup/check_disk_space.h"
#include "desktop/src/utils/disk_space.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;
using commands::testing::call_command;
using testing_support::count_logged;
using app_folders::testing::ScopedEnv;
using app_folders::testing::TempDir;

class CheckDiskSpaceTest : public ::testing::Test {
 protected:
  CheckDiskSpaceTest()
      : table_(check_disk_space_rows()),
        state_env_("VARNEX_POWERSHELL_STATE", state_.path().string()),
        drive_c_("VARNEX_DRIVE_C", drive_.path().string()),
        drive_q_("VARNEX_DRIVE_Q", std::nullopt),
        profile_("USERPROFILE", std::string(R"(C:\Users\ana)")) {}

  // Replaces whatever was scripted before, so only one fault is in force. The temporary stream
  // closes at the end of the statement, which puts the whole file on disk before PowerShell is
  // started.
  void script_fault(const json& fault) {
    std::ofstream(state_.path() / "control.json") << json{{"faults", json::array({fault})}}.dump();
  }
  // The scripts PowerShell was given, one per run.
  std::vector<std::string> scripts() {
    // Each log line is a JSON object whose last argument is the script. If PowerShell has not run
    // there is no log to read and the list is empty.
    std::vector<std::string> out;
    std::ifstream in(state_.path() / "invocations.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).at("args").back());
    return out;
  }
  Answer check() { return call_command(table_, app_, "check_disk_space"); }

  TempDir state_;
  TempDir drive_;
  CommandTable table_;
  AppHandle app_;
  ScopedEnv state_env_, drive_c_, drive_q_, profile_;
};

// Compares the answer with statvfs figures for the same folder, then checks that exactly one
// script ran and what its text is.
TEST_F(CheckDiskSpaceTest, AnswersTheMappedFoldersFiguresInGiB) {
  log::ScopedCapture cap;
  const double gib = 1024.0 * 1024.0 * 1024.0;
  // Other writers may run meanwhile: the answer lies between the free space seen before and after it.
  auto free_now = [&] {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(drive_.path().c_str(), &st), 0);
    // f_bavail counts blocks of f_frsize bytes: 26214400 blocks of 4096 bytes are 107374182400
    // bytes, which is 100 GiB.
    return static_cast<double>(st.f_bavail) * st.f_frsize / gib;
  };
  const double free_before = free_now();
  const Answer answer = check();
  const double free_after = free_now();
  ASSERT_TRUE(answer.ok) << answer.error_text();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(drive_.path().c_str(), &st), 0);
  const double total_gb = static_cast<double>(st.f_blocks) * st.f_frsize / gib;
  // Keys in this order.
  ASSERT_EQ(answer.value.dump().rfind("{\"available_gb\":", 0), 0u) << answer.value.dump();
  // One MiB, to absorb small changes of free space that fall between the samples.
  const double slack = 1.0 / 1024.0;
  EXPECT_GE(answer.value.at("available_gb").get<double>(), std::min(free_before, free_after) - slack);
  EXPECT_LE(answer.value.at("available_gb").get<double>(), std::max(free_before, free_after) + slack);
  // Exact equality is fine here: the size of the file system does not move like its free space,
  // and dividing by a power of two loses no precision in a double.
  EXPECT_EQ(answer.value.at("total_gb").get<double>(), total_gb);
  EXPECT_EQ(answer.value.size(), 2u);
  EXPECT_EQ(scripts(), std::vector<std::string>{utils::disk_space_script('C')});
  EXPECT_EQ(utils::disk_space_script('C'),
            R"ps($d = Get-CimInstance Win32_LogicalDisk -Filter "DeviceID='C:'"; Write-Output "$($d.FreeSpace) $($d.Size)")ps");
  EXPECT_EQ(count_logged(cap.sink(), "Command [check_disk_space] called"), 1u);
}

// Each case scripts one PowerShell result and expects either a pair of figures or an exact error
// text. At the end the same kind of output goes through get_available_disk_space_gb, which has no
// error text to give.
TEST_F(CheckDiskSpaceTest, ScriptedPowerShellAnswersAndFaults) {
  struct Case {
    const char* what;
    json fault;
    std::optional<std::pair<double, double>> figures;  // else the error
    std::string error;
  };
  // The figures are bytes divided by 1073741824, so 107374182400 gives 100 and 536870912000 gives
  // 500. Output with fewer than two words is reported as unexpected, with its line end trimmed;
  // with two words, the error names the first one that is not a number.
  const Case cases[] = {
      {"exactly 100 and 500 GiB", {{"action", "output"}, {"stdout", "107374182400 536870912000\r\n"}},
       std::pair{100.0, 500.0}, ""},
      {"a third number is ignored", {{"action", "output"}, {"stdout", "1073741824 2147483648 99\r\n"}},
       std::pair{1.0, 2.0}, ""},
      {"no free space", {{"action", "output"}, {"stdout", "0 2147483648\r\n"}}, std::pair{0.0, 2.0}, ""},
      {"access denied", {{"action", "error"}, {"exit_code", 1}, {"stderr", "Access denied\r\n"}}, std::nullopt,
       "PowerShell disk space command failed: Access denied"},
      {"garbage", {{"action", "output"}, {"stdout", "garbage\r\n"}}, std::nullopt, "Unexpected PowerShell output: garbage"},
      {"nothing found", {{"action", "output"}, {"stdout", " \r\n"}}, std::nullopt, "Unexpected PowerShell output: "},
      {"word then number", {{"action", "output"}, {"stdout", "free 100\r\n"}}, std::nullopt,
       "Failed to parse free space: invalid float literal"},
      {"number then word", {{"action", "output"}, {"stdout", "100 total\r\n"}}, std::nullopt,
       "Failed to parse total space: invalid float literal"},
  };
  for (const auto& c : cases) {
    script_fault(c.fault);
    const Answer answer = check();
    if (c.figures) {
      ASSERT_TRUE(answer.ok) << c.what << ": " << answer.error_text();
      EXPECT_EQ(answer.value, (json{{"available_gb", c.figures->first}, {"total_gb", c.figures->second}})) << c.what;
    } else {
      EXPECT_FALSE(answer.ok) << c.what;
      EXPECT_EQ(answer.error_text(), c.error) << c.what;
    }
  }
  // The readable free figure does not count when the total is garbage.
  script_fault({{"action", "output"}, {"stdout", "100 total\r\n"}});
  // An error becomes an empty optional here.
  EXPECT_EQ(utils::get_available_disk_space_gb(), std::nullopt);
  script_fault({{"action", "output"}, {"stdout", "0 2147483648\r\n"}});
  // A full disk is a real answer of 0.0 and must stay distinct from the empty optional.
  EXPECT_EQ(utils::get_available_disk_space_gb(), std::optional<double>(0.0));
}

// The answer carries only the trimmed stderr, while the log line keeps the exit code and both
// streams. In the log a line end shows as an escaped \n: "\r\n" is reduced to it, and "partial"
// gains one.
TEST_F(CheckDiskSpaceTest, FailedRunIsLoggedWithBothStreams) {
  log::ScopedCapture cap;
  script_fault({{"action", "error"}, {"exit_code", 3}, {"stdout", "partial"}, {"stderr", "Access denied\r\n"}});
  EXPECT_EQ(check().error_text(), "PowerShell disk space command failed: Access denied");
  EXPECT_EQ(count_logged(cap.sink(),
                       R"([check_disk_space_windows] PowerShell failed: exit=3 stdout="partial\n" stderr="Access denied\n")"),
            1u)
      << ::testing::PrintToString(cap.sink().messages());
}

// Calls the query directly because it accepts a timeout, so the test is over in about 1.5 seconds.
// Only the start of the error and the words "timed out" are fixed; the text between them is left
// open.
TEST_F(CheckDiskSpaceTest, HungPowerShellEndsInAnError) {
  script_fault({{"action", "hang"}});
  auto result = utils::check_disk_space_windows(1500ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Failed to execute PowerShell disk space command: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
}

// First checks how the letter is chosen, without running PowerShell, then checks through the
// command that a refused profile starts no process.
TEST_F(CheckDiskSpaceTest, DriveLetterComesFromTheProfileAndNothingElseReachesTheScript) {
  struct Case {
    const char* what;
    std::optional<std::string> userprofile, home;
    std::optional<char> letter;  // else the error
    std::string error;
  };
  const std::string not_a_letter =
      "Could not determine drive letter: the home folder does not begin with a drive letter (A-Z)";
  // An empty string and nullopt differ: the first is a variable that is set but empty and ends the
  // search, the second is unset and lets HOME decide. The last case begins with byte 0xC3, the
  // first half of a two-byte UTF-8 letter, which is not an ASCII letter.
  const Case cases[] = {
      {"empty profile does not fall back to HOME", std::string(), std::string(R"(C:\Users\ana)"), std::nullopt,
       "Could not determine drive letter"},
      {"no profile: HOME", std::nullopt, std::string(R"(D:\Users\ana)"), 'D', ""},
      {"lower-case letter kept", std::string(R"(e:\Users\ana)"), std::nullopt, 'e', ""},
      {"neither set", std::nullopt, std::nullopt, std::nullopt, "Could not get home directory"},
      {"network path refused", std::string(R"(\\server\share\ana)"), std::nullopt, std::nullopt, not_a_letter},
      {"quote refused", std::string("'; Remove-Item C:\\ -Recurse; '"), std::nullopt, std::nullopt, not_a_letter},
      {"non-ASCII letter refused", std::string("\xc3\x84:\\Users"), std::nullopt, std::nullopt, not_a_letter},
  };
  for (const auto& c : cases) {
    // These cover the fixture's own profile for one round only, so no case inherits a variable
    // from the one before it.
    ScopedEnv profile("USERPROFILE", c.userprofile);
    ScopedEnv home("HOME", c.home);
    auto letter = utils::profile_drive_letter();
    if (c.letter) {
      ASSERT_TRUE(letter.ok()) << c.what << ": " << letter.error();
      EXPECT_EQ(letter.value(), *c.letter) << c.what;
    } else {
      ASSERT_FALSE(letter.ok()) << c.what;
      EXPECT_EQ(letter.error(), c.error) << c.what;
    }
  }
  // A refused profile never starts PowerShell.
  ScopedEnv hostile("USERPROFILE", std::string("'; Remove-Item x; '"));
  EXPECT_EQ(check().error_text(), not_a_letter);
  // Must come before the drive Q check, which does start PowerShell and would add an entry to the
  // log.
  EXPECT_TRUE(scripts().empty());
  // An unmapped drive finds no disk.
  ScopedEnv unmapped("USERPROFILE", std::string(R"(Q:\Users\ana)"));
  // With no disk found both properties are empty, so the script prints just the space between
  // them; trimmed, that leaves nothing after the colon.
  EXPECT_EQ(check().error_text(), "Unexpected PowerShell output: ");
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
