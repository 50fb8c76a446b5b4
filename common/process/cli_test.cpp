/*
 * Runs short `/bin/sh` scripts and a few plain programs as real processes and compares exit
 * status, captured bytes and log records with exact expected values. Most tests open a log capture
 * first, then start a command through the runner and read back what was logged meanwhile; one
 * helper narrows the records to the runner's log target, another to a level and a message prefix.
 * Other tests go below the runner: they spawn a child and drive its pipes by hand, or feed a
 * hand-made pipe to one reader. The log formatters and the label shortener are called directly.
 * The scripts rely on a Linux system with `/proc` and the usual shell tools.
 */
#include "common/process/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

namespace varnex::process {
namespace {

using namespace std::string_literals;
using log::Level;

// The script is one argument after `-c`, so the shell alone interprets its quotes, redirections
// and `$` variables. The same text appears unquoted in the "Executing" record.
Command shell(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

// The records of one capture that the cli module wrote.
std::vector<log::Record> cli_records(log::ScopedCapture& cap) {
  // Records of other modules that log during the same capture would upset the exact record counts,
  // so only those with the runner's target are copied, in their logged order.
  std::vector<log::Record> out;
  for (auto& r : cap.sink().records()) {
    if (r.target == kLogTarget) out.push_back(r);
  }
  return out;
}

// Keeps both level and order, so comparing the returned vector also proves that no further message
// with that prefix was logged at that level.
std::vector<std::string> messages_at(log::ScopedCapture& cap, Level level, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& r : cli_records(cap)) {
    // Searching backwards from position 0 can only match at index 0, which makes this a "starts
    // with" test that never scans the rest of a long message.
    if (r.level == level && r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
  }
  return out;
}

// With no output there is no line to log, so exactly two records remain: start and result. The
// count is asserted before indexing, because reading `recs[1]` from a shorter vector would be
// undefined.
TEST(RunStreamingCommand, EmptyOutputLogsStartAndResult) {
  log::ScopedCapture cap;
  auto out = run_streaming_command(shell("true"), "quiet");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 0u);
  EXPECT_EQ(out->stdout, "");
  EXPECT_EQ(out->stderr, "");
  auto recs = cli_records(cap);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "[cli] Executing: /bin/sh -c true");
  EXPECT_EQ(recs[0].level, Level::Info);
  EXPECT_EQ(recs[1].message, "[cli] Result: quiet → exit=0 stdout= stderr=");
  EXPECT_EQ(recs[1].level, Level::Info);
}

TEST(RunStreamingCommand, LinesAreCapturedAndNonBlankOnesLogged) {
  log::ScopedCapture cap;
  // CR LF, a last line without LF, blank and space-only lines; stderr while the program succeeds.
  auto out = run_streaming_command(shell("printf 'a\\r\\n   \\n\\nb'; printf 'oops\\n' >&2"), "lines");
  ASSERT_TRUE(out.ok()) << out.error();
  // The CR before the LF is removed and the unterminated `b` gains an LF, while the space-only and
  // empty lines are kept. Blank lines are left out of the line records only.
  EXPECT_EQ(out->stdout, "a\n   \n\nb\n");
  EXPECT_EQ(out->stderr, "oops\n");
  EXPECT_EQ(messages_at(cap, Level::Info, "[lines stdout]"), (std::vector<std::string>{"[lines stdout] a", "[lines stdout] b"}));
  EXPECT_EQ(messages_at(cap, Level::Warn, "[lines stderr]"), (std::vector<std::string>{"[lines stderr] oops"}));
  // Trimming works on the ends of the whole stream, so the blank lines between `a` and `b` survive
  // in the result record and only the final LF goes.
  EXPECT_EQ(messages_at(cap, Level::Info, "[cli] Result:"),
            (std::vector<std::string>{"[cli] Result: lines → exit=0 stdout=a\n   \n\nb stderr=oops"}));
}

TEST(RunStreamingCommand, Utf16AsciiIsCapturedWithAddedLineFeed) {
  log::ScopedCapture cap;
  // Lines are split at the byte 0x0A, not at a UTF-16 unit. The six bytes become the line `h 0 i
  // 0` and a leftover zero byte, and each gets an LF, which gives seven bytes in the capture.
  auto out = run_streaming_command(shell("printf 'h\\000i\\000\\n\\000'"), "utf16");
  ASSERT_TRUE(out.ok()) << out.error();
  // The `s` suffix builds the string with its full length; as a plain C string the expected value
  // would end at the first zero byte.
  EXPECT_EQ(out->stdout, "h\0i\0\n\0\n"s);
  EXPECT_EQ(messages_at(cap, Level::Info, "[cli] Result:"),
            (std::vector<std::string>{"[cli] Result: utf16 → exit=0 stdout=hi stderr="}));
}

// What wsl.exe says itself is UTF-16: its lines are logged as text, without the zero bytes that would make the
// log a binary file (the line feed's own zero byte opens the next line), from a byte-order mark on as well.
TEST(RunStreamingCommand, Utf16LinesAreLoggedAsText) {
  log::ScopedCapture cap;
  // Splitting at 0x0A gives stdout three pieces: `v 0 m 0 CR 0`, then `0 d 0 o 0 c 0 k 0 CR 0`,
  // then a lone zero byte. The second starts half a unit off and must still read as "dock"; the
  // third carries no text and must not produce a record.
  auto out = run_streaming_command(
      shell("printf 'v\\000m\\000\\r\\000\\n\\000d\\000o\\000c\\000k\\000\\r\\000\\n\\000'; "
            "printf '\\377\\376n\\000o\\000\\r\\000\\n\\000' >&2"),
      "list");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(messages_at(cap, Level::Info, "[list stdout]"),
            (std::vector<std::string>{"[list stdout] vm", "[list stdout] dock"}));
  EXPECT_EQ(messages_at(cap, Level::Warn, "[list stderr]"), (std::vector<std::string>{"[list stderr] no"}));
  for (const auto& r : cap.sink().records()) EXPECT_EQ(r.message.find('\0'), std::string::npos) << r.message;
}

// A line that is not UTF-8 (U+00E9 in UTF-16: E9 00) must not end the reading: stopping would close the pipe
// under the program and lose everything after it.
TEST(RunStreamingCommand, InvalidUtf8LineDoesNotStopReading) {
  log::ScopedCapture cap;
  auto out = run_streaming_command(shell("printf '\\351\\000\\n\\000after\\n'; printf 'x\\377y\\nlater\\n' >&2"), "e9");
  ASSERT_TRUE(out.ok()) << out.error();
  // The capture keeps the raw bytes, here E9 and the zeros; replacement by U+FFFD happens only in
  // the logged text below. Callers can therefore still decode the output themselves.
  EXPECT_EQ(out->stdout, "\xE9\0\n\0after\n"s);
  EXPECT_EQ(out->stderr, "x\xFFy\nlater\n");
  EXPECT_FALSE(cap.sink().contains("read error"));
  EXPECT_EQ(messages_at(cap, Level::Info, "[e9 stdout]"),
            (std::vector<std::string>{"[e9 stdout] \xEF\xBF\xBD", "[e9 stdout] after"}));
  EXPECT_EQ(messages_at(cap, Level::Warn, "[e9 stderr]"),
            (std::vector<std::string>{"[e9 stderr] x\xEF\xBF\xBDy", "[e9 stderr] later"}));
}

// The first pipeline runs in the background while the second writes to stderr, and the final
// `wait` keeps the shell alive until both are done. A runner that read one stream to its end
// before the other could deadlock here.
TEST(RunStreamingCommand, MuchOutputOnBothStreamsDoesNotBlock) {
  log::ScopedCapture cap;
  // About 1 MB on each stream at once: far more than a pipe holds, so both must be drained while it runs.
  auto out = run_streaming_command(
      shell("head -c 1000000 /dev/zero | tr '\\0' o | fold -w 99 & "
            "head -c 1000000 /dev/zero | tr '\\0' e | fold -w 99 >&2; wait"),
      "both");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 0u);
  // `fold` adds line feeds, so only the letters are counted. The searches for foreign characters
  // further down prove that the two streams did not mix.
  EXPECT_EQ(std::count(out->stdout.begin(), out->stdout.end(), 'o'), 1000000);
  EXPECT_EQ(std::count(out->stderr.begin(), out->stderr.end(), 'e'), 1000000);
  EXPECT_EQ(out->stdout.find_first_not_of("o\n"), std::string::npos);
  EXPECT_EQ(out->stderr.find_first_not_of("e\n"), std::string::npos);
}

