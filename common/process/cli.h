// Starting external programs (`wsl.exe` above all) in one shape: the command is logged, both output streams are
// read line by line, logged and kept while it runs, and the exit status and kept output are logged and returned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/tasks/tasks.h"

namespace varnex::process {

// The system's text for an error number with the number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// One line on standard error, flushed at once (a program's notices before or beside its log).
void write_stderr_line(const std::string& line);

inline constexpr const char* kLogTarget = "varnex_desktop_lib::utils::cli";

// Process creation flag that keeps Windows from showing a console window. Every caller sets it on its command;
// the runner does not add it. Starting a program here has no console to hide, so it only travels with the command.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

// Most a capture keeps of one stream. Callers parse the beginning of the output (the first line of standard
// error in their error texts, list headers, UTF-16 text that must stay aligned), so the first whole lines are
// kept and the rest is read, logged and dropped; the child never blocks on a full pipe.
inline constexpr std::size_t kCaptureLimitBytes = 16 * 1024 * 1024;

// Most of one text a log record repeats (a streamed line, or each stream in the result record); longer texts
// end in "…(truncated N bytes)". Keeps the result record smaller than one rotated log file.
inline constexpr std::size_t kLogTextLimitBytes = 16 * 1024;

// What becomes of one standard stream of the child.
enum class Stdio { Inherit, Pipe, Null };

// Command description, built by the caller and consumed by the runner.
// Rewrites a text before it is logged (hides secrets); empty: the text is logged as it is.
using LogFilter = std::function<std::string(std::string_view)>;

struct Command {
  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  std::string program;  // a name found on PATH, or a path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the inherited environment
  std::uint32_t creation_flags = 0;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Applied to every output text the runner logs for this command: the child may echo secrets it was handed.
  LogFilter hide_in_log;
};

// One end of a pipe to or from a child; closed when dropped.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  int fd() const { return fd_; }
  // Reads up to `size` bytes; 0 at the end of the stream. Retries interrupted reads.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // Writes every byte or fails; a reader that has gone away is an error ("Broken pipe"), never a signal.
  Status write_all(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
};

// Windows exit codes are 32-bit (3010, 1603, -1) while a Linux exit status keeps 8 bits. So every started
// program is offered a side channel for its full code: the write end of a pipe at descriptor kExitCodeFd, named
// by the environment variable kExitCodeFdVariable. A program that stands in for a Windows tool writes its code
// there as decimal text (signed, or unsigned up to 4294967295) and exits with the code's low 8 bits
// (exit_code_channel.h does both). The report counts only when the program then exits normally with exactly
// those 8 bits, so a crash or a different exit after the report is never hidden by it; a program that writes
// nothing reports its own status.
inline constexpr int kExitCodeFd = 3;
inline constexpr const char* kExitCodeFdVariable = "VARNEX_EXIT_CODE_FD";

// The status a program's end gives: its own exit status (128 + N after signal N) unless `reported` (what it
// wrote on its side channel) holds a valid code that agrees with that status, as above.
std::uint32_t exit_status_with_report(int wait_status, std::string_view reported);

// A started program. Dropping it neither kills nor waits for the program.
class Child {
 public:
  pid_t id() const { return pid_; }
  // Waits for the end and gives the exit status (see ProcessOutput::status), the full Windows code when the
  // program reported one on its side channel.
  Result<std::uint32_t> wait();
  // The exit status when the program has ended, nothing while it runs.
  Result<std::optional<std::uint32_t>> try_wait();
  // Kills the program (SIGKILL); nothing happens once it has been waited for.
  Status kill();

  std::optional<Pipe> stdin_pipe;   // present when stdin_mode was Pipe
  std::optional<Pipe> stdout_pipe;  // present when stdout_mode was Pipe
  std::optional<Pipe> stderr_pipe;  // present when stderr_mode was Pipe

