#include "common/wsl/wsl_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/winapi/registry.h"
#include "desktop/src/platform/compose_env.h"
#include "desktop/src/platform/testing/runtime_world.h"

namespace varnex::desktop::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::write_text;
using testing::RuntimeWorldTest;
using Args = std::vector<std::string>;

std::size_t count_messages(log::MemorySink& sink, std::string_view message) {
  const auto all = sink.messages();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

TEST(PlatformError, DisplayTextsOfEveryVariant) {
  struct Case {
    wsl::PlatformError error;
    std::string display;
  } cases[] = {
      {wsl::PlatformError::vm("wsl.exe failed: gone"), "VM error: wsl.exe failed: gone"},
      {wsl::PlatformError::command_failed("boom", 3), "VM command exited Some(3): boom"},
      {wsl::PlatformError::command_failed("boom", std::nullopt), "VM command exited None: boom"},
      {wsl::PlatformError::docker("no engine"), "Docker error: no engine"},
      {wsl::PlatformError::io("Broken pipe (os error 32)"), "IO error: Broken pipe (os error 32)"},
      {wsl::PlatformError::message("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(wsl::PlatformError::vm("wsl.exe failed: gone").message(), "wsl.exe failed: gone");
}

TEST(CommandDisplay, ProgramThenArgumentsUnquoted) {
  EXPECT_EQ(wsl::command_display(process::Command("wsl.exe")), "wsl.exe");
  EXPECT_EQ(wsl::command_display(process::Command("wsl.exe", {"--list", "--quiet"})), "wsl.exe --list --quiet");
  EXPECT_EQ(wsl::command_display(process::Command("wsl.exe", {"-lc", "echo a b"})), "wsl.exe -lc echo a b");
  EXPECT_EQ(wsl::command_display(process::Command("wsl.exe", {"\xFF"})), "wsl.exe \xEF\xBF\xBD");
}

// Whatever a value holds, the quoted word reads back as exactly that value in a real shell.
TEST(ShellQuote, EveryValueReadsBackUnchangedInAShell) {
  EXPECT_EQ(wsl::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(wsl::shell_quote(""), "''");
  const std::string values[] = {
      "plain",        "a b  c",     "it's",           "''", "$(touch /x)",       "`id`",  "a\\b\\",
      "x; rm -rf /y", "line\nnext", "\"dq\" $HOME *", "-n", "\xC3\xA9t\xC3\xA9", "!event"};
  for (const auto& v : values) {
    auto out = process::run_streaming_command(process::Command("sh", {"-c", "printf '%s' " + wsl::shell_quote(v)}), "sh");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, 0u) << v;
    EXPECT_EQ(out->stdout, v + "\n") << v;  // the capture ends the last line with a line feed
  }
}

TEST(TransientComposeError, RulesInOrder) {
  struct Case {
    std::optional<std::int32_t> code;
    std::string stderr_text;
    bool transient;
  } cases[] = {
      {std::nullopt, "  \n \n", true},
      {1, "Error: No such container: varnex-orchestrator", false},
      {143, "anything at all", true},
      {137, "killed", true},
      {255, "x", true},
      {2, "x", false},
      {std::nullopt, "x", false},
      {1, "Error: NeTwOrK abc Not Found", true},
      {1, "CONTAINER NAME ALREADY IN USE", true},
      {1, "Conflict. The container name \"/x\" is already in use", true},
      {1, "OCI runtime create failed: container with id exists: already exists", true},
      {1, "OCI runtime create failed: permission denied", false},
      {1, "error while removing network: Unable to delete network x", true},
      {1, "dial unix /run/containerd/containerd.sock: connect: no such file", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wsl::is_transient_compose_error(c.code, c.stderr_text), c.transient) << c.stderr_text;
}

TEST(WslOutputMarkers, ServiceErrorsAndCorruptionSignature) {
  const std::string corruption =
      "<3>WSL ERROR: UtilInitGroups:1307: getpwnam(root) failed 5\n"
      "<3>WSL ERROR: CreateProcessCommon:807: getpwnam(root) failed 5\n";
  struct Case {
    const char* name;
    wsl::CommandOutput output;
    bool service;
    bool corruption;
  } cases[] = {
      {"marker with exit 0", {0, "", "E_UNEXPECTED"}, false, false},
      {"marker with exit 1", {1, "", "E_UNEXPECTED"}, true, false},
      {"marker in UTF-16 standard output",
       {1, winapi::registry::utf16le_encode("Error code: Wsl/Service/0x8007274c\r\n"), ""},
       true,
       false},
      {"marker in UTF-16 with a byte-order mark",
       {1, "\xFF\xFE" + winapi::registry::utf16le_encode("WSAETIMEDOUT"), ""},
       true,
       false},
      {"markers are case-sensitive", {1, "e_unexpected", ""}, false, false},
      {"a plain failure", {1, "", "bash: foo: command not found"}, false, false},
      {"corruption signature", {1, "", corruption}, false, true},
      {"corruption split over both streams",
       {1, "CreateProcessCommon:807", "UtilInitGroups getpwuid(0) failed 5"},
       false,
       true},
      {"corruption with a service marker is a service error", {1, "", corruption + "0x8007000d"}, true, false},
      {"corruption text with exit 0", {0, "", corruption}, false, false},
      {"corruption without the user lookup", {1, "", "CreateProcessCommon:807 UtilInitGroups"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsl::is_wsl_service_error(c.output), c.service) << c.name;
    EXPECT_EQ(wsl::is_wsl_corruption_signature(c.output), c.corruption) << c.name;
  }
}

TEST(WslRunners, MissingWslExeIsAnErrorOfEveryRunner) {
  app_folders::testing::TempDir empty;
  app_folders::testing::ScopedEnv path("PATH", empty.path().string());

  auto plain = wsl::run_wsl({"--list"});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), wsl::PlatformError::Kind::Vm);
  EXPECT_EQ(plain.error().message(), "wsl.exe failed: No such file or directory (os error 2)");

  auto recovered = wsl::wsl_with_recovery({"--list"});
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error(), plain.error());

  EXPECT_FALSE(wsl::distro_exists());
  EXPECT_FALSE(wsl::is_distro_running());

  auto piped = wsl::bash_with_stdin("true", "x");
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error().display(), "VM error: Failed to spawn wsl.exe: No such file or directory (os error 2)");

  auto sync = wsl::wsl_sync_with_timeout({"--terminate", wsl::kDistroName}, 1s);
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error(), "wsl.exe spawn failed: No such file or directory (os error 2)");
}

class WslRecovery : public RuntimeWorldTest {};

// Service-error recovery against the stand-in: its invocation log shows every run of wsl.exe.
TEST_F(WslRecovery, ServiceErrorGivesExactlyOneShutdownAndOneRetry) {
  import();
  const Args list = {"--list", "--quiet"};
  const Args shutdown = {"--shutdown"};
  struct Case {
    const char* name;
    std::string control;
    std::vector<Args> runs;
    std::function<void(const wsl::PlatformResult<wsl::CommandOutput>&)> check;
  } cases[] = {
      {"marker once: the retry's output is returned",
       R"({"faults": [{"match": ["--list"], "count": 1, "stream": "both",
                       "text": "Catastrophic failure\nError code: Wsl/Service/E_UNEXPECTED"}]})",
       {list, shutdown, list},
       [](const auto& r) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->exit_code(), 0);
         EXPECT_NE(text::decode_wsl_output(r->stdout).find("varnex-vm"), std::string::npos);
       }},
      {"marker twice: the second failure is returned without another shutdown",
       R"({"faults": [{"match": ["--list"], "count": 2, "text": "Error code: Wsl/Service/E_UNEXPECTED"}]})",
       {list, shutdown, list},
       [](const auto& r) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->exit_code(), 1);
         EXPECT_TRUE(wsl::is_wsl_service_error(*r));
       }},
      {"failing shutdown: its error, no retry",
       R"({"faults": [{"match": ["--list"], "count": 1, "text": "Error code: Wsl/Service/E_UNEXPECTED"},
                      {"match": ["--shutdown"], "stream": "stdout", "text": "\nThe service cannot be started"}]})",
       {list, shutdown},
       [](const auto& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().kind(), wsl::PlatformError::Kind::Vm);
         EXPECT_EQ(r.error().message(), "wsl --shutdown failed (exit Some(1)): The service cannot be started");
       }},
      {"failure without a marker: returned at once",
       R"({"faults": [{"match": ["--list"], "count": 1, "text": "Something else went wrong"}]})",
       {list},
       [](const auto& r) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->exit_code(), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_control(c.control);
    forget_invocations();
    log::ScopedCapture capture;
    auto result = wsl::wsl_with_recovery(list);
    c.check(result);
    EXPECT_EQ(invoked_args(), c.runs);

    const bool recovered = c.runs.size() > 1;
    EXPECT_EQ(count_messages(capture.sink(), "[WslPlatform] Running wsl --shutdown to recover from WSL service error"),
              recovered ? 1u : 0u);
    EXPECT_EQ(count_messages(capture.sink(), "[cli] Executing: wsl.exe --list --quiet"),
              static_cast<std::size_t>(std::count(c.runs.begin(), c.runs.end(), list)));
    EXPECT_EQ(count_messages(capture.sink(), "[WslPlatform] Retrying command after wsl --shutdown: wsl --list --quiet"),
              c.runs.size() == 3 ? 1u : 0u);
    clear_control();
  }
}