TEST(RunStreamingCommand, CaptureAndLogRecordsAreBounded) {
  log::ScopedCapture cap;
  // stdout: 20 lines of 1 MiB with their LF, so 16 fit the capture; stderr: one 17 MiB line without LF.
  auto out = run_streaming_command(
      shell("head -c 20971500 /dev/zero | tr '\\0' a | fold -w 1048575; "
            "head -c 17825792 /dev/zero | tr '\\0' b >&2"),
      "big");
  ASSERT_TRUE(out.ok()) << out.error();
  std::string expected;
  // 1048575 letters and one LF make 1048576 bytes, and 16 such lines are exactly 16777216. The
  // sixteenth line must still fit, so this also checks that the limit is inclusive; the remaining
  // four lines are dropped.
  for (int i = 0; i < 16; ++i) expected += std::string(1048575, 'a') + "\n";
  ASSERT_EQ(expected.size(), kCaptureLimitBytes);
  EXPECT_EQ(out->stdout.size(), kCaptureLimitBytes);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 16 MiB strings on a mismatch.
  EXPECT_TRUE(out->stdout == expected);
  // The single stderr line is longer than the whole limit. Only whole lines are kept, so nothing
  // of it is captured, not even its beginning.
  EXPECT_EQ(out->stderr, "");
  EXPECT_EQ(messages_at(cap, Level::Warn, "[big stdout] capture limit of 16777216 bytes reached").size(), 1u);
  EXPECT_EQ(messages_at(cap, Level::Warn, "[big stderr] capture limit of 16777216 bytes reached").size(), 1u);
  // Every line is still logged, each record cut to the log limit.
  auto lines = messages_at(cap, Level::Info, "[big stdout] a");
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "[big stdout] " + std::string(kLogTextLimitBytes, 'a') +
                          fmt::format("…(truncated {} bytes)", 1048575 - kLogTextLimitBytes));
  // The capture-limit notice for stderr is a WARN record too, so the prefix includes the `b` to
  // select the streamed line alone. Its truncation count comes from the full 17825792 bytes,
  // although the line was never held whole.
  auto err_lines = messages_at(cap, Level::Warn, "[big stderr] b");
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_NE(err_lines[0].find(fmt::format("…(truncated {} bytes)", 17825792 - kLogTextLimitBytes)), std::string::npos);
  auto result = messages_at(cap, Level::Info, "[cli] Result: big");
  ASSERT_EQ(result.size(), 1u);
  // The captured text loses its last LF to trimming before it is cut, hence the `- 1`: 16777216 -
  // 1 - 16384 = 16760831 bytes reported as truncated.
  EXPECT_EQ(result[0], "[cli] Result: big → exit=0 stdout=" + std::string(kLogTextLimitBytes, 'a') +
                           fmt::format("…(truncated {} bytes)", kCaptureLimitBytes - 1 - kLogTextLimitBytes) +
                           " stderr=");
}

