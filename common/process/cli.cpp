#include "common/process/cli.h"
#include "common/process/windows_image.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "common/fs/fd.h"
#include "common/log/log.h"
#include "common/log/repeat_filter.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"

extern char** environ;

namespace varnex::process {

void write_stderr_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kShortLabelMaxBytes = 40;

// Code point of the well-formed UTF-8 sequence at `i` and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t c = b(i);
  if (c < 0x80) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); }
  if (c < 0xF0) { len = 3; return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); }
  len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// Cuts a text for a log record at kLogTextLimitBytes (on a character boundary). `already_dropped` counts bytes
// the caller never held.
std::string bound_log_text(std::string_view text, std::size_t already_dropped = 0) {
  if (text.size() <= kLogTextLimitBytes && already_dropped == 0) return std::string(text);
  std::size_t keep = std::min(text.size(), kLogTextLimitBytes);
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}…(truncated {} bytes)", text.substr(0, keep), text.size() - keep + already_dropped);
}

std::uint32_t status_from_wait(int wstatus) {
  if (WIFEXITED(wstatus)) return static_cast<std::uint32_t>(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return 128u + static_cast<std::uint32_t>(WTERMSIG(wstatus));
  return static_cast<std::uint32_t>(wstatus);
}

// Most of a side channel that is read: a report is one short number, anything longer is not one.
constexpr std::size_t kExitCodeReportMaxBytes = 64;

// The last line of `reported` that holds text, as a 32-bit code: an optional minus sign and decimal digits,
// white space around it allowed, from -2147483648 to 4294967295 (the unsigned form of a negative code).
std::optional<std::uint32_t> parse_exit_code_report(std::string_view reported) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!reported.empty() && is_space(reported.back())) reported.remove_suffix(1);
  if (std::size_t lf = reported.rfind('\n'); lf != std::string_view::npos) reported.remove_prefix(lf + 1);
  while (!reported.empty() && is_space(reported.front())) reported.remove_prefix(1);
  bool negative = !reported.empty() && reported.front() == '-';
  if (negative) reported.remove_prefix(1);
  if (reported.empty() || reported.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : reported) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (value > 0x80000000ull) return std::nullopt;
    return static_cast<std::uint32_t>(0x100000000ull - value);
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A Windows path's final file-name component: both separators count, a drive ("C:"), UNC share
// ("\\server\share") or verbatim/device prefix ("\\?\", "\\.\") is not a file name, "." components are
// skipped, and a path ending in ".." has none.
std::optional<std::string_view> windows_file_name(std::string_view path) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  auto skip_components = [&](std::string_view rest, int count) {
    for (int k = 0; k < count && !rest.empty(); ++k) {
      std::size_t next = 0;
      while (next < rest.size() && !is_sep(rest[next])) ++next;
      rest.remove_prefix(std::min(rest.size(), next + 1));
    }
    return rest;
  };
  std::string_view rest = path;
  if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && is_sep(rest[1])) {
      rest.remove_prefix(2);
      bool unc = rest.size() >= 3 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
                 (rest.size() == 3 || is_sep(rest[3]));
      rest = skip_components(rest, unc ? 3 : 1);
    } else {
      rest = skip_components(rest, 2);  // server and share
    }
  } else if (rest.size() >= 2 && rest[1] == ':' &&
             ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view component = rest.substr(i, j - i);
    if (!component.empty() && component != ".") last = component;
    i = j + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Starts one reader task on the shared runtime; the one-shot carries the failure text when the task did not
// complete normally.
tasks::OneShot<std::optional<std::string>> start_reader(Pipe pipe, std::string name,
                                                          std::shared_ptr<CaptureBuffer> capture, bool is_stderr,
                                                          LogFilter hide) {
  tasks::OneShot<std::optional<std::string>> done;
  auto shared_pipe = std::make_shared<Pipe>(std::move(pipe));  // jobs must be copyable
  // The output belongs to the caller's work: a check that keeps its repeated lines quiet keeps these quiet too.
  auto body = [done, shared_pipe, name = std::move(name), capture = std::move(capture), is_stderr,
               hide = std::move(hide), repeat_run = log::current_repeat_run()]() {
    log::RepeatRunAdoption adopted(repeat_run);
    try {
      stream_output_lines(std::move(*shared_pipe), name, capture, is_stderr, hide);
      done.set(std::nullopt);
    } catch (const std::exception& e) {
      done.set(std::string(e.what()));
    } catch (...) {
      done.set(std::string("unknown failure"));
    }
  };
  try {
    tasks::helper_pool().post(std::move(body));
  } catch (const std::exception& e) {
    done.set(std::string(e.what()));
  }
  return done;
}

}  // namespace

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::size_t> Pipe::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(os_error_text(errno));
  }
}

