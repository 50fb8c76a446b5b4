#include "installer/src/steps/wsl2_default.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/testing/minisign_tools.h"

#include "installer/src/base/diag_log.h"
#include "installer/src/setup/tool_runs.h"
#include "installer/src/steps/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

namespace fsys = std::filesystem;
using Machine = scripted::ServicingMachine;

constexpr const char* kFolder = "C:\\Setup";
constexpr const char* kSetupFolderInstaller = "C:\\Setup\\VarnexDesktopInstaller.exe";
constexpr const char* kMsi = "C:\\Setup\\wsl_update_x64.msi";

// The diagnostic lines written since `from`, without their timestamp and correlation id.
std::vector<std::string> log_since(std::size_t from) {
  std::vector<std::string> out;
  const auto tail = diag_log_snapshot();
  for (std::size_t i = from; i < tail.size(); ++i) {
    const std::string& line = tail[i];
    // Skips two bracketed fields: in "[t] [i] msg" the first "] " is at 2, the search resumes at 4
    // and finds the second at 6, and the text starts at 8.
    const auto second = line.find("] ", line.find("] ") + 2);
    out.push_back(line.substr(second + 2));
  }
  return out;
}

bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The machine is declared before `path_`, so it is destroyed after it: the PATH override is gone
// before the machine's folder is.
struct Wsl2Default : ::testing::Test {
  Machine m;
  RunningInstaller self{kSetupFolderInstaller, {"--stage1"}};
  void SetUp() override { m.put_file(kSetupFolderInstaller, "installer", 0755); }

  // A wsl.exe of the test's own, first on PATH, running `script`.
  void fake_wsl(const std::string& script) {
    const fsys::path dir = m.host("C:\\fake-bin");
    fsys::create_directories(dir);
    m.put_file("C:\\fake-bin\\wsl.exe", "#!/bin/sh\n" + script + "\n", 0755);
    // The old override must end before the new one is made. Otherwise the new PATH would be built
    // on the old one, and the old one's end would then undo the new.
    path_.reset();
    path_ = std::make_unique<testing_support::ScopedEnv>("PATH", dir.string() + ":" + std::getenv("PATH"));
  }
  std::unique_ptr<testing_support::ScopedEnv> path_;
};

TEST_F(Wsl2Default, WithoutAPackageUpdatesThenSetsTheDefault) {
  const std::size_t from = diag_log_snapshot().size();
  ASSERT_TRUE(set_wsl2_default(self).ok());
  EXPECT_TRUE(m.runs("msiexec").empty());
  // Compares the whole list, so an extra run or a changed order fails too.
  EXPECT_EQ(m.runs("wsl"), (std::vector<std::vector<std::string>>{{"--update"}, {"--set-default-version", "2"}}));
  const auto lines = log_since(from);
  EXPECT_FALSE(has_line_starting(lines, "installing bundled WSL MSI"));
  EXPECT_FALSE(has_line_starting(lines, "wsl msi at"));
  EXPECT_TRUE(has_line_starting(lines, "updating WSL runtime (wsl --update)"));
  EXPECT_TRUE(has_line_starting(lines, "wsl --update exit code: Some(0) Checking for updates."));
  EXPECT_TRUE(has_line_starting(lines, "wsl --set-default-version 2 exit code: Some(0)"));
}

TEST_F(Wsl2Default, APlaceholderPackageIsSkippedAndARealOneInstalled) {
  // Exactly the placeholder limit, the largest size that is still skipped. The next package is one
  // byte larger and gets past the size test, which never looks at the content.
  m.put_file(kMsi, std::string(102400, 'x'));
  const std::size_t from = diag_log_snapshot().size();
  ASSERT_TRUE(set_wsl2_default(self).ok());
  EXPECT_TRUE(m.runs("msiexec").empty());
  EXPECT_TRUE(has_line_starting(log_since(from), "wsl msi at C:\\Setup\\wsl_update_x64.msi is 102400 bytes (placeholder) - skipping msiexec"));
  EXPECT_EQ(find_wsl_update_package(self), std::nullopt);

  const fsys::path msi = m.put_file(kMsi, std::string(102401, 'x'));
  EXPECT_EQ(find_wsl_update_package(self), std::string(kMsi));
  // Not signed: refused, and WSL updates itself all the same.
  const std::size_t unsigned_from = diag_log_snapshot().size();
  ASSERT_TRUE(set_wsl2_default(self).ok());
  EXPECT_TRUE(m.runs("msiexec").empty());
  EXPECT_TRUE(has_line_starting(log_since(unsigned_from),
                                "refusing the bundled WSL MSI: WSL update package C:\\Setup\\wsl_update_x64.msi has no "
                                "signature (wsl_update_x64.msi.sig); updating WSL with wsl --update instead"));
  EXPECT_TRUE(has_line_starting(log_since(unsigned_from), "updating WSL runtime (wsl --update)"));

  // The signature goes beside the package under its full name plus ".sig". Its trusted comment has
  // to name the installer's target version for the check to pass.
  std::ofstream(msi.string() + ".sig") << testing_support::minisign_sign(
      testing_support::build_update_key().secret_key, msi, {.trusted_comment = "version:3.0.17"});
  m.script("msiexec", {{"exit_code", 1603}});
  // The fault matches only `--update`, so the default-version run still succeeds and the step with
  // it.
  m.script("wsl", {{"faults", {{{"action", "error"}, {"match", {"--update"}}, {"text", "no network"}}}}});
  const std::size_t again = diag_log_snapshot().size();
  // The package's and the update's failures are only logged.
  ASSERT_TRUE(set_wsl2_default(self).ok());
  const auto msiexec = m.runs("msiexec");
  // The log covers the whole test, so a single entry also shows that the placeholder and the
  // unsigned package never reached msiexec.
  ASSERT_EQ(msiexec.size(), 1u);
  // Argument 0 is "/i" and 1 the package. The staging folder's name has a varying end, so only its
  // start is compared, which is enough to show that the copy ran and not the file in C:\Setup.
  EXPECT_TRUE(msiexec[0].at(1).starts_with("C:\\ProgramData\\Varnex\\Desktop\\master-staging\\run-")) << msiexec[0].at(1);
  EXPECT_EQ(std::vector<std::string>(msiexec[0].begin() + 2, msiexec[0].end()), (std::vector<std::string>{"/quiet", "/norestart"}));
  const auto lines = log_since(again);
  EXPECT_TRUE(has_line_starting(lines, "installing bundled WSL MSI: C:\\ProgramData\\Varnex\\Desktop\\master-staging\\run-"));
  EXPECT_TRUE(has_line_starting(lines, "WSL MSI exit code: Some(1603)"));
  EXPECT_TRUE(has_line_starting(lines, "wsl --update exit code: Some(1) no network"));
}