// `$$` is the shell's own process id, so the second script kills the started program itself and
// must give 128 + 9 = 137 instead of an error from the runner.
TEST(RunStreamingCommand, ExitStatusIsReturnedAndNonZeroLoggedAtWarn) {
  struct Case {
    const char* script;
    std::uint32_t status;
  } cases[] = {
      {"exit 3", 3},
      {"kill -9 $$", 128 + 9},  // killed by a signal: still a failure for the caller
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto out = run_streaming_command(shell(c.script), "code");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, c.status) << c.script;
    EXPECT_EQ(messages_at(cap, Level::Warn, "[cli] Result:"),
              (std::vector<std::string>{fmt::format("[cli] Result: code → exit={} stdout= stderr=", c.status)}));
  }
}

// The start record is written before the program is started, so it exists even when the start
// fails. No result record may follow, because there is no exit status to report.
TEST(RunStreamingCommand, StartFailureReturnsOsErrorAfterStartRecordOnly) {
  log::ScopedCapture cap;
  auto out = run_streaming_command(Command("varnex-no-such-program", {"--flag"}), "missing");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
  auto recs = cli_records(cap);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "[cli] Executing: varnex-no-such-program --flag");
}

TEST(RunStreamingCommand, ProgramFoundOnPathWithExtraEnvironment) {
  log::ScopedCapture cap;
  Command command("sh", {"-c", "printf '%s|%s' \"$VARNEX_PROBE\" \"$HOME\""});
  // The name given twice must take its later value, `on`, and `HOME` must replace the inherited
  // one. The script's `printf` writes no line feed; the one in the expected output is added by the
  // capture.
  command.env = {{"VARNEX_PROBE", "first"}, {"HOME", "/nowhere"}, {"VARNEX_PROBE", "on"}};
  command.creation_flags = CREATE_NO_WINDOW;
  auto out = run_streaming_command(command, "env");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout, "on|/nowhere\n");
}