TEST_F(WslRecovery, DetectionRecordNamesTheArgumentsAndTheFirstOutputLine) {
  import();
  write_control(R"({"faults": [{"match": ["--list"], "count": 1, "stream": "both",
                   "text": "\n  \nCatastrophic failure\nError code: Wsl/Service/E_UNEXPECTED"}]})");
  log::ScopedCapture capture;
  EXPECT_TRUE(wsl::distro_exists());
  EXPECT_EQ(count_messages(capture.sink(),
                           "[WslPlatform] WSL service error detected in wsl(--list --quiet): Catastrophic failure"),
            1u);
  EXPECT_EQ(count_messages(capture.sink(), "[WslPlatform] wsl --shutdown completed successfully"), 1u);
}

class WslLists : public RuntimeWorldTest {};

TEST_F(WslLists, DistroExistsAndRunningReadTheQuietLists) {
  EXPECT_FALSE(wsl::distro_exists());
  import();
  EXPECT_TRUE(wsl::distro_exists());
  EXPECT_FALSE(wsl::is_distro_running());
  auto started = wsl::run_wsl({"-d", wsl::kDistroName, "--", "true"});
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(wsl::is_distro_running());

  // A byte-order mark in front of the UTF-16 list changes nothing.
  write_control(R"({"utf16_bom": true})");
  EXPECT_TRUE(wsl::distro_exists());
  EXPECT_TRUE(wsl::is_distro_running());
}

