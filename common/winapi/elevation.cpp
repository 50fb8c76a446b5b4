/*
 * Starts a program with administrator rights and converts argument lists to and from Windows
 * command-line text. The relaunch functions look up the running executable and call
 * start_elevated, which goes through the launcher named in the environment or, without one, spawns
 * the program directly if this process is already elevated. The launcher gets the arguments as one
 * quoted text and answers with lines on a pipe; a direct start passes the list unquoted. Failures
 * carry an error number, where 0 marks one with no system error behind it.
 */
#include "common/winapi/elevation.h"

#include "common/winapi/named_mutex.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace varnex::winapi {
namespace {

// What the launcher's exit code 1 means: the user said no.
constexpr int kLauncherRefused = 1;

std::string system_text(std::uint32_t code) {
  switch (code) {
    case kErrorCancelled: return "The operation was canceled by the user.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 193: return "%1 is not a valid Win32 application.";
    default: return fmt::format("Windows error {}", code);
  }
}

ElevationError elevation_error(std::uint32_t code) {
  return {code, fmt::format("{} (os error {})", system_text(code), code)};
}

// A start that failed on this side: the system error number as the Windows code a start would report.
ElevationError spawn_error(int e) {
  // On Linux EACCES is 13 and becomes 5, and ENOEXEC is 8 and becomes 193. Numbers not listed here
  // pass unchanged, with strerror's text instead of a Windows one.
  if (e == ENOENT) return elevation_error(2);
  if (e == EACCES || e == EPERM) return elevation_error(5);
  if (e == ENOEXEC) return elevation_error(193);
  return {static_cast<std::uint32_t>(e), fmt::format("{} (os error {})", std::strerror(e), e)};
}

// Returns 0 to 255, or -1 when a signal ended the child or waitpid failed; callers test for a
// negative value. It also reaps the child, so it may run only once per pid.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;  // an end without an exit code
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
  int out_fd = -1;  // read end of the child's standard output, when asked for
};

// Standard input and error on /dev/null; standard output on /dev/null or a pipe back to us.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, bool capture_out) {
  int out[2] = {-1, -1};
  // Close-on-exec keeps a child started by another thread from inheriting the write end and
  // holding the pipe open. The copy dup2 makes as descriptor 1 does not carry the flag.
  if (capture_out && ::pipe2(out, O_CLOEXEC) != 0) return {-1, errno, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these actions in the order they are added. Closing the descriptors from 3 up
  // comes last, because done sooner it would take away the pipe end that dup2 still has to copy.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture_out) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of this process but the streams above crosses: no socket or lock of ours outlives us in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, not through errno, and does not search PATH, so
  // program must be a path.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If this process kept the write end open, read_all would never reach the end of the output.
  if (capture_out) ::close(out[1]);
  if (rc != 0) {
    if (capture_out) ::close(out[0]);
    return {-1, rc, -1};
  }
  return {pid, 0, capture_out ? out[0] : -1};
}

std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

using StartResult = BasicResult<std::optional<std::int64_t>, ElevationError>;

constexpr const char* kNoHandle = "elevated relaunch returned no process handle to wait on";
constexpr const char* kNoExitCode = "could not read the elevated process exit code";

// The launcher says "started" once the program runs and, waiting, "exit N" once it ended.
StartResult through_launcher(const std::string& launcher, const std::string& program,
                             std::span<const std::string> args, bool wait) {
  std::vector<std::string> launcher_args;
  if (wait) launcher_args.push_back("--wait");
  // The launcher always gets the arguments as a single text after the program, an empty one when
  // there are none.
  launcher_args.push_back(program);
  launcher_args.push_back(join_windows_args(args));
  auto child = spawn(launcher, launcher_args, true);
  if (child.error) return spawn_error(child.error);
  // Read to the end before waiting: a launcher that had filled the pipe would block on its next
  // write and never exit.
  const std::string out = read_all(child.out_fd);
  const int code = wait_exit(child.pid);
  bool started = false;
  std::optional<std::int64_t> exit_code;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "started") started = true;
    if (line.rfind("exit ", 0) == 0) {
      try {
        // The line "exit 3" gives 3. Text that is no number or does not fit makes stoll throw, and
        // exit_code keeps what it had.
        exit_code = std::stoll(line.substr(5));
      } catch (const std::exception&) {
      }
    }
  }
  // A reported exit code wins over the launcher's own status. "started" without one means the
  // program ran but its result is unknown, and status 0 with neither line means there was nothing
  // to wait on. What is left falls through to the error codes below.
  if (wait) {
    if (exit_code) return std::optional<std::int64_t>(*exit_code);
    if (started) return ElevationError{0, kNoExitCode};
    if (code == 0) return ElevationError{0, kNoHandle};
  } else if (code == 0) {
    return std::optional<std::int64_t>();
  }
  // 1223 does not fit an exit status, which ends at 255, so status 1 carries the refusal. Other
  // statuses are taken as Windows error numbers: 5 becomes "Access is denied. (os error 5)".
  if (code == kLauncherRefused) return elevation_error(kErrorCancelled);
  return elevation_error(code < 0 ? 1 : static_cast<std::uint32_t>(code));
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