TEST(RunStreamingCommand, LongLabelNamesReadersByShortLabel) {
  log::ScopedCapture cap;
  // This label is 50 bytes, over the limit of 40, so the readers are named by its file name. The
  // result record still carries the label in full.
  std::string label = "C:\\Windows\\System32\\wsl.exe --list --verbose --all";
  auto out = run_streaming_command(shell("echo out; echo err >&2"), label);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(cap.sink().contains("[wsl.exe stdout] out"));
  EXPECT_TRUE(cap.sink().contains("[wsl.exe stderr] err"));
  EXPECT_TRUE(cap.sink().contains("[cli] Result: " + label + " → exit=0 stdout=out stderr=err"));
}

TEST(RunStreamingCommand, LimitsKillACommandThatHangsOrStallsAndLeaveOneThatProgresses) {
  // `mkdtemp` replaces the X characters in place, so this has to be a writable array, and the path
  // may be read from it only after the call.
  char pattern[] = "/tmp/varnex-cli-limit-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string grown = (dir / "grown").string(), hung = (dir / "hung").string(), left = (dir / "left").string();
  // A file that does not exist yet counts as size 0, so the progress count is defined from the
  // first poll, before the script has written anything.
  auto file_size = [grown] {
    std::error_code ec;
    auto n = std::filesystem::file_size(grown, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
  };
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::string script;
    RunLimit limit;
    std::string error;  // empty: the command ends normally
  } cases[] = {
      {"hangs", "echo $$ > " + hung + "; echo started; exec sleep 60", RunLimit{300ms, {}, {}},
       "hangs timed out after 300ms"},
      // The command's own child keeps its output open after the kill: the runner still answers.
      {"holds its output open", "sleep 60 & echo $! > " + left + "; exec sleep 60", RunLimit{300ms, {}, {}},
       "holds its output open timed out after 300ms"},
      {"stalls", "printf x >> " + grown + "; exec sleep 60", RunLimit{{}, 400ms, file_size},
       "stalls made no progress for 400ms"},
      // Runs for longer than its stall limit, but keeps growing the file.
      {"progresses", "for i in $(seq 30); do printf x >> " + grown + "; sleep 0.05; done; echo done",
       RunLimit{{}, 400ms, file_size}, ""},
      {"ends in time", "echo quick", RunLimit{10s, {}, {}}, ""},
  };
  for (const auto& c : cases) {
    // Removes what an earlier case wrote, so that the progress count starts again from 0. Removing
    // a file that is absent is not an error.
    std::filesystem::remove(grown);
    log::ScopedCapture cap;
    auto out = run_streaming_command(shell(c.script), c.what, c.limit);
    if (c.error.empty()) {
      // The progressing script runs for at least 30 × 0.05 s = 1.5 s, well past its 400 ms stall
      // limit, and ends normally only because the file keeps growing.
      ASSERT_TRUE(out.ok()) << c.what << ": " << out.error();
      EXPECT_EQ(out->status, 0u) << c.what;
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error(), c.error);
    // Giving up must leave exactly one warning, with the label right after "[cli] ".
    EXPECT_EQ(messages_at(cap, Level::Warn, "[cli] " + std::string(c.what)).size(), 1u) << c.what;
  }
  // The command that timed out was killed and reaped; the child another one left behind is ended here.
  pid_t pid = 0;
  ASSERT_TRUE(std::ifstream(hung) >> pid);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed but unreaped
  // process would still be found, so a failure here shows that it was reaped as well. `exec` in
  // the script made `sleep` keep the recorded process id.
  EXPECT_NE(::kill(pid, 0), 0) << "the timed-out command still runs";
  ASSERT_TRUE(std::ifstream(left) >> pid);
  ::kill(pid, SIGKILL);
  std::filesystem::remove_all(dir);
}

