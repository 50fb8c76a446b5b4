// Running `wsl.exe`: the plain runner (with time limits for queries and the import), the runner that recovers
// once from a failing WSL service, the script runner that hands a payload over through a file, the blocking
// time-limited runner, and the tests on a run's output that tell service errors, corruption and transient
// compose failures apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/process/cli.h"

namespace varnex::wsl {

inline constexpr const char* kWslLogTarget = "varnex_desktop_lib::platform::wsl";

// The program's own WSL distribution; every argument list that names it uses this constant.
inline constexpr const char* kDistroName = "varnex-vm";
inline constexpr const char* kWslProgram = "wsl.exe";
// The shell file of the runtime's variables inside `varnex-vm` (see compose_env.h); its removal is a quick run.
inline constexpr const char* kVmEnvFile = "/run/varnex/env";

// How long wsl_with_recovery waits after `wsl --shutdown` before the single retry.
inline constexpr std::chrono::seconds kWslRecoveryPause{3};

// How long run_wsl lets `wsl.exe` take before it kills it. A hung service must not hold a command, or a
// thread, forever.
struct WslTimeLimits {
  // A quick run: a query or setting that wsl.exe answers itself (--list in all its forms, --status, --version,
  // --set-default-version) and the short probes run in `varnex-vm` (`true`, `id -u`, `pwd`, `echo ready`,
  // `hostname -I`, removing the guest's variables file).
  std::chrono::milliseconds query = std::chrono::seconds(30);
  // `--import` copies the archive into the disk file gradually: it may take any time while that file grows,
  // and is given up once it has not grown for this long.
  std::chrono::milliseconds import_stall = std::chrono::minutes(5);
};

WslTimeLimits wsl_time_limits();
// Replaces the limits for every later run (tests shorten them); gives the ones it replaced.
WslTimeLimits set_wsl_time_limits(WslTimeLimits limits);

// The runner's limit for these arguments: the query limit for a quick run, the stall limit on the growth of
// DIR\ext4.vhdx for `--import NAME DIR ARCHIVE`, none for anything else (other commands run inside the
// distribution, --terminate, --unregister, --shutdown: their callers bound them where they must).
process::RunLimit wsl_run_limit(const std::vector<std::string>& args);

// A finished run: exit code (written signed), standard output and standard error bytes.
using CommandOutput = process::ProcessOutput;

// The error of the runners and of the platform operations. Each variant has a fixed display text; message()
// is the carried text alone, which is what callers that report plain error texts pass on (for example
// "wsl.exe failed: {}" of a `wsl.exe` that cannot be started).
class PlatformError {
 public:
  enum class Kind { Vm, CommandFailed, Docker, Io, Message };

  static PlatformError vm(std::string message) { return {Kind::Vm, std::move(message), std::nullopt}; }
  static PlatformError command_failed(std::string stderr_text, std::optional<std::int32_t> exit_code) {
    return {Kind::CommandFailed, std::move(stderr_text), exit_code};
  }
  static PlatformError docker(std::string message) { return {Kind::Docker, std::move(message), std::nullopt}; }
  // `os_error` is the operating system's own text of the I/O error.
  static PlatformError io(std::string os_error) { return {Kind::Io, std::move(os_error), std::nullopt}; }
  static PlatformError message(std::string message) { return {Kind::Message, std::move(message), std::nullopt}; }

  Kind kind() const { return kind_; }
  // The carried text (for CommandFailed the standard-error text).
  const std::string& message() const { return text_; }
  // CommandFailed only.
  std::optional<std::int32_t> exit_code() const { return exit_code_; }

  // "VM error: {}", "VM command exited {Some(n)|None}: {}", "Docker error: {}", "IO error: {}" or the message.
  std::string display() const;

  bool operator==(const PlatformError&) const = default;

