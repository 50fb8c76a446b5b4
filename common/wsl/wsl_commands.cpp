/*
 * Builds wsl.exe command lines, picks time limits from their arguments and sorts failures by the
 * text they print. run_wsl() is the plain path; wsl_with_recovery() wraps it with one shutdown and
 * retry, and the distribution queries go through that. bash_with_stdin() feeds a generated script
 * to bash through run_with_input(), while wsl_sync_with_timeout() polls its child itself and
 * collects no output. The configured limits are process-wide, guarded by a mutex and read afresh
 * for each run_wsl() call.
 */
#include "common/wsl/wsl_commands.h"

#include "common/wsl/piped_run.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "common/app_folders/paths.h"

namespace varnex::wsl {
namespace {

constexpr std::chrono::milliseconds kSyncPollInterval{200};
constexpr std::size_t kScriptLogChars = 120;

// Looked up as case-sensitive substrings by is_wsl_service_error(); a single hit in a failed run
// makes wsl_with_recovery() shut WSL down.
constexpr const char* kServiceErrorMarkers[] = {"E_UNEXPECTED", "0x8007000d",   "0x80070424",
                                                "0x8007041d",   "WSAETIMEDOUT", "0x8007274c"};

// Lines at line feeds, each without a carriage return before its line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": an
  // empty line in the middle is kept, while a final line feed adds none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The first line of the decoded bytes that is not blank, as it stands; empty when there is none.
std::string first_non_blank_line(std::string_view bytes) {
  // The decoded text needs a name here, since the views of split_lines() point into it; the line
  // found is copied out.
  const std::string text = text::decode_wsl_output(bytes);
  for (std::string_view line : split_lines(text)) {
    if (!text::trim_ascii_space(line).empty()) return std::string(line);
  }
  return {};
}

// For log lines only: nothing is quoted, so an argument with a space reads like two.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    out += args[i];
  }
  return out;
}

// ["a", "b"]: each argument in its debug form.
std::string bracketed_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_text(args[i]);
  }
  out += "]";
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The first `count` characters of UTF-8 text (never splitting a sequence).
std::string_view first_chars(std::string_view text, std::size_t count) {
  // `i` counts bytes and `chars` characters. Each round takes one byte and then its continuation
  // bytes (binary 10xxxxxx), so the first 2 characters of "aéb" are 3 bytes.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string base64_standard(std::string_view bytes) {
  // sodium counts the terminating NUL in this length and writes it too: 3 bytes encode to 4
  // characters, the size is 5, and the resize below brings it back to 4.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

// CREATE_NO_WINDOW keeps a console window from appearing when a program without a console starts
// wsl.exe.
process::Command wsl_command(std::vector<std::string> args) {
  process::Command command(kWslProgram, std::move(args));
  command.creation_flags = process::CREATE_NO_WINDOW;
  return command;
}

std::mutex g_limits_mutex;
WslTimeLimits g_limits;

// A quick run: one that wsl.exe answers itself, or one of the short probes the program runs in its distribution,
// taken exactly as the program runs them (a longer command line there is no probe, however it begins).
bool is_quick_run(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  static constexpr const char* kQueries[] = {"--list", "-l", "--status", "--version", "-v", "--set-default-version"};
  // Only the first argument counts here, so `--list --running --quiet` is quick as well, whereas
  // the probes below must match in full.
  if (std::any_of(std::begin(kQueries), std::end(kQueries), [&](const char* q) { return args[0] == q; })) return true;
  static const std::vector<std::vector<std::string>> kProbes = {
      {"-d", kDistroName, "--", "true"},
      {"-d", kDistroName, "--", "id", "-u"},
      {"-d", kDistroName, "pwd"},
      {"-d", kDistroName, "--", "echo", "ready"},
      {"-d", kDistroName, "--", "hostname", "-I"},
      {"-d", kDistroName, "--", "rm", "-f", kVmEnvFile},
  };
  return std::find(kProbes.begin(), kProbes.end(), args) != kProbes.end();
}

}  // namespace

