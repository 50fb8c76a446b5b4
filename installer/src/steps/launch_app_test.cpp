#include "installer/src/steps/launch_app.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/eventually.h"
#include "common/winapi/named_pipe.h"
#include "common/winapi/shell_window.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using scripted::ScriptedMachine;
using testing_support::ScopedEnv;

// The setpriv arguments in start_shell spell out the same number, and the pipe and state folders
// are owned by it, so these must change together.
constexpr uid_t kNobody = 65534;

// The elevated installer (this test, as root) and the signed-in user's shell stand-in (as `nobody`, or as root to
// show the refusal), sharing a pipe folder and the drive mapping.
class LaunchAppTest : public ::testing::Test {
 protected:
  // The skip returns from here before any folder is prepared, and the test body does not run.
  // TearDown still does, and finds no shell to stop.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the installer elevated and an ordinary user for the shell";
    for (const auto& p : {m_.tmp.path(), m_.drive_c}) stdfs::permissions(p, stdfs::perms::all);
    stdfs::create_directories(pipes_);
    stdfs::create_directories(shell_state_);
    for (const auto& p : {pipes_, shell_state_}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  void TearDown() override { stop_shell(); }

  void install_program(const std::string& folder, const std::string& script = "#!/bin/sh\nexit 0\n") {
    const auto exe = m_.write_file(folder + "\\varnex-desktop.exe", script);
    stdfs::permissions(exe, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                stdfs::perms::others_read | stdfs::perms::others_exec);
    // Opens each folder above the program so that the unprivileged shell can reach it. The loop
    // stops only at drive_c, so `folder` must lie on that drive.
    for (auto p = exe.parent_path(); p != m_.drive_c; p = p.parent_path())
      stdfs::permissions(p, stdfs::perms::all);
  }

  void start_shell(bool as_root) {
    std::vector<std::string> argv;
    if (!as_root) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back((testing_support::binary_dir() / "standins" / "bin" / "varnex-shell").string());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "VARNEX_PIPE_DIR=" + pipes_.string(),
                                    "VARNEX_SHELL_STATE=" + shell_state_.string(),
                                    "VARNEX_DRIVE_C=" + m_.drive_c.string(), "SHELL_USER_VARIABLE=1"};
    std::vector<char*> cargv, cenv;
    // These arrays hold pointers into the strings of `argv` and `env`, so neither vector may
    // change until posix_spawn has returned.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&shell_, argv[0].c_str(), nullptr, nullptr, cargv.data(), cenv.data()), 0);
    // The spawn returns before the shell listens, so connecting is retried until it succeeds. A
    // failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(testing_support::eventually([] { return winapi::open_pipe_client(winapi::kShellPipeName).ok(); }, 20s))
        << "the shell never served its pipe";
  }
  void stop_shell() {
    // Besides making a second call harmless, this keeps -1 away from kill, where it would signal
    // every process the caller may signal.
    if (shell_ <= 0) return;
    ::kill(shell_, SIGKILL);
    ::waitpid(shell_, nullptr, 0);
    shell_ = -1;
  }
  // One JSON object per line, oldest first. A file that does not exist yet gives an empty list,
  // which reads as nothing started.
  std::vector<json> starts() const {
    std::vector<json> out;
    std::ifstream in(shell_state_ / "starts.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Compares the end of each entry, so whatever the log puts before the text does not matter.
  static bool logged(const std::string& line) {
    const auto log = diag_log_snapshot();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(line); });
  }

  // Declaration order matters: the paths are built from `m_`, and `pipe_env_` from `pipes_`.
  ScriptedMachine m_;
  stdfs::path pipes_ = m_.tmp.path() / "pipes";
  stdfs::path shell_state_ = m_.tmp.path() / "shell";
  ScopedEnv pipe_env_{"VARNEX_PIPE_DIR", pipes_.string()};
  // Set in this process only and left out of the shell's environment, so finding it in the started
  // program would show that the installer's variables leaked through.
  ScopedEnv installer_only_{"VARNEX_INSTALLER_ONLY_VARIABLE", "1"};
  pid_t shell_ = -1;
};