 private:
  friend Result<Child> spawn(const Command& command);
  // Turns a reaped wait status into the exit status, reading what the side channel holds.
  std::uint32_t finish(int wait_status);
  pid_t pid_ = -1;
  std::optional<std::uint32_t> status_;
  std::optional<Pipe> exit_code_pipe_;  // read end of the side channel (non-blocking)
};

// What a drained pipe gave: its first bytes up to the limit, and how many bytes after them were read and
// dropped (zero when nothing was cut).
struct DrainedOutput {
  std::string bytes;
  std::size_t dropped_bytes = 0;
};

// Reads a pipe to its end on the shared pool, keeping at most `limit` bytes; the rest is read and dropped, so
// the child never blocks on a full pipe. A cut is logged once under `name` ("[{name}] capture limit of N bytes
// reached; M later bytes dropped" at WARN). The one-shot carries what was kept or the read error.
tasks::OneShot<Result<DrainedOutput>> drain_pipe(Pipe pipe, std::string name, std::size_t limit = kCaptureLimitBytes);

// Starts the program without a shell; the error is the operating system's text.
Result<Child> spawn(const Command& command);

struct ProcessOutput {
  // Exit code as the operating system reports it, or the full code the program reported on its side channel
  // (see kExitCodeFd); success is exactly 0. A program killed by signal N reports 128 + N (as a shell does), so
  // callers see a failure.
  std::uint32_t status = 0;
  std::string stdout;  // captured bytes
  std::string stderr;  // captured bytes

  bool success() const { return status == 0; }
  // The status as it is written everywhere: a signed 32-bit number (4294967295 is -1).
  std::int32_t exit_code() const { return static_cast<std::int32_t>(status); }
};

// Kept output of one stream, shared by the runner and one reader. Holds whole lines, each followed by one line
// feed, up to its limit: once a line does not fit, neither it nor any later line is kept, so what is kept is
// always the beginning of the stream.
class CaptureBuffer {
 public:
  explicit CaptureBuffer(std::size_t limit = kCaptureLimitBytes) : limit_(limit) {}
  // Appends the line and a line feed; false when the limit stopped it.
  bool append_line(std::string_view line);
  // Counts a line that was never held whole (it alone exceeded the limit); from now on nothing is kept.
  void drop_line(std::size_t bytes);
  // The whole contents; the buffer is left empty.
  std::string take();
  std::size_t dropped_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  std::size_t limit_;
  std::size_t dropped_ = 0;
  bool full_ = false;
};

// "[cli] Executing: {program} {args joined by spaces}" at INFO, or "[cli] Executing: {program}" without
// arguments. Converted lossily; nothing quoted.
void log_command_start(const Command& command);

// "[cli] Result: {label} → exit={signed} stdout={trimmed} stderr={trimmed}" at INFO when the exit code is 0,
// WARN otherwise. Each stream is decoded with decode_cli_output and trimmed of Unicode white space.
void log_command_result(std::string_view label, const ProcessOutput& output, const LogFilter& hide = {});

// Names the stream readers: a label of at most 40 bytes as it is; a longer one cut to its first word and,
// when that word read as a Windows path has a final file name, that file name.
std::string short_command_label(std::string_view label);

// Body of one reader task: reads lines until the end of the stream, keeps each in `capture` (when given) and
// logs each non-blank one at INFO (WARN when `is_stderr`). Closes the pipe when it returns.
void stream_output_lines(Pipe pipe, std::string name, std::shared_ptr<CaptureBuffer> capture, bool is_stderr,
                         const LogFilter& hide = {});

// When the runner gives up on a command that is still running; the default waits for its end however long.
struct RunLimit {
  // The command must end within this time.
  std::optional<std::chrono::milliseconds> total;
  // The command must keep going: `progress` (a count that grows while it works, such as the size of a file it
  // writes) must change at least this often. A command that keeps progressing may run for any time.
  std::optional<std::chrono::milliseconds> stall;
  std::function<std::uint64_t()> progress;

  bool unlimited() const { return !total && !(stall && progress); }
};

// Waits for the end of the child within `limit`. Nothing when the limit was reached first (the child still
// runs; the caller kills it); `gave_up` is then "{label} timed out after {total}" or "{label} made no progress
// for {stall}".
Result<std::optional<std::uint32_t>> wait_within(Child& child, const RunLimit& limit, std::string_view label,
                                                 std::string& gave_up);

// How long the runner still waits for the output of a command it gave up on and killed: a program the command
// started may hold its streams open; their readers end whenever that program does.
inline constexpr std::chrono::seconds kKilledOutputGrace{2};

// Runs the command to its end with both output streams piped and read by two reader tasks. A non-zero exit code
// is a normal result; a failed start or wait is an error (the operating system's text). Past `limit` the
// command is killed and reaped, and the error is "{label} timed out after {total}" or
// "{label} made no progress for {stall}" (durations as text::compact_duration writes them).
// Blocks the calling task.
Result<ProcessOutput> run_streaming_command(Command command, std::string_view label, const RunLimit& limit = {});

}  // namespace varnex::process