// Only the three standard streams reach the program: an inherited descriptor would keep pipes, sockets or
// locks of this process alive in a long-running child.
TEST(Spawn, ChildGetsOnlyStandardStreams) {
  // The lowest free descriptor is usually a small one that the child could use itself. Duplicating
  // it to 10 or above keeps the tested number clear of 0 to 3, which the child is expected to
  // have.
  int opened = ::open("/dev/null", O_RDONLY);
  int fd = ::fcntl(opened, F_DUPFD, 10);  // deliberately without close-on-exec
  ::close(opened);
  ASSERT_GE(fd, 10);
  auto out = run_streaming_command(
      shell(fmt::format("test -e /proc/$$/fd/{} && echo leaked || echo clean; ls /proc/$$/fd | sort -n | tr '\\n' ' '; "
                        "echo; readlink /proc/$$/fd/3 | cut -d: -f1; echo \"$VARNEX_EXIT_CODE_FD\"",
                        fd)),
      "fds");
  ::close(fd);
  ASSERT_TRUE(out.ok()) << out.error();
  // Besides the three streams only the exit-code side channel is there (the shell's own listing adds one).
  EXPECT_EQ(out->stdout.substr(0, out->stdout.find('\n')), "clean");
  EXPECT_NE(out->stdout.find("\n0 1 2 3 "), std::string::npos) << out->stdout;
  // `/proc` shows a pipe as `pipe:[number]`, and `cut` keeps the part before the colon. The line
  // after it is the variable's value, so both the kind of descriptor 3 and its announced number
  // are checked.
  EXPECT_NE(out->stdout.find("\npipe\n3\n"), std::string::npos) << out->stdout;
}

// A program reports its full Windows exit code on the side channel; the runner believes the report only when
// the program then exits normally with the report's low 8 bits.
TEST(ExitCodeSideChannel, ReportCountsOnlyWhenTheExitAgrees) {
  struct Case {
    const char* what;
    std::string script;
    std::uint32_t status;
  };
  // The exit values are the low 8 bits of the reports: 3010 = 11 × 256 + 194 and 1603 = 6 × 256 +
  // 67. In "below the lowest" the low bits of -2147483649 are 255 and agree with the exit, so only
  // the range check can reject it. In the overlong case a valid 3010 follows, yet the program's
  // own status must stand.
  const std::vector<Case> cases = {
      {"restart needed", "printf 3010 >&$VARNEX_EXIT_CODE_FD; exit 194", 3010u},
      {"with a line feed and blanks", "printf ' 1603 \\n' >&$VARNEX_EXIT_CODE_FD; exit 67", 1603u},
      {"minus one", "echo -1 >&$VARNEX_EXIT_CODE_FD; exit 255", 0xFFFFFFFFu},
      {"unsigned minus one", "echo 4294967295 >&$VARNEX_EXIT_CODE_FD; exit 255", 0xFFFFFFFFu},
      {"lowest signed", "echo -2147483648 >&$VARNEX_EXIT_CODE_FD; exit 0", 0x80000000u},
      {"last report counts", "echo 1 >&3; echo 3010 >&3; exit 194", 3010u},
      {"no report", "exit 7", 7u},
      {"report and a different exit", "echo 3010 >&3; exit 1", 1u},
      {"report then success", "echo 3010 >&3; exit 0", 0u},
      {"not a number", "echo 3o10 >&3; exit 194", 194u},
      {"too large", "echo 4294967296 >&3; exit 0", 0u},
      {"below the lowest", "echo -2147483649 >&3; exit 255", 255u},
      {"an empty report", "printf '\\n' >&3; exit 3", 3u},
      {"too long to be a report", "printf '%070d\\n' 0 >&3; echo 3010 >&3; exit 194", 194u},
      {"killed after its report", "echo 3010 >&3; kill -9 $$", 128u + 9u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run_streaming_command(shell(c.script), c.what);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, c.status);
  }
}