namespace {

// A write to a child that closed its end of the pipe raises SIGPIPE on the writing thread, which would end the
// whole program. It is blocked for the write, and a signal the write raised is taken off the thread again, so
// only the write's error ("Broken pipe") remains.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

Status Pipe::write_all(std::string_view bytes) {
  SigpipeBlock no_sigpipe;
  if (const int e = ::varnex::fs::write_all(fd_, bytes.data(), bytes.size()); e != 0) return err(os_error_text(e));
  return {};
}

tasks::OneShot<Result<DrainedOutput>> drain_pipe(Pipe pipe, std::string name, std::size_t limit) {
  tasks::OneShot<Result<DrainedOutput>> done;
  auto shared = std::make_shared<Pipe>(std::move(pipe));
  tasks::helper_pool().post([done, shared, name = std::move(name), limit] {
    DrainedOutput out;
    char buffer[kReadBufferBytes];
    for (;;) {
      auto n = shared->read(buffer, sizeof buffer);
      if (!n) {
        done.set(Result<DrainedOutput>(err(n.error())));
        return;
      }
      if (*n == 0) break;
      const std::size_t keep = std::min(*n, limit - out.bytes.size());
      out.bytes.append(buffer, keep);
      out.dropped_bytes += *n - keep;
    }
    shared->close();
    if (out.dropped_bytes > 0) {
      VLOG_WARN(kLogTarget, "[{}] capture limit of {} bytes reached; {} later bytes dropped", name, limit,
                out.dropped_bytes);
    }
    done.set(Result<DrainedOutput>(std::move(out)));
  });
  return done;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint32_t exit_status_with_report(int wait_status, std::string_view reported) {
  const std::uint32_t own = status_from_wait(wait_status);
  if (!WIFEXITED(wait_status)) return own;
  const auto code = parse_exit_code_report(reported);
  if (!code || (*code & 0xFFu) != own) return own;
  return *code;
}

std::uint32_t Child::finish(int wait_status) {
  std::string reported;
  if (exit_code_pipe_) {
    // The program has ended, so what it wrote is in the pipe; a program it started may still hold the write
    // end, so the read never waits for the end of the stream.
    char buffer[kExitCodeReportMaxBytes];
    while (reported.size() <= kExitCodeReportMaxBytes) {
      ssize_t n = ::read(exit_code_pipe_->fd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reported.append(buffer, static_cast<std::size_t>(n));
    }
    exit_code_pipe_.reset();
  }
  if (reported.size() > kExitCodeReportMaxBytes) reported.clear();
  return exit_status_with_report(wait_status, reported);
}

Result<std::uint32_t> Child::wait() {
  if (status_) return *status_;
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &wstatus, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return err(os_error_text(errno));
  }
  status_ = finish(wstatus);
  return *status_;
}

Result<std::optional<std::uint32_t>> Child::try_wait() {
  if (status_) return std::optional<std::uint32_t>(*status_);
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == 0) return std::optional<std::uint32_t>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return err(os_error_text(errno));
  }
  status_ = finish(wstatus);
  return std::optional<std::uint32_t>(*status_);
}

Status Child::kill() {
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return err(os_error_text(errno));
  return {};
}

