/*
 * Finds the installed program on disk, then asks the shell over its pipe to start it. The identity
 * of the process at the other end of that connection is settled before any request is written, and
 * a failed step ends the launch with an error text. The diagnostic log is written by the outermost
 * function alone; the steps beneath it just return their errors.
 */
#include "installer/src/steps/launch_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/net/stream_io.h"
#include "common/winapi/named_pipe.h"
#include "common/winapi/paths.h"
#include "common/winapi/shell_window.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/probes.h"
#include "installer/src/base/reg.h"
#include "installer/src/setup/step_rules.h"

namespace varnex::installer {
namespace {

using namespace std::chrono_literals;

// The shell answers at once; a shell that does not within this time has not started the program.
constexpr std::chrono::milliseconds kShellAnswerLimit = 15s;

// A path with no host mapping counts as absent, and the short circuit keeps the empty result from
// being dereferenced. Whatever stat finds is accepted, not only regular files.
bool exists_at(const std::string& windows_path) {
  auto host = winapi::to_host_path(windows_path);
  struct stat st {};
  return host && ::stat(host->c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> installed_app_exe() {
  if (auto dir = read_desktop_value(kInstallDirValue)) {
    const std::string candidate = winapi::join_windows_path(*dir, kDesktopExeName);
    if (exists_at(candidate)) return candidate;
  }
  const std::string fallback = winapi::join_windows_path(program_files_root(), {"Varnex", "Desktop", kDesktopExeName});
  if (exists_at(fallback)) return fallback;
  return std::nullopt;
}

Status launch_deelevated(const std::string& program) {
  auto pipe = winapi::open_pipe_client(winapi::kShellPipeName);
  if (!pipe) return err("no shell window (Explorer not running?)");
  // The descriptor is borrowed: `pipe` must stay in scope until the answer has been read.
  const int fd = pipe->get();
  auto peer = winapi::peer_credentials(fd);
  if (!peer || peer->pid <= 0) return err("could not resolve shell PID");
  // The shell's process must still be there: credentials of a process that has gone say nothing.
  const int proc = ::open(fmt::format("/proc/{}", peer->pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return err(std::string(kOpenShellProcessFailed) + net::errno_text(errno));
  ::close(proc);
  // A shell with administrator rights would start the program with them: that is the one thing this must not do.
  if (peer->uid == 0)
    return err("OpenProcessToken(shell) failed: the shell runs with administrator rights (uid 0); refusing to "
               "start the program elevated");
  // The uid check has to come before this write, because the shell may act on the frame as soon as
  // it arrives. The write and the read are each given the full 15 s, so together they may wait
  // about 30 s.
  if (auto sent = winapi::write_shell_frame(fd, {{"start", program}}, kShellAnswerLimit); !sent)
    return err("CreateProcessWithTokenW failed: " + sent.error());
  auto answer = winapi::read_shell_frame(fd, kShellAnswerLimit);
  if (!answer) return err("CreateProcessWithTokenW failed: " + answer.error());
  if (answer->contains("error") && (*answer)["error"].is_string())
    return err("CreateProcessWithTokenW failed: " + (*answer)["error"].get<std::string>());
  // The process id itself is not used; its presence as an integer is what counts as started.
  if (!answer->contains("pid") || !(*answer)["pid"].is_number_integer())
    return err("CreateProcessWithTokenW failed: the shell gave no process id");
  return {};
}

Status launch_app_body() {
  diag_log_line("launch_app requested (post-install open)");
  const auto program = installed_app_exe();
  if (!program) return err(std::string(kInstalledAppNotFound));
  if (auto started = launch_deelevated(*program); !started) {
    const std::string text = std::string(kDeElevatedLaunchFailedLog) + started.error();
    diag_log_line(text);
    return err(text);
  }
  diag_log_line(fmt::format("launch_app: started {} (de-elevated)", *program));
  return {};
}

}  // namespace varnex::installer