TEST_F(Wsl2Default, TheDefaultVersionRunDecidesWithItsOutputSummarised) {
  struct Case {
    const char* script;
    const char* failure;
  };
  // A `case` with no matching branch exits with 0, so `--update` passes quietly and only the
  // default-version run fails. The first case puts the error stream before the output, "a" then
  // "b"; the second has no output and so no colon; the third drops the blank line and joins the
  // rest as "x y".
  const Case cases[] = {
      {"case \"$1\" in --set-default-version) printf a >&2; printf b; exit 1;; esac", "wsl --set-default-version 2 failed (exit Some(1)): a b"},
      {"case \"$1\" in --set-default-version) exit 1;; esac", "wsl --set-default-version 2 failed (exit Some(1))"},
      {"case \"$1\" in --set-default-version) printf ' x \\r\\n\\r\\n  y\\r\\n'; exit 4;; esac",
       "wsl --set-default-version 2 failed (exit Some(4)): x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fake_wsl(c.script);
    auto result = set_wsl2_default(self);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.failure);
  }
}

TEST_F(Wsl2Default, ALongSummaryIsCutInTheFailureText) {
  fake_wsl("case \"$1\" in --set-default-version) head -c 10000 /dev/zero | tr '\\0' 'w'; exit 1;; esac");
  auto result = set_wsl2_default(self);
  ASSERT_FALSE(result.ok());
  const std::string prefix = "wsl --set-default-version 2 failed (exit Some(1)): ";
  ASSERT_TRUE(result.error().starts_with(prefix));
  // The limit counts bytes and includes the ellipsis, which takes three in UTF-8, so the kept text
  // is three bytes shorter than the limit.
  EXPECT_EQ(result.error().size() - prefix.size(), kSummaryLimitBytes);
  EXPECT_TRUE(result.error().ends_with("w…"));
}

// Without the Virtual Machine Platform, WSL has no version 2 to make the default.
TEST_F(Wsl2Default, WithoutTheVirtualMachinePlatformTheStepFailsWithWslsAdvice) {
  // "Enable Pending" stands for a feature that is turned on but still waits for a restart, which
  // is not enough for version 2. The colon in the expected prefix appears only when the tool
  // printed something, so the advice is known to be there without fixing its wording.
  m.set_features({{"Microsoft-Windows-Subsystem-Linux", "Enabled"}, {"VirtualMachinePlatform", "Enable Pending"}});
  auto result = set_wsl2_default(self);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("wsl --set-default-version 2 failed (exit Some(1)): ")) << result.error();
}

TEST_F(Wsl2Default, NoWslOnTheMachine) {
  // PATH holds one folder with no tools in it, so neither wsl run can start. The update's failure
  // is only logged; the same failure of the default-version run becomes the step's error.
  testing_support::ScopedEnv no_tools("PATH", (m.root() / "empty").string());
  const std::size_t from = diag_log_snapshot().size();
  auto result = set_wsl2_default(self);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "failed to run wsl --set-default-version 2: No such file or directory (os error 2)");
  EXPECT_TRUE(has_line_starting(log_since(from), "wsl --update could not be started: No such file or directory"));
}

TEST(SummarizeToolOutput, ErrorStreamFirstWordsJoinedByOneBlank) {
  struct Case {
    std::string err, out, summary;
  };
  // The UTF-16 case gives its length because a plain C string would end at the first zero byte,
  // and writes "\000" in full so that the "2" after it is not read as part of the escape. The last
  // case shows an invalid byte becoming U+FFFD, three bytes in UTF-8.
  const Case cases[] = {
      {"", "x\r\n\r\n  y  \r\n", "x y"},
      {"a", "b", "a b"},
      // Plain text of an even length stays text.
      {"ok", "done\r\n", "ok done"},
      {"", "", ""},
      {" \r\n", "only   out\n", "only out"},
      // An even byte count is UTF-16LE, as wsl.exe writes.
      {"", std::string("D\0e\0f\0a\0u\0l\0t\0 \0V\0e\0r\0s\0i\0o\0n\0:\0 \0002\0\r\0\n\0", 36), "Default Version: 2"},
      {"\xff", "", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_tool_output(c.err, c.out), c.summary) << c.out;
}

}  // namespace
}  // namespace varnex::installer