Result<Child> spawn(const Command& command) {
  // A file in Windows' executable form starts through the loader stand-in, as Windows' loader would run it.
  if (auto through_loader = windows_image_launch(command)) return spawn(*through_loader);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int child_ends[3] = {-1, -1, -1};
  std::optional<Pipe> parent_ends[3];
  auto cleanup = [&] {
    for (int& fd : child_ends) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  };

  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::Pipe) {
      int fds[2];
      // Close-on-exec, so that programs started at the same time by other tasks never hold this pipe open.
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return err(os_error_text(e));
      }
      bool is_input = target == 0;
      child_ends[target] = is_input ? fds[0] : fds[1];
      parent_ends[target].emplace(is_input ? fds[1] : fds[0]);
      posix_spawn_file_actions_adddup2(&actions, child_ends[target], target);
    } else if (modes[target] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The exit-code side channel (see kExitCodeFd). Its child end is moved above the standard streams first, so
  // that neither the moves above nor the one to kExitCodeFd can land on it before it is placed.
  int side[2];
  if (::pipe2(side, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    cleanup();
    return err(os_error_text(e));
  }
  Pipe exit_code_pipe(side[0]);
  const int side_child = ::fcntl(side[1], F_DUPFD_CLOEXEC, 10);
  const int side_error = errno;
  ::close(side[1]);
  if (side_child < 0) {
    cleanup();
    return err(os_error_text(side_error));
  }
  // The child's end need not block: a report is far smaller than a pipe's buffer.
  (void)::fcntl(side_child, F_SETFL, 0);
  posix_spawn_file_actions_adddup2(&actions, side_child, kExitCodeFd);

  // Only the three standard streams and the side channel reach the program, as with a Windows start that
  // passes just those handles; an inherited socket or lock file would otherwise outlive this process in a
  // long-running child.
  posix_spawn_file_actions_addclosefrom_np(&actions, kExitCodeFd + 1);

  // The child starts with no blocked signals and the default SIGPIPE action, whatever this process uses.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = name == kExitCodeFdVariable ||
                    std::any_of(command.env.begin(), command.env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env_entries.emplace_back(entry);
  }
  for (std::size_t k = 0; k < command.env.size(); ++k) {
    const std::string& name = command.env[k].first;
    const std::string& value = command.env[k].second;
    bool later = std::any_of(command.env.begin() + static_cast<std::ptrdiff_t>(k) + 1, command.env.end(),
                             [&](const auto& kv) { return kv.first == name; });
    if (!later && name != kExitCodeFdVariable) env_entries.push_back(name + "=" + value);
  }
  env_entries.push_back(fmt::format("{}={}", kExitCodeFdVariable, kExitCodeFd));
  std::vector<char*> envp;
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  cleanup();
  ::close(side_child);
  if (rc != 0) return err(os_error_text(rc));

  Child child;
  child.pid_ = pid;
  child.exit_code_pipe_ = std::move(exit_code_pipe);
  child.stdin_pipe = std::move(parent_ends[0]);
  child.stdout_pipe = std::move(parent_ends[1]);
  child.stderr_pipe = std::move(parent_ends[2]);
  return child;
}

bool CaptureBuffer::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!full_ && bytes_.size() + line.size() + 1 <= limit_) {
    bytes_.append(line);
    bytes_.push_back('\n');
    return true;
  }
  full_ = true;
  dropped_ += line.size() + 1;
  return false;
}

void CaptureBuffer::drop_line(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  full_ = true;
  dropped_ += bytes;
}

std::string CaptureBuffer::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(bytes_, std::string());
}

std::size_t CaptureBuffer::dropped_bytes() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void log_command_start(const Command& command) {
  std::string program = text::decode_utf8_lossy(command.program);
  if (command.args.empty()) {
    VLOG_INFO(kLogTarget, "[cli] Executing: {}", program);
    return;
  }
  std::string args;
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    if (i) args.push_back(' ');
    args += text::decode_utf8_lossy(command.args[i]);
  }
  VLOG_INFO(kLogTarget, "[cli] Executing: {} {}", program, args);
}

void log_command_result(std::string_view label, const ProcessOutput& output, const LogFilter& hide) {
  std::string out = text::decode_cli_output(output.stdout);
  std::string err_text = text::decode_cli_output(output.stderr);
  if (hide) {
    out = hide(out);
    err_text = hide(err_text);
  }
  auto level = output.status == 0 ? log::Level::Info : log::Level::Warn;
  VLOG_AT(level, kLogTarget, "[cli] Result: {} → exit={} stdout={} stderr={}", label, output.exit_code(),
          bound_log_text(text::trim_unicode_space(out)), bound_log_text(text::trim_unicode_space(err_text)));
}

std::string short_command_label(std::string_view label) {
  if (label.size() <= kShortLabelMaxBytes) return std::string(label);
  std::string text = text::decode_utf8_lossy(label);
  std::string_view word = text;
  std::size_t i = 0, len = 0;
  while (i < text.size() && text::is_unicode_white_space(code_point_at(text, i, len))) i += len;
  if (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !text::is_unicode_white_space(code_point_at(text, j, len))) j += len;
    word = std::string_view(text).substr(i, j - i);
  }
  return std::string(windows_file_name(word).value_or(word));
}