TEST(ExitCodeSideChannel, ReportedCodeIsLoggedSignedAndSeenByTryWait) {
  log::ScopedCapture cap;
  // A limit makes the runner poll with try_wait.
  auto out = run_streaming_command(shell("echo -1 >&3; exit 255"), "tool", RunLimit{std::chrono::seconds(30), {}, {}});
  ASSERT_TRUE(out.ok()) << out.error();
  // 0xFFFFFFFF read as a signed 32-bit number is -1, which is also how the result record writes
  // it.
  EXPECT_EQ(out->exit_code(), -1);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(messages_at(cap, Level::Warn, "[cli] Result:"),
            (std::vector<std::string>{"[cli] Result: tool → exit=-1 stdout= stderr="}));
}

// A program the reporting program left running still holds the channel's write end: the wait must not wait for
// it, and the report already written counts.
TEST(ExitCodeSideChannel, ProgramLeftRunningWithTheChannelDoesNotHoldTheWait) {
  testing_support::TempDir dir;
  const std::string pid_file = (dir.path() / "left.pid").string();
  // Only descriptors 0 to 2 of the background `sleep` are redirected, so it inherits the channel.
  // Reading the channel until its end would take the full 60 seconds.
  Command command = shell("echo 3010 >&3; sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file + "; exit 194");
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  auto child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait();
  std::ifstream in(pid_file);
  pid_t left = 0;
  in >> left;
  // Done before the status is asserted, so a failed wait does not leave `sleep` behind. The check
  // for a positive id matters: `kill` with 0 would signal this process's whole group, the test
  // included.
  if (left > 0) ::kill(left, SIGKILL);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 3010u);
}

// The caller's environment cannot point the program at another descriptor.
TEST(ExitCodeSideChannel, VariableAlwaysNamesTheChannel) {
  testing_support::ScopedEnv inherited(kExitCodeFdVariable, "7");
  Command command = shell("echo \"$VARNEX_EXIT_CODE_FD\"");
  // The inherited environment says 7 and the command's own says 9; both must lose to the real
  // descriptor, 3.
  command.env.emplace_back(kExitCodeFdVariable, "9");
  auto out = run_streaming_command(command, "env");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout, "3\n");
}

TEST(Spawn, StdinPipeTryWaitAndKill) {
  Command cat("cat");
  cat.stdin_mode = Stdio::Pipe;
  cat.stdout_mode = Stdio::Pipe;
  auto child = spawn(cat);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->stdin_pipe && child->stdout_pipe && !child->stderr_pipe);
  ASSERT_TRUE(child->stdin_pipe->write_all("ping\n").ok());
  // Closes the write end, which is how `cat` learns that its input is over. Without it `cat` would
  // keep running and the read loop below would never see 0.
  child->stdin_pipe.reset();
  std::string echoed;
  char buf[64];
  for (;;) {
    auto n = child->stdout_pipe->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error();
    if (*n == 0) break;
    echoed.append(buf, *n);
  }
  EXPECT_EQ(echoed, "ping\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0u);

  Command sleeper("sleep", {"600"});
  sleeper.stdin_mode = Stdio::Null;
  auto slow = spawn(sleeper);
  ASSERT_TRUE(slow.ok()) << slow.error();
  auto running = slow->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(slow->kill().ok());
  // `kill` only sends the signal; the wait reaps the child and fixes its status. After that the id
  // may belong to another process, so the last `kill` must succeed without signalling anything.
  auto killed = slow->wait();
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(*killed, 128u + 9u);
  EXPECT_TRUE(slow->kill().ok());  // after the wait: nothing to do
}

