// The Windows shell stand-in: serves `\\.\pipe\varnex-shell` and starts the programs it is asked to start as its
// own user, with its own environment (README.md).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process/cli.h"
#include "common/process/windows_image.h"
#include "common/winapi/named_pipe.h"
#include "common/winapi/paths.h"
#include "common/winapi/shell_window.h"
#include "standins/common/exec_report.h"

extern char** environ;

namespace fsys = std::filesystem;
namespace winapi = varnex::winapi;
using namespace std::chrono_literals;

namespace {

fsys::path state_dir() {
  if (const char* s = std::getenv("VARNEX_SHELL_STATE"); s && *s) return s;
  if (const char* home = std::getenv("HOME"); home && *home) return fsys::path(home) / ".local/state/varnex-shell";
  return {};
}

std::vector<std::string> variable_names() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    names.push_back(entry.substr(0, entry.find('=')));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Starts the program alone, in its folder; the pid, or the error number. A Windows program (a file that begins
// with "MZ") is started as Windows' loader would, through the loader stand-in found on PATH.
int start(const fsys::path& program, pid_t* pid) {
  const bool windows_image = varnex::process::is_windows_image(program);
  return varnex::standins::fork_with_exec_report(pid, [&](int report) {
    // What this server ignores is its own business: a program it starts gets the signals' defaults, as a program
    // started from a desktop does (one that inherited an ignored SIGCHLD could not wait for its own children).
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    int e = 0;
    if (::chdir(program.parent_path().c_str()) != 0) e = errno;
    if (e == 0) {
      if (windows_image) {
        char* argv[] = {const_cast<char*>(varnex::process::kPeLoaderProgram), const_cast<char*>(program.c_str()),
                        nullptr};
        ::execvp(argv[0], argv);
      } else {
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, environ);
      }
      e = errno;
    }
    varnex::standins::report_exec_failure(report, e);
  });
}

void serve(int client) {
  auto request = winapi::read_shell_frame(client, 10s);
  if (!request) return;
  nlohmann::json answer;
  nlohmann::json record;
  const auto path = request->contains("start") && (*request)["start"].is_string() ? (*request)["start"].get<std::string>()
                                                                                   : std::string();
  auto host = winapi::to_host_path(path);
  record["path"] = path;
  record["args"] = nlohmann::json::array();
  record["uid"] = ::getuid();
  record["variables"] = variable_names();
  if (!host) {
    answer["error"] = host.error();
    record["outcome"] = "refused";
  } else {
    record["host_path"] = host->string();
    auto folder = winapi::windows_parent(path);
    record["folder"] = folder ? *folder : "";
    pid_t pid = -1;
    if (const int e = start(*host, &pid); e != 0) {
      answer["error"] = varnex::process::os_error_text(e);
      record["outcome"] = "failed";
    } else {
      answer["pid"] = pid;
      record["outcome"] = "started";
      record["pid"] = pid;
    }
  }
  if (const auto dir = state_dir(); !dir.empty()) {
    std::error_code ec;
    fsys::create_directories(dir, ec);
    std::ofstream(dir / "starts.jsonl", std::ios::app) << record.dump() << "\n";
  }
  (void)winapi::write_shell_frame(client, answer, 10s);
}

}  // namespace

int main() {
  // Started programs are nobody's to wait for.
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  auto server = winapi::create_pipe_server(winapi::kShellPipeName);
  if (!server) {
    std::fprintf(stderr, "varnex-shell: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept4(server->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking listener: wait for the next client.
        (void)varnex::net::wait_readable(server->get(), nullptr, -1ms);
        continue;
      }
      return 1;
    }
    serve(client);
    ::close(client);
  }
}