 private:
  PlatformError(Kind kind, std::string text, std::optional<std::int32_t> exit_code)
      : kind_(kind), text_(std::move(text)), exit_code_(exit_code) {}
  Kind kind_;
  std::string text_;
  std::optional<std::int32_t> exit_code_;
};

// A value or a PlatformError.
template <typename T>
using PlatformResult = BasicResult<T, PlatformError>;

using PlatformStatus = PlatformResult<void>;

// The program, then one blank and the arguments joined by single blanks; invalid UTF-8 replaced, nothing quoted.
std::string command_display(const process::Command& command);

// One argument as a single-quoted POSIX shell word ('it'\''s'). Every value joined into a script that a shell
// inside the distribution runs goes through here, so no value can end the quoting and become shell syntax.
std::string shell_quote(std::string_view argument);

// Runs `wsl.exe` with the arguments through the external-program runner (start, output lines and result are
// logged), within wsl_run_limit(args). A non-zero exit code is a normal result; a failed start or wait is an
// error: Vm "wsl.exe failed: {}" with the operating system's text; a run past its limit is killed and gives Vm
// "wsl.exe failed: wsl.exe --list --quiet timed out after 30s" (or "… made no progress for 300s").
// No service-error recovery.
PlatformResult<CommandOutput> run_wsl(const std::vector<std::string>& args, const process::LogFilter& hide = {});

// Runs `wsl.exe` with the arguments within `limit` given by the caller, standard input closed, through the same
// runner (for the installer, which bounds its own removals of an old distribution). A non-zero exit code is a
// normal result; the error is the runner's text alone: the operating system's text of a failed start or wait,
// or "wsl.exe --terminate varnex-vm timed out after 1s" for a run killed at its limit.
Result<CommandOutput> run_wsl_within(const std::vector<std::string>& args, const process::RunLimit& limit);

// The recovery step: `wsl --shutdown` (which stops every distribution on the machine). Fails with the runner's
// error, or with Vm "wsl --shutdown failed (exit Some(n)): {first non-blank line of its standard output}".
PlatformStatus shutdown_wsl();

// run_wsl, and when the run shows a WSL service error: one shutdown_wsl, a pause of kWslRecoveryPause and
// exactly one more run, whose outcome is returned unchanged. A failing shutdown ends it with its error.
// `hide` rewrites the output texts the runner logs (secrets the command was handed).
PlatformResult<CommandOutput> wsl_with_recovery(const std::vector<std::string>& args, const process::LogFilter& hide = {});

// Whether `varnex-vm` is listed by `wsl --list --quiet` / `wsl --list --running --quiet` (with recovery).
// Every failure reads as false; the exit code is not looked at.
bool distro_exists();
bool is_distro_running();

// Whether a failed compose or container command is worth repeating (name or network conflicts, a missing
// containerd socket, an empty standard error, or the exit codes 137, 143 and 255).
bool is_transient_compose_error(std::optional<std::int32_t> exit_code, std::string_view stderr_text);

// A failed run (exit code not 0) whose decoded output holds one of the WSL service-error markers.
bool is_wsl_service_error(const CommandOutput& output);
// A failed run that is no service error and shows the damaged-user-database signature of a distribution.
bool is_wsl_corruption_signature(const CommandOutput& output);

// Runs `script` with bash inside `varnex-vm`, fed on standard input; the payload reaches the script as the
// file named by $VARNEX_STDIN_FILE, removed afterwards, and the script's exit code is the run's. The payload
// is never logged. No time limit and no recovery.
PlatformResult<CommandOutput> bash_with_stdin(std::string_view script, std::string_view payload);

// Blocking: runs `wsl.exe` with the standard streams inherited (the result's output is empty), checking every
// 200 ms whether it ended; past `limit` the child is killed and reaped and the result is the error
// "wsl.exe [\"a\", \"b\"] timed out after {N}s". Other errors: "wsl.exe spawn failed: {}",
// "wsl.exe wait failed: {}".
Result<CommandOutput> wsl_sync_with_timeout(const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace varnex::wsl