TEST(StreamOutputLines, SmallCaptureKeepsOnlyLeadingWholeLines) {
  log::ScopedCapture cap;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "abcd\nefgh\r\nij\nk\n";
  // The 16 bytes fit in the pipe, so this write finishes although nobody reads yet. The write end
  // must be closed before the reader runs on this same thread, or it would wait forever for the
  // end of the stream.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  auto capture = std::make_shared<CaptureBuffer>(10);
  stream_output_lines(Pipe(fds[0]), "small", capture, false);
  EXPECT_EQ(capture->take(), "abcd\nefgh\n");
  EXPECT_EQ(capture->take(), "");  // taking leaves it empty
  // "abcd" and "efgh", each with an LF, fill the 10 bytes exactly, as the CR is not counted. The
  // refused lines add 3 + 2 = 5, even though "k" comes after the buffer was already closed to new
  // lines.
  EXPECT_EQ(capture->dropped_bytes(), 5u);  // "ij\n" and "k\n": nothing after the first refused line
  EXPECT_EQ(messages_at(cap, Level::Info, "[small]"),
            (std::vector<std::string>{"[small] abcd", "[small] efgh", "[small] ij", "[small] k"}));
  EXPECT_EQ(messages_at(cap, Level::Warn, "[small] capture limit").size(), 1u);
}

TEST(StreamOutputLines, ReadErrorIsLoggedOnce) {
  log::ScopedCapture cap;
  // A directory can be opened for reading, but `read` on it fails with EISDIR, which gives a
  // dependable read error without any special device.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  stream_output_lines(Pipe(dir), "broken", nullptr, true);
  EXPECT_EQ(messages_at(cap, Level::Warn, "[broken]"),
            (std::vector<std::string>{"[broken] read error while streaming: Is a directory (os error 21)"}));
}