WslTimeLimits wsl_time_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

// Returns the limits that were in force, so a caller can put them back later.
WslTimeLimits set_wsl_time_limits(WslTimeLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  return std::exchange(g_limits, limits);
}

// Chooses by the arguments: quick runs get a limit on their total time, an import one on standing
// still, and anything else keeps the defaults of RunLimit.
process::RunLimit wsl_run_limit(const std::vector<std::string>& args) {
  const WslTimeLimits limits = wsl_time_limits();
  process::RunLimit limit;
  if (is_quick_run(args)) {
    limit.total = limits.query;
  } else if (args.size() >= 4 && args[0] == "--import") {
    limit.stall = limits.import_stall;
    limit.progress = [disk = app_folders::host_path(app_folders::path_join(args[2], "ext4.vhdx"))] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(disk, ec);
      // Until the image exists its size cannot be read; that counts as 0 bytes, not as a failure.
      return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
    };
  }
  return limit;
}

std::string PlatformError::display() const {
  switch (kind_) {
    case Kind::Vm:
      return "VM error: " + text_;
    case Kind::CommandFailed:
      return fmt::format("VM command exited {}: {}", text::optional_form(exit_code_), text_);
    case Kind::Docker:
      return "Docker error: " + text_;
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::Message:
      return text_;
  }
  // Reached only if `kind_` holds none of the enumerators, as each case above returns.
  return text_;
}

// Meant for reading, not for running: arguments are joined without quotes, and bytes that are not
// UTF-8 are replaced.
std::string command_display(const process::Command& command) {
  std::string out = text::decode_utf8_lossy(command.program);
  for (const std::string& arg : command.args) {
    out.push_back(' ');
    out += text::decode_utf8_lossy(arg);
  }
  return out;
}

