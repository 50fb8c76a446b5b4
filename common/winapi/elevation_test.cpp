#include "common/winapi/elevation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/testing/build_paths.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

namespace varnex::winapi {
namespace {

namespace ts = testing_support;
using json = nlohmann::json;

// Joined by the quoting and read back by the parser, every list comes back as it was: a quote cannot end an
// argument early and smuggle in another switch, and a trailing backslash cannot swallow the next argument.
TEST(WindowsCommandLine, QuotedListsParseBackIntact) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"--stage1", "--resume"},
      {"--base-url=x\" --uninstall \""},
      {"C:\\Program Files\\Varnex\\", "--stage1"},
      {"a\\\\", "b"},
      {"\\\"", "\\", "\\\\\""},
      {"two  spaces", "\ttab", "", "end\\"},
      {"\"\"", "a\"\"b", "\"quoted\""},
      {"--namespace=n\u00e9", "50% \\\\server\\share"},
  };
  for (const auto& list : lists) {
    const std::string text = join_windows_args(list);
    EXPECT_EQ(parse_windows_args(text), list) << text;
  }
}

TEST(WindowsCommandLine, QuotingAndParsingByTheRules) {
  EXPECT_EQ(join_windows_args(std::vector<std::string>{"--stage1", "--resume"}), "\"--stage1\" \"--resume\"");
  // Each switch has 8 characters and 2 quotes, so the text is 10 + 1 + 10 = 21 long.
  EXPECT_EQ(join_windows_args(std::vector<std::string>{"--stage1", "--resume"}).size(), 21u);
  EXPECT_EQ(join_windows_args(std::vector<std::string>{}), "");
  EXPECT_EQ(quote_windows_arg("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quote_windows_arg("dir\\"), "\"dir\\\\\"");
  EXPECT_EQ(quote_windows_arg("a\\b"), "\"a\\b\"");

  // C++ escaping lies on top of the Windows rules: seven backslashes and a quote in a literal are
  // three backslashes and a quote in the text. The last case shows that a quote in the middle of
  // an argument does not split it.
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  a   b\t c ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},  // 3 backslashes and a quote: one backslash and a literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},  // 2 backslashes and a quote: one backslash, quote opens
      {"a\\b\\\\c", {"a\\b\\\\c"}},  // backslashes before anything else are literal
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},  // inside quotes "" is one quote
      {"x\"y z\"w", {"xy zw"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_windows_args(c.text), c.args) << c.text;
}

// The real elevation stand-in: what it records and what a waiting start returns.
class ElevationTest : public ::testing::Test {
 protected:
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "elevation" / "elevations.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Replaces the earlier answer as a whole. The stream closes at the end of the statement, so the
  // launcher finds a complete file.
  void control(const json& j) {
    std::filesystem::create_directories(dir_.path() / "elevation");
    std::ofstream(dir_.path() / "elevation" / "control.json") << j.dump();
  }
  std::string script(const std::string& body) {
    const auto path = dir_.path() / "program.exe";
    // The stream has to be closed before the script is started, since Linux refuses to execute a
    // file that is open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared first because state_ is built from its path, and members are initialised in order of
  // declaration.
  ts::TempDir dir_;
  ts::ScopedEnv launcher_{kElevationLauncherVariable, (ts::binary_dir() / "standins" / "bin" / "varnex-elevate").string()};
  ts::ScopedEnv state_{"VARNEX_ELEVATION_STATE", (dir_.path() / "elevation").string()};
  // Set in the caller only, so that a script can show whether the caller's environment reached it.
  ts::ScopedEnv caller_only_{"VARNEX_CALLER_ONLY", "from-the-caller"};
};

TEST_F(ElevationTest, WaitingStartReturnsTheExitCodeInTheControlFilesEnvironment) {
  control({{"answer", "accept"}, {"environment", {{"PATH", "/usr/bin:/bin"}, {"GIVEN", "by-control"}}}});
  const auto out = (dir_.path() / "seen").string();
  // The script writes three fields and then its arguments in brackets, which makes the borders
  // between arguments visible. It needs the PATH from the control file to find id.
  const auto program = script("printf '%s|%s|%s|' \"$GIVEN\" \"${VARNEX_CALLER_ONLY:-unset}\" \"$(id -u)\" > '" + out +
                              "'\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" + out + "'; done\nexit 3\n");
  const std::vector<std::string> args = {"--base-url=x\" --uninstall \"", "C:\\dir\\", "--stage1"};
  auto code = start_elevated(program, args, true);
  ASSERT_TRUE(code) << code.error().message;
  ASSERT_TRUE(code->has_value());
  EXPECT_EQ(**code, 3);
  // "unset" shows that the caller's variable did not cross, and 0 is the user id the program saw.
  // The first argument arrives whole, with its quotes and the switch inside it.
  EXPECT_EQ(read("seen"), "by-control|unset|0|[--base-url=x\" --uninstall \"][C:\\dir\\][--stage1]");
  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["program"], program);
  EXPECT_EQ(r[0]["parameters"], join_windows_args(args));
  EXPECT_EQ(r[0]["args"], json(args));
  EXPECT_EQ(r[0]["wait"], true);
  EXPECT_EQ(r[0]["outcome"], "accepted");
}

TEST_F(ElevationTest, RefusedAndFailedStartsCarryTheirWindowsErrors) {
  const auto program = script("exit 0\n");
  control({{"answer", "refuse"}});
  // A refusal must look the same whether or not the caller waits, though through_launcher reaches
  // it past different checks.
  for (bool wait : {false, true}) {
    auto r = start_elevated(program, {}, wait);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().cancelled());
    EXPECT_EQ(r.error().message, "The operation was canceled by the user. (os error 1223)");
  }
  // The program here is the running test binary itself, so this call has to stay under the
  // "refuse" answer.
  auto refused = relaunch_elevated_and_wait(std::vector<std::string>{"--uninstall"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ShellExecuteExW: The operation was canceled by the user. (os error 1223)");
  // The launcher's status 5 is read as a Windows error number and gets that number's text.
  control({{"answer", "fail"}, {"exit_code", 5}});
  auto failed = start_elevated(program, {}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 5u);
  EXPECT_EQ(failed.error().message, "Access is denied. (os error 5)");
  // Accepted but nothing started to wait on (an .msi is handed on, not run).
  control({{"answer", "accept"}});
  // The launcher ends with status 0 but prints neither "started" nor an exit line, which
  // through_launcher reports as no process handle.
  auto msi = start_elevated((dir_.path() / "package.msi").string(), {}, true);
  ASSERT_FALSE(msi);
  EXPECT_EQ(msi.error().message, "elevated relaunch returned no process handle to wait on");
  auto started = start_elevated(program, {}, false);
  ASSERT_TRUE(started);
  // An empty optional is success without waiting: started, exit code not known.
  EXPECT_FALSE(started->has_value());
}

TEST_F(ElevationTest, WithoutALauncherOnlyAnElevatedProcessStarts) {
  // Takes the place of the fixture's launcher for this test, so start_elevated uses its direct
  // path.
  ts::ScopedEnv none(kElevationLauncherVariable, std::nullopt);
  const auto program = script("exit 7\n");
  auto r = start_elevated(program, {}, true);
  // The outcome depends on who runs the tests: as root the script runs and its 7 comes back
  // through wait_exit, otherwise the start is refused before anything is spawned.
  if (is_elevated()) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(**r, 7);
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().cancelled());
  }
}

}  // namespace
}  // namespace varnex::winapi