TEST(DrainPipe, KeepsAtMostTheLimitAndSaysWhatWasCut) {
  struct Case {
    std::string name;
    std::size_t input;
    std::size_t limit;
  } cases[] = {
      {"nothing", 0, 10},
      {"exactly the limit", 10, 10},
      {"one byte over", 11, 10},
      {"far more than a pipe holds", 4 << 20, 100},
      {"under a large limit", 300000, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string input(c.input, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    // The drain has to start before the write: 4 MiB do not fit in a pipe, so `write_all` would
    // block for good with nobody reading.
    auto drained = drain_pipe(Pipe(fds[0]), "drain", c.limit);
    {
      // The inner scope closes the write end when it ends. The drain finishes only at the end of
      // the stream, so the `wait` after it depends on this.
      Pipe writer(fds[1]);
      ASSERT_TRUE(writer.write_all(input).ok());
    }
    auto out = drained.wait();
    ASSERT_TRUE(out.ok()) << out.error();
    // For 11 bytes with a limit of 10 this gives 10 kept and 1 dropped. An input of exactly the
    // limit is no cut and must not warn.
    const std::size_t kept = std::min(c.input, c.limit);
    EXPECT_TRUE(out->bytes == input.substr(0, kept));
    EXPECT_EQ(out->dropped_bytes, c.input - kept);
    auto warnings = messages_at(cap, Level::Warn, "[drain]");
    if (c.input > c.limit) {
      EXPECT_EQ(warnings, (std::vector<std::string>{fmt::format(
                              "[drain] capture limit of {} bytes reached; {} later bytes dropped", c.limit,
                              c.input - c.limit)}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(LogCommandStart, ProgramAloneOrWithArgumentsJoinedLossily) {
  log::ScopedCapture cap;
  log_command_start(Command("wsl.exe"));
  // Arguments are joined with single spaces and no quotes, so `echo a b` can't be told from three
  // arguments in the log. The byte FF is not valid UTF-8 and appears as U+FFFD.
  log_command_start(Command("wsl.exe", {"-d", "varnex-vm", "--", "bash", "-lc", "echo a b", "\xFF"}));
  auto recs = cli_records(cap);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "[cli] Executing: wsl.exe");
  EXPECT_EQ(recs[1].message, "[cli] Executing: wsl.exe -d varnex-vm -- bash -lc echo a b \xEF\xBF\xBD");
  EXPECT_EQ(recs[1].level, Level::Info);
}

TEST(LogCommandResult, ExitWrittenSignedAndStreamsDecodedAndTrimmed) {
  struct Case {
    std::uint32_t status;
    std::string out, err;
    Level level;
    std::string message;
  } cases[] = {
      {3221225477u, "", "", Level::Warn, "[cli] Result: L → exit=-1073741819 stdout= stderr="},
      {4294967295u, "", "", Level::Warn, "[cli] Result: L → exit=-1 stdout= stderr="},
      // Unicode white space (tab, CR LF, no-break space, ideographic space) is trimmed at both ends only.
      {0, " \t x  y\r\n\xC2\xA0\xE3\x80\x80", "\n\nwarn\n", Level::Info, "[cli] Result: L → exit=0 stdout=x  y stderr=warn"},
      // UTF-16 output as wsl.exe writes it when not read line by line.
      {1, "o\0k\0\r\0\n\0"s, "", Level::Warn, "[cli] Result: L → exit=1 stdout=ok stderr="},
  };
  // The first row is 3221225477 - 4294967296 = -1073741819. The level follows the status alone:
  // text on stderr with exit 0 stays at INFO.
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    log_command_result("L", ProcessOutput{c.status, c.out, c.err});
    auto recs = cli_records(cap);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, c.message);
    EXPECT_EQ(recs[0].level, c.level);
  }
}

// The limit counts bytes: 40 pass unchanged, while 8 + 33 = 41 are cut. Both slash kinds separate
// path parts, and a trailing separator is ignored. A drive root, a final `..` and a bare network
// share have no file name, so the first word stays; a label of blanks has no first word and comes
// back whole.
TEST(ShortCommandLabel, Cases) {
  struct Case {
    std::string label, expected;
  } cases[] = {
      {"wsl.exe --list --quiet", "wsl.exe --list --quiet"},
      {std::string(40, 'x'), std::string(40, 'x')},
      {"wsl.exe " + std::string(33, 'x'), "wsl.exe"},  // 41 bytes
      {"wsl.exe -d varnex-vm -- mount --make-rshared /", "wsl.exe"},
      {"C:\\Windows\\System32\\wsl.exe -d varnex-vm -- bash -lc true", "wsl.exe"},
      {"C:/Windows/System32\\wsl.exe -d varnex-vm -- bash -lc true", "wsl.exe"},
      {"\\\\server\\share\\tools\\wsl.exe --list --verbose --all-distros", "wsl.exe"},
      {"  C:\\tools\\ leading white space and a trailing separator ...", "tools"},
      // No final file name: the first word itself.
      {"C:\\ is the root and has no file name at all here", "C:\\"},
      {"C:\\tools\\.. goes up and so has no file name either", "C:\\tools\\.."},
      {"\\\\server\\share is only a share with no file name", "\\\\server\\share"},
      {std::string(41, 'y'), std::string(41, 'y')},
      {std::string(41, ' '), std::string(41, ' ')},
      {"clear_and_start_from_scratch:docker-compose down --volumes", "clear_and_start_from_scratch:docker-compose"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_command_label(c.label), c.expected) << c.label;
}

}  // namespace
}  // namespace varnex::process