// Nothing can be escaped inside single quotes, so a quote in the argument closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'. An empty argument becomes '' and so
// remains an argument.
std::string shell_quote(std::string_view argument) {
  std::string out = "'";
  for (char c : argument) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// An error means that the run itself failed. A non-zero exit code is an ordinary value here, so
// callers must look at exit_code() themselves.
PlatformResult<CommandOutput> run_wsl(const std::vector<std::string>& args, const process::LogFilter& hide) {
  process::Command command = wsl_command(args);
  command.hide_in_log = hide;
  // Taken before `command` is moved into the call below.
  const std::string label = command_display(command);
  auto output = process::run_streaming_command(std::move(command), label, wsl_run_limit(args));
  if (!output) return PlatformError::vm("wsl.exe failed: " + output.error());
  return std::move(output).value();
}

Result<CommandOutput> run_wsl_within(const std::vector<std::string>& args, const process::RunLimit& limit) {
  process::Command command = wsl_command(args);
  // With no input attached, a program that reads it sees its end at once instead of waiting.
  command.stdin_mode = process::Stdio::Null;
  const std::string label = command_display(command);
  return process::run_streaming_command(std::move(command), label, limit);
}

// Stops all running distributions, not just this program's. It goes through run_wsl() and not
// wsl_with_recovery(), which calls this function and would recurse.
PlatformStatus shutdown_wsl() {
  VLOG_WARN(kWslLogTarget, "[WslPlatform] Running wsl --shutdown to recover from WSL service error");
  auto output = run_wsl({"--shutdown"});
  if (!output) return output.error();
  if (output->exit_code() == 0) {
    VLOG_INFO(kWslLogTarget, "[WslPlatform] wsl --shutdown completed successfully");
    return {};
  }
  const std::string code = text::optional_form(std::optional<std::int32_t>(output->exit_code()));
  const std::string line = first_non_blank_line(output->stdout);
  VLOG_ERROR(kWslLogTarget, "[WslPlatform] wsl --shutdown failed (exit {}): {}", code, line);
  return PlatformError::vm(fmt::format("wsl --shutdown failed (exit {}): {}", code, line));
}

// Runs the command at most twice, so it must bear being repeated. A run that could not be carried
// out is returned without a retry, and the second result is returned as it is, even if it shows a
// service error again.
PlatformResult<CommandOutput> wsl_with_recovery(const std::vector<std::string>& args, const process::LogFilter& hide) {
  auto first = run_wsl(args, hide);
  if (!first || !is_wsl_service_error(*first)) return first;

  VLOG_WARN(kWslLogTarget, "[WslPlatform] WSL service error detected in wsl({}): {}", join_args(args),
            first_non_blank_line(first->stdout));
  // If the shutdown fails, its error replaces the first run's output and nothing is retried.
  if (auto shutdown = shutdown_wsl(); !shutdown) return shutdown.error();
  std::this_thread::sleep_for(kWslRecoveryPause);
  VLOG_INFO(kWslLogTarget, "[WslPlatform] Retrying command after wsl --shutdown: wsl {}", join_args(args));
  return run_wsl(args, hide);
}

namespace {

bool lists_distro(const std::vector<std::string>& args) {
  auto output = wsl_with_recovery(args);
  // False covers both "not listed" and "could not be asked"; callers cannot tell the two apart.
  if (!output) return false;
  const std::string text = text::decode_wsl_output(output->stdout);
  for (std::string_view line : split_lines(text)) {
    // The whole trimmed line must equal the name, so a distribution whose name merely begins with
    // it does not count.
    if (text::trim_ascii_space(line) == kDistroName) return true;
  }
  return false;
}

}  // namespace

// True for a stopped distribution too. Like is_distro_running(), it goes through the recovery
// path, so asking can itself shut WSL down and wait out the pause.
bool distro_exists() { return lists_distro({"--list", "--quiet"}); }

bool is_distro_running() { return lists_distro({"--list", "--running", "--quiet"}); }

bool is_transient_compose_error(std::optional<std::int32_t> exit_code, std::string_view stderr_text) {
  // The phrases below are compared with lower-cased text and so must be written in lower case
  // themselves.
  const std::string lower = text::to_lower_ascii(stderr_text);
  if (contains(lower, "container name already in use")) return true;
  if (contains(lower, "conflict. the container name")) return true;
  if (contains(lower, "oci runtime create failed") && contains(lower, "already exists")) return true;
  if (contains(lower, "unable to delete network")) return true;
  // The two parts may stand apart, as in "network abc not found".
  if (contains(lower, "network") && contains(lower, "not found")) return true;
  if (contains(lower, "/run/containerd/containerd.sock")) return true;
  // Silence counts as transient whatever the exit code, even 0, so the question makes sense only
  // for a run known to have failed.
  if (text::trim_ascii_space(stderr_text).empty()) return true;
  // By the shell convention of 128 plus the signal number, 137 is SIGKILL (9) and 143 SIGTERM
  // (15). Without an exit code the answer is no.
  return exit_code && (*exit_code == 137 || *exit_code == 143 || *exit_code == 255);
}

bool is_wsl_service_error(const CommandOutput& output) {
  if (output.exit_code() == 0) return false;
  // Both streams are searched, and the space between them keeps a marker from forming across the
  // join.
  const std::string joined = text::decode_wsl_output(output.stdout) + " " + text::decode_wsl_output(output.stderr);
  return std::any_of(std::begin(kServiceErrorMarkers), std::end(kServiceErrorMarkers),
                     [&](const char* marker) { return contains(joined, marker); });
}

bool is_wsl_corruption_signature(const CommandOutput& output) {
  // A service error takes precedence, so output that calls for a shutdown and retry is not also
  // reported as corruption.
  if (output.exit_code() == 0 || is_wsl_service_error(output)) return false;
  const std::string joined = text::decode_wsl_output(output.stdout) + "\n" + text::decode_wsl_output(output.stderr);
  // Both general markers and at least one of the two user lookups must appear; a failed lookup
  // alone is not enough.
  return contains(joined, "CreateProcessCommon:807") && contains(joined, "UtilInitGroups") &&
         (contains(joined, "getpwnam(root) failed 5") || contains(joined, "getpwuid(0) failed 5"));
}

// Since `bash -s` reads its script from standard input, the payload cannot come that way as well:
// it is decoded into a temporary file whose path the script finds in VARNEX_STDIN_FILE. The
// script's exit code is saved in `__rc` before the file is removed, because `rm` would overwrite
// `$?`.
PlatformResult<CommandOutput> bash_with_stdin(std::string_view script, std::string_view payload) {
  // The payload travels as base64 inside single quotes: its alphabet has no quote, and shell_quote keeps
  // that true whatever the encoding gives.
  const std::string fed = fmt::format(
      "VARNEX_STDIN_FILE=$(mktemp); export VARNEX_STDIN_FILE; echo {} | base64 -d > \"$VARNEX_STDIN_FILE\"; {}\n"
      "__rc=$?; rm -f \"$VARNEX_STDIN_FILE\"; exit $__rc\n",
      shell_quote(base64_standard(payload)), script);

  // For a script of one line find() returns npos, which std::min turns into the script's length.
  const std::string first_line = text::decode_utf8_lossy(script.substr(0, std::min(script.find('\n'), script.size())));
  VLOG_INFO(kWslLogTarget, "[WslPlatform] bash_with_stdin: {} (payload {}B)", first_chars(first_line, kScriptLogChars),
            payload.size());

  // The label given here replaces the usual start line, so the log shows the line written above
  // and then the result under this name.
  auto ran = run_with_input(wsl_command({"-d", kDistroName, "--", "bash", "-s"}), fed,
                            fmt::format("wsl.exe -d {} -- bash -s (bash_with_stdin)", kDistroName));
  if (auto* failed = std::get_if<PipedRunFailure>(&ran)) {
    switch (failed->stage) {
      case PipedRunFailure::Stage::Spawn:
        return PlatformError::vm("Failed to spawn wsl.exe: " + failed->error);
      case PipedRunFailure::Stage::Write:
        return PlatformError::vm("Failed to write stdin: " + failed->error);
      case PipedRunFailure::Stage::Wait:
        return PlatformError::vm("Failed to wait for wsl.exe: " + failed->error);
    }
  }
  // Reached only when the run gave an output, as each failure stage returns above. A non-zero exit
  // code of the script is part of that output.
  return std::get<process::ProcessOutput>(std::move(ran));
}

// Waits by polling and returns the exit code with both outputs empty, as nothing is piped or read
// here.
Result<CommandOutput> wsl_sync_with_timeout(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const process::Command command = wsl_command(args);
  process::log_command_start(command);
  auto child = process::spawn(command);
  if (!child) return err("wsl.exe spawn failed: " + child.error());

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto state = child->try_wait();
    if (!state) return err("wsl.exe wait failed: " + state.error());
    if (state->has_value()) return CommandOutput{**state, {}, {}};
    // The state is checked before the clock, so a child that has already ended is never reported
    // as timed out. With a limit of 500 ms the checks fall at about 0, 200, 400 and 600 ms, and
    // the kill comes at the last.
    if (std::chrono::steady_clock::now() - started < limit) {
      std::this_thread::sleep_for(kSyncPollInterval);
      continue;
    }
    const std::string shown = bracketed_list(args);
    VLOG_WARN(kWslLogTarget, "[wsl_sync_with_timeout] wsl.exe {} timed out after {}, killing", shown,
              text::compact_duration(limit));
    (void)child->kill();
    (void)child->wait();
    // The cast drops the fraction: a limit of 1500 ms is shown as 1s.
    return err(fmt::format("wsl.exe {} timed out after {}s", shown,
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
}

}  // namespace varnex::wsl