TEST_F(LaunchAppTest, TheShellStartsTheProgramAsItsUserWithItsEnvironment) {
  install_program("C:\\Program Files\\Varnex\\Desktop");
  ASSERT_NO_FATAL_FAILURE(start_shell(false));
  const Status launched = launch_app_body();
  ASSERT_TRUE(launched.ok()) << launched.error();
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["path"], "C:\\Program Files\\Varnex\\Desktop\\varnex-desktop.exe");
  EXPECT_EQ(s[0]["args"], json::array());
  EXPECT_EQ(s[0]["folder"], "C:\\Program Files\\Varnex\\Desktop");
  EXPECT_EQ(s[0]["uid"], kNobody);
  EXPECT_EQ(s[0]["outcome"], "started");
  const auto vars = s[0]["variables"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(vars.begin(), vars.end(), "SHELL_USER_VARIABLE"), vars.end());
  EXPECT_EQ(std::find(vars.begin(), vars.end(), "VARNEX_INSTALLER_ONLY_VARIABLE"), vars.end());
  EXPECT_TRUE(logged("launch_app: started C:\\Program Files\\Varnex\\Desktop\\varnex-desktop.exe (de-elevated)"));

  // InstallDir comes first when it holds the program.
  install_program("C:\\Apps\\Varnex");
  // The copy in Program Files is still in place, so the new path can only come from the lookup
  // order, not from the fallback.
  ASSERT_TRUE(write_desktop_value(kInstallDirValue, "C:\\Apps\\Varnex").ok());
  ASSERT_TRUE(launch_app_body().ok());
  s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["path"], "C:\\Apps\\Varnex\\varnex-desktop.exe");
  EXPECT_EQ(s[1]["folder"], "C:\\Apps\\Varnex");
}

// The program must be able to wait for the programs it starts itself (wsl.exe above all): it gets the signals'
// default dispositions, not what the shell's own server chose to ignore.
TEST_F(LaunchAppTest, TheProgramStartsWithNoSignalIgnored) {
  // awk rather than a shell: a shell sets its own SIGCHLD and would hide what it was given.
  const stdfs::path out = m_.host("C:\\Program Files\\Varnex\\Desktop\\ignored");
  // The program is an awk script that copies the hexadecimal mask from its own SigIgn line into
  // `out`.
  install_program("C:\\Program Files\\Varnex\\Desktop",
                  "#!/usr/bin/awk -f\nBEGIN { while ((getline l < \"/proc/self/status\") > 0) if (sub(/^SigIgn:[ \\t]*/, \"\", l)) "
                  "print l > \"" + out.string() + "\" }\n");
  ASSERT_NO_FATAL_FAILURE(start_shell(false));
  ASSERT_TRUE(launch_app_body().ok());
  std::string mask;
  // The launch returns once the program is started, not when it has finished, so the file may be
  // missing or still empty at first.
  ASSERT_TRUE(testing_support::eventually([&] {
    std::ifstream in(out);
    return std::getline(in, mask) && !mask.empty();
  }, 20s)) << "the program never ran";
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  // Bit n-1 of the mask stands for signal n: with SIGCHLD as 17, the bit tested is 1 << 16, or
  // 0x10000.
  EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << mask;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

// Each stage removes the obstacle before it, so the launch gets one check further: first no
// program, then no pipe, then a shell whose uid is 0.
TEST_F(LaunchAppTest, NoProgramNoShellAndAnElevatedShell) {
  EXPECT_EQ(launch_app_body().error(), "installed Varnex Desktop app not found");

  install_program("C:\\Program Files\\Varnex\\Desktop");
  EXPECT_EQ(launch_app_body().error(), "launch_app: de-elevated launch failed: no shell window (Explorer not running?)");
  EXPECT_TRUE(logged("launch_app: de-elevated launch failed: no shell window (Explorer not running?)"));

  // A shell with administrator rights would start the program with them: refused, nothing started.
  ASSERT_NO_FATAL_FAILURE(start_shell(true));
  const Status refused = launch_app_body();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("launch_app: de-elevated launch failed: OpenProcessToken(shell) failed: "))
      << refused.error();
  // An empty record shows that the refusal came before any start request reached the shell.
  EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace varnex::installer