TEST(WslRunLimit, QuickRunsHaveATotalLimitTheImportAStallLimitAndOtherRunsNone) {
  const wsl::WslTimeLimits limits{7s, 11s};
  const wsl::WslTimeLimits old = wsl::set_wsl_time_limits(limits);
  struct Case {
    Args args;
    std::optional<std::chrono::milliseconds> total;
    std::optional<std::chrono::milliseconds> stall;
  } cases[] = {
      {{"--list", "--quiet"}, 7s, {}},
      {{"--list", "--running", "--quiet"}, 7s, {}},
      {{"--list", "--verbose"}, 7s, {}},
      {{"-l", "-v"}, 7s, {}},
      {{"--status"}, 7s, {}},
      {{"--version"}, 7s, {}},
      {{"-v"}, 7s, {}},
      {{"--set-default-version", "2"}, 7s, {}},
      // The short probes in the distribution, exactly as the program runs them.
      {{"-d", wsl::kDistroName, "--", "true"}, 7s, {}},
      {{"-d", wsl::kDistroName, "--", "id", "-u"}, 7s, {}},
      {{"-d", wsl::kDistroName, "pwd"}, 7s, {}},
      {{"-d", wsl::kDistroName, "--", "echo", "ready"}, 7s, {}},
      {{"-d", wsl::kDistroName, "--", "hostname", "-I"}, 7s, {}},
      {{"-d", wsl::kDistroName, "--", "rm", "-f", wsl::kVmEnvFile}, 7s, {}},
      {{"-d", wsl::kDistroName, "--", "true", "&&", "sleep", "9"}, {}, {}},
      {{"-d", "other", "--", "true"}, {}, {}},
      {{"--import", wsl::kDistroName, "C:\\Users\\ana\\wsl", "C:\\img\\varnex-vm.wsl"}, {}, 11s},
      {{"--import", wsl::kDistroName}, {}, {}},  // incomplete: wsl.exe answers it at once
      {{"-d", wsl::kDistroName, "--", "bash", "-lc", "--list"}, {}, {}},
      {{"--terminate", wsl::kDistroName}, {}, {}},
      {{"--unregister", wsl::kDistroName}, {}, {}},
      {{"--shutdown"}, {}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const process::RunLimit limit = wsl::wsl_run_limit(c.args);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(limit.total, c.total) << shown;
    EXPECT_EQ(limit.stall, c.stall) << shown;
    EXPECT_EQ(static_cast<bool>(limit.progress), c.stall.has_value()) << shown;
  }
  wsl::set_wsl_time_limits(old);
}

// Runs with time limits shortened for the test.
class WslLimits : public RuntimeWorldTest {
 protected:
  void SetUp() override {
    RuntimeWorldTest::SetUp();
    old_ = wsl::set_wsl_time_limits(wsl::WslTimeLimits{1s, 1500ms});
  }
  void TearDown() override {
    wsl::set_wsl_time_limits(old_);
    RuntimeWorldTest::TearDown();
  }
  wsl::WslTimeLimits old_;
};

TEST_F(WslLimits, HangingListIsKilledAndAnswersTheTimeOut) {
  import();
  write_control(R"({"faults": [{"action": "hang", "match": ["--list"]}]})");
  auto listed = wsl::run_wsl({"--list", "--verbose"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().display(), "VM error: wsl.exe failed: wsl.exe --list --verbose timed out after 1s");
  EXPECT_FALSE(wsl::distro_exists()) << "a list that never answers reads as no distribution";

  // Every hung wsl.exe was killed and reaped: their processes are gone.
  const auto runs = invocations();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(run.pid))) << run.pid;
}