bool elevated_for_ordinary_user() {
  if (!is_elevated()) return false;
  // Elevated through a user namespace: the logon user behind it is the one who asked.
  if (logon_uid() != 0) return true;
  // Reached only when the logon user is 0 too. Without a named asker the answer is false; "1000"
  // gives true, "0" false, and "12x" true because end stops at the x.
  const char* asked = std::getenv(kElevatedForUidVariable);
  if (asked == nullptr || *asked == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(asked, &end, 10);
  // A value that does not read as a user id cannot say the asker was an administrator.
  if (errno != 0 || end == asked || *end != '\0') return true;
  return uid != 0;
}

std::string quote_windows_arg(std::string_view arg) {
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they stand before a quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash and a quote become 1 * 2 + 1 = 3 backslashes and the quote, which the parser
      // halves to one backslash and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_windows_args(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote_windows_arg(args[i]);
  }
  return out;
}

std::vector<std::string> parse_windows_args(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(text[i]))) {
      if (text[i] == '\\') {
        std::size_t count = 0;
        while (i < n && text[i] == '\\') ++count, ++i;
        if (i < n && text[i] == '"') {
          // An odd count consumes the quote as a literal. An even count leaves it unread, so the
          // next pass of the loop sees it and opens or closes the quoted part.
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (text[i] == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += text[i++];
    }
    // Pushed even when empty, so a bare pair of quotes gives one empty argument. A quote left open
    // runs to the end of the text.
    out.push_back(std::move(arg));
  }
  return out;
}

BasicResult<std::optional<std::int64_t>, ElevationError> start_elevated(const std::string& program,
                                                                         std::span<const std::string> args,
                                                                         bool wait) {
  // A launcher variable set to the empty text counts as not set.
  if (const char* launcher = std::getenv(kElevationLauncherVariable); launcher && *launcher)
    return through_launcher(launcher, program, args, wait);
  // No way to ask for rights: only a process that already holds them may start the program.
  if (!is_elevated()) return elevation_error(kErrorCancelled);
  const std::vector<std::string> list(args.begin(), args.end());
  auto child = spawn(program, list, false);
  if (child.error) return spawn_error(child.error);
  if (wait) {
    const int code = wait_exit(child.pid);
    if (code < 0) return ElevationError{0, kNoExitCode};
    return std::optional<std::int64_t>(code);
  }
  // Not waited for; a reaper keeps it from lingering as a zombie while this process runs.
  std::thread([pid = child.pid] { (void)wait_exit(pid); }).detach();
  return std::optional<std::int64_t>();
}

Result<std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  std::string text = path.string();
  // Linux adds this to the link's target once the running file has been removed or replaced;
  // "/opt/setup (deleted)" comes back as "/opt/setup".
  const std::string deleted = " (deleted)";
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
    text.resize(text.size() - deleted.size());
  return text;
}

namespace {
std::string relaunch_error(const ElevationError& e) {
  return e.code == 0 ? e.message : fmt::format("ShellExecuteExW: {}", e.message);
}
}  // namespace

Status relaunch_elevated(std::span<const std::string> args) {
  auto exe = current_executable();
  if (!exe) return err(exe.error());
  auto started = start_elevated(*exe, args, false);
  if (!started) return err(relaunch_error(started.error()));
  return {};
}

Result<std::int64_t> relaunch_elevated_and_wait(std::span<const std::string> args) {
  auto exe = current_executable();
  if (!exe) return err(exe.error());
  auto started = start_elevated(*exe, args, true);
  if (!started) return err(relaunch_error(started.error()));
  // The first dereference opens the result, the second the optional, which has to hold a number by
  // then.
  if (!*started) return err(kNoHandle);
  return **started;
}

}  // namespace varnex::winapi