void stream_output_lines(Pipe pipe, std::string name, std::shared_ptr<CaptureBuffer> capture, bool is_stderr,
                         const LogFilter& hide) {
  const log::Level level = is_stderr ? log::Level::Warn : log::Level::Info;
  // A line is held up to what could still be kept or logged; longer lines are only counted, so a program
  // that never writes a line feed cannot fill this process's memory.
  const std::size_t hold_limit = capture ? kCaptureLimitBytes : kLogTextLimitBytes;
  std::string line;
  std::size_t overflow = 0;  // bytes of the current line beyond what is held
  bool limit_reported = false;

  auto finish_line = [&] {
    std::string_view raw = line;
    if (overflow == 0 && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (capture) {
      bool kept;
      if (overflow == 0) {
        kept = capture->append_line(raw);
      } else {
        capture->drop_line(raw.size() + overflow + 1);
        kept = false;
      }
      if (!kept && !limit_reported) {
        limit_reported = true;
        VLOG_WARN(kLogTarget, "[{}] capture limit of {} bytes reached; later output is logged but not kept", name,
                  kCaptureLimitBytes);
      }
    }
    // A line is logged as text: UTF-16 (wsl.exe's own messages) decoded, and what is not UTF-8 with replacement
    // characters, never with zero bytes, which make the log a binary file to every text tool; its raw bytes are
    // kept above and reading goes on. The line feed of UTF-16 text splits a code unit: its zero byte opens the
    // next line and its carriage return stays at the end of this one, so both go too.
    std::string_view shown = raw;
    if (shown.size() % 2 == 1 && shown.front() == '\0') shown.remove_prefix(1);
    std::string text = text::decode_wsl_output(shown);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (hide) text = hide(text);
    if (overflow > 0 || !text::trim_unicode_space(text).empty()) {
      VLOG_AT(level, kLogTarget, "[{}] {}", name, bound_log_text(text, overflow));
    }
    line.clear();
    overflow = 0;
  };

  std::vector<char> buffer(kReadBufferBytes);
  for (;;) {
    auto n = pipe.read(buffer.data(), buffer.size());
    if (!n) {
      VLOG_WARN(kLogTarget, "[{}] read error while streaming: {}", name, n.error());
      return;
    }
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      std::size_t room = hold_limit - std::min(hold_limit, line.size());
      line.append(part.substr(0, room));
      overflow += part.size() - std::min(part.size(), room);
      if (lf == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty() || overflow > 0) finish_line();
}

Result<std::optional<std::uint32_t>> wait_within(Child& child, const RunLimit& limit, std::string_view label,
                                                 std::string& gave_up) {
  if (limit.unlimited()) {
    auto status = child.wait();
    if (!status) return err(status.error());
    return std::optional<std::uint32_t>(*status);
  }
  using clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLongestPause{100};
  const auto started = clock::now();
  const bool watch_progress = limit.stall && limit.progress;
  std::uint64_t last_progress = watch_progress ? limit.progress() : 0;
  auto last_change = started;
  std::chrono::milliseconds pause{1};  // a quick command is seen to end quickly
  for (;;) {
    auto state = child.try_wait();
    if (!state) return err(state.error());
    if (state->has_value()) return *state;
    const auto now = clock::now();
    if (limit.total && now - started >= *limit.total) {
      gave_up = fmt::format("{} timed out after {}", label, text::compact_duration(*limit.total));
      return std::optional<std::uint32_t>();
    }
    if (watch_progress) {
      const std::uint64_t progress = limit.progress();
      if (progress != last_progress) {
        last_progress = progress;
        last_change = now;
      } else if (now - last_change >= *limit.stall) {
        gave_up = fmt::format("{} made no progress for {}", label, text::compact_duration(*limit.stall));
        return std::optional<std::uint32_t>();
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

Result<ProcessOutput> run_streaming_command(Command command, std::string_view label, const RunLimit& limit) {
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  log_command_start(command);
  auto child = spawn(command);
  if (!child) return err(child.error());

  auto stdout_capture = std::make_shared<CaptureBuffer>();
  auto stderr_capture = std::make_shared<CaptureBuffer>();
  std::string short_label = short_command_label(label);
  std::optional<tasks::OneShot<std::optional<std::string>>> stdout_reader, stderr_reader;
  if (child->stdout_pipe) {
    stdout_reader = start_reader(std::move(*child->stdout_pipe), fmt::format("{} stdout", short_label),
                                 stdout_capture, false, command.hide_in_log);
    child->stdout_pipe.reset();
  }
  if (child->stderr_pipe) {
    stderr_reader = start_reader(std::move(*child->stderr_pipe), fmt::format("{} stderr", short_label),
                                 stderr_capture, true, command.hide_in_log);
    child->stderr_pipe.reset();
  }

  std::string gave_up;
  auto status = wait_within(*child, limit, label, gave_up);
  if (!status) return err(status.error());
  if (!status->has_value()) {
    VLOG_WARN(kLogTarget, "[cli] {}; killing it", gave_up);
    (void)child->kill();
    if (auto reaped = child->wait(); !reaped) return err(reaped.error());
    for (auto* reader : {&stdout_reader, &stderr_reader}) {
      if (*reader && !(*reader)->wait_for(kKilledOutputGrace)) {
        VLOG_WARN(kLogTarget, "[{}] output still held open by a program it started; not waiting for it", label);
      }
    }
    return err(gave_up);
  }

  if (stdout_reader) {
    if (auto failure = stdout_reader->wait()) VLOG_WARN(kLogTarget, "[{}] stdout drain task failed: {}", label, *failure);
  }
  if (stderr_reader) {
    if (auto failure = stderr_reader->wait()) VLOG_WARN(kLogTarget, "[{}] stderr drain task failed: {}", label, *failure);
  }

  ProcessOutput output{**status, stdout_capture->take(), stderr_capture->take()};
  log_command_result(label, output, command.hide_in_log);
  return output;
}

}  // namespace varnex::process