// Not only the lists: every quick run that hangs is killed at the limit, with recovery or without.
TEST_F(WslLimits, EveryHangingQuickRunIsKilledAtTheLimit) {
  const Args cases[] = {
      {"--status"},
      {"--set-default-version", "2"},
      {"-d", wsl::kDistroName, "--", "id", "-u"},
      {"-d", wsl::kDistroName, "--", "true"},
      {"-d", wsl::kDistroName, "--", "echo", "ready"},
      {"-d", wsl::kDistroName, "--", "rm", "-f", wsl::kVmEnvFile},
  };
  for (const auto& args : cases) {
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    SCOPED_TRACE(shown);
    const nlohmann::json hang = {{"action", "hang"}, {"match", args}};
    write_control(nlohmann::json{{"faults", nlohmann::json::array({hang})}}.dump());
    const std::size_t before = invocations().size();
    auto ran = wsl::wsl_with_recovery(args);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().display(), "VM error: wsl.exe failed: wsl.exe " + shown + " timed out after 1s");
    const auto runs = invocations();
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs.back().pid)));
  }
}

TEST_F(WslLimits, ImportFailsWhenItsDiskStopsGrowingAndGoesOnWhileItGrows) {
  const Args import_args = {"--import", wsl::kDistroName, install_dir().string(), archive().string()};
  const auto size = fs::file_size(archive());

  // The disk stops growing halfway: given up once it has not grown for the stall limit.
  write_control(fmt::format(R"({{"faults": [{{"action": "stall", "match": ["--import"], "count": 1, "bytes": {}}}]}})",
                            size / 2));
  auto stalled = wsl::run_wsl(import_args);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().display(),
            fmt::format("VM error: wsl.exe failed: wsl.exe {} made no progress for 1.5s", fmt::join(import_args, " ")));
  const auto runs = invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs[0].pid)));

  // A slow copy, about three seconds in 50 ms steps (twice the stall limit), that grows all the time completes.
  // (The stand-in forgets an import whose process is gone, and its disk with it.)
  EXPECT_FALSE(wsl::distro_exists());
  app_folders::testing::ScopedEnv slow("VARNEX_WSL_IMPORT_BYTES_PER_SEC", std::to_string(size / 3 + 1));
  auto slow_import = wsl::run_wsl(import_args);
  ASSERT_TRUE(slow_import.ok()) << slow_import.error().display();
  EXPECT_EQ(slow_import->exit_code(), 0) << text::decode_wsl_output(slow_import->stderr);
  EXPECT_TRUE(wsl::distro_exists());
}

class WslSyncWithTimeout : public RuntimeWorldTest {};

TEST_F(WslSyncWithTimeout, HungCommandIsKilledWithTheTimeoutText) {
  write_control(R"({"faults": [{"action": "hang", "match": ["--terminate", "varnex-vm"]}]})");
  log::ScopedCapture capture;
  auto result = wsl::wsl_sync_with_timeout({"--terminate", wsl::kDistroName}, 1s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), R"(wsl.exe ["--terminate", "varnex-vm"] timed out after 1s)");
  EXPECT_EQ(
      count_messages(capture.sink(),
                     R"([wsl_sync_with_timeout] wsl.exe ["--terminate", "varnex-vm"] timed out after 1s, killing)"),
      1u);
  EXPECT_EQ(count_messages(capture.sink(), "[cli] Executing: wsl.exe --terminate varnex-vm"), 1u);

  // The hung program was killed and reaped: its process is gone.
  const auto runs = invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs[0].pid)));
}

TEST_F(WslSyncWithTimeout, FinishedRunGivesItsExitCodeAndNoOutput) {
  struct Case {
    Args args;
    std::uint32_t status;
  } cases[] = {
      {{"--list", "--quiet"}, 0},
      {{"--terminate", "no-such-distro"}, 1},
  };
  for (const auto& c : cases) {
    auto result = wsl::wsl_sync_with_timeout(c.args, 15s);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->stdout, "");
    EXPECT_EQ(result->stderr, "");
  }
}

class BashWithStdin : public RuntimeWorldTest {};

TEST_F(BashWithStdin, PayloadArrivesAsAFileThatIsRemovedAfterwards) {
  import();
  const std::string secret = "s3cret-token-value";
  const std::string payload = std::string("it's \"quoted\"\n$(not run) `nor this`\n\xC3\xA9") + '\0' + "\xFF " + secret;

  // The script shows the file as hex, so the log of its output cannot hold the secret either.
  const std::string script =
      "od -An -tx1 -v \"$VARNEX_STDIN_FILE\" | tr -d ' \\n'; echo \"$VARNEX_STDIN_FILE\" >&2\nfalse";
  std::string hex;
  for (unsigned char c : payload) hex += fmt::format("{:02x}", c);

  log::ScopedCapture capture;
  auto run = wsl::bash_with_stdin(script, payload);
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->exit_code(), 1) << "the script's last command decides the exit code";
  EXPECT_EQ(run->stdout, hex);

  const std::string staged(run->stderr.substr(0, run->stderr.find('\n')));
  ASSERT_FALSE(staged.empty());
  auto gone = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-lc", "test -e " + wsl::shell_quote(staged)});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->exit_code(), 1) << staged << " was left behind";

  EXPECT_EQ(count_messages(capture.sink(),
                           fmt::format("[WslPlatform] bash_with_stdin: od -An -tx1 -v \"$VARNEX_STDIN_FILE\" | "
                                       "tr -d ' \\n'; echo \"$VARNEX_STDIN_FILE\" >&2 (payload {}B)",
                                       payload.size())),
            1u);
  EXPECT_TRUE(capture.sink().contains("[cli] Result: wsl.exe -d varnex-vm -- bash -s (bash_with_stdin) → exit=1"));
  for (const auto& m : capture.sink().messages()) EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

TEST_F(BashWithStdin, EmptyPayloadStillStagesAnEmptyFile) {
  import();
  auto run = wsl::bash_with_stdin("test -f \"$VARNEX_STDIN_FILE\" && wc -c < \"$VARNEX_STDIN_FILE\"", "");
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->exit_code(), 0) << run->stderr;
  EXPECT_EQ(run->stdout, "0\n");
}

TEST_F(BashWithStdin, ChildThatStopsReadingEarlyIsAnErrorNotACrash) {
  // A run that ends before it has read its input: writing the rest fails, and the process lives on.
  write_control(R"({"faults": [{"match": ["bash", "-s"], "text": "refused"}]})");
  const std::string big(8 * 1024 * 1024, 'x');  // far more than a pipe holds
  auto run = wsl::bash_with_stdin("true", big);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().display(), "VM error: Failed to write stdin: Broken pipe (os error 32)");
}

class DistroIsolation : public RuntimeWorldTest {};

TEST_F(DistroIsolation, ScriptSeesItsPrivateRootAndCannotReachHostProcesses) {
  import();
  const std::string tag = std::to_string(::getpid());
  const fs::path host_marker = fs::path("/root") / ("varnex-host-only-" + tag);
  write_text(host_marker, "host\n");

  const pid_t host = ::fork();
  if (host == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string inside_marker = "varnex-inside-only-" + tag;
  const std::string script = "echo inside > /root/" + wsl::shell_quote(inside_marker) +
                             "; "
                             "if test -e " +
                             wsl::shell_quote(host_marker.string()) +
                             "; then echo host-root-visible; fi; "
                             "if test -e /proc/" +
                             std::to_string(host) +
                             "; then echo host-process-visible; fi; "
                             "if kill -KILL " +
                             std::to_string(host) +
                             " 2>/dev/null; then echo host-process-killed; fi; "
                             "cat /etc/varnex-release";
  auto run = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-lc", script});

  // The host process is still alive: a signal 0 reaches it, and it has not been reaped.
  const bool host_alive = ::kill(host, 0) == 0 && ::waitpid(host, nullptr, WNOHANG) == 0;
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  fs::remove(host_marker);

  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->exit_code(), 0) << run->stderr;
  EXPECT_EQ(run->stdout, "varnex test root\n");
  EXPECT_TRUE(host_alive);
  EXPECT_FALSE(fs::exists(fs::path("/root") / inside_marker)) << "the distribution's /root is its own";
  auto again = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-lc", "cat /root/" + wsl::shell_quote(inside_marker)});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->stdout, "inside\n") << "and it keeps what was written there";
}

}  // namespace
}  // namespace varnex::desktop::platform
