// Elevation stand-in: records each elevated start asked of it and answers as its control file says. README.md
// beside this file describes the contract.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process/exit_code_channel.h"
#include "common/winapi/elevation.h"
#include "standins/common/exec_report.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRefused = 1;
constexpr int kDefaultFailure = 2;
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

fs::path state_dir() {
  if (const char* dir = std::getenv("VARNEX_ELEVATION_STATE"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/root") / ".local" / "state" / "varnex-elevation";
}

struct Answer {
  std::string action = "accept";
  int exit_code = kDefaultFailure;
  // The elevated program's whole environment: what an administrator's logon gives it, not its starter's.
  std::map<std::string, std::string> environment{{"PATH", kDefaultPath}};
  // The prompt stays on screen until this file exists: a test sees what the caller shows while it waits.
  std::string hold_until;
};

Answer read_answer(const fs::path& dir) {
  Answer answer;
  std::ifstream in(dir / "control.json");
  if (!in) return answer;
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto doc = nlohmann::json::parse(text.str());
    answer.action = doc.value("answer", "accept");
    answer.exit_code = doc.value("exit_code", kDefaultFailure);
    answer.hold_until = doc.value("holdUntil", "");
    if (doc.contains("environment")) answer.environment = doc.at("environment").get<std::map<std::string, std::string>>();
  } catch (const std::exception& e) {
    std::cerr << "varnex-elevate: unreadable control.json: " << e.what() << "\n";
    std::exit(kDefaultFailure);
  }
  if (answer.exit_code == 0 || answer.exit_code == kRefused) answer.exit_code = kDefaultFailure;
  return answer;
}

// One line per start, appended under a lock so that concurrent starts never interleave.
void record(const fs::path& dir, const std::string& program, const std::string& parameters,
            const std::vector<std::string>& args, bool wait, const std::string& outcome) {
  nlohmann::ordered_json j;
  j["program"] = program;
  j["parameters"] = parameters;
  j["args"] = args;
  j["wait"] = wait;
  j["outcome"] = outcome;
  const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int fd = ::open((dir / "elevations.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// An .msi is handed to the Windows installer service, not started: it is only recorded.
bool is_msi(const std::string& program) {
  if (program.size() < 4) return false;
  std::string tail = program.substr(program.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".msi";
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Effective user id 0 for the program: a root caller is the broker itself; any other gets a user namespace in
// which its own user is root. 0, or the error number.
int become_root() {
  if (::geteuid() == 0) return 0;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return errno;
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return errno ? errno : EPERM;
  return 0;
}

// In the child: the program as root, with the control file's environment and the standard streams on
// /dev/null; reports an error number through `report` when it cannot.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& environment, int report) {
  int e = become_root();
  if (e == 0) {
    // The program keeps none of its starters' files (the report pipe is closed by the exec itself).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    e = errno;
  }
  varnex::standins::report_exec_failure(report, e);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Not waiting: the program runs in a session of its own and nobody waits for it.
int start_detached(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& environment) {
  pid_t child = -1;
  const int e = varnex::standins::fork_with_exec_report(&child, [&](int report) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    exec_program(program, args, environment, report);
  });
  if (child > 0) (void)wait_for(child);
  return e;
}

// Waiting: 0 and the program's pid once it runs, else the error number.
int start_waited(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment, pid_t* pid) {
  *pid = -1;
  const int e = varnex::standins::fork_with_exec_report(
      pid, [&](int report) { exec_program(program, args, environment, report); });
  if (e != 0 && *pid > 0) (void)wait_for(*pid);
  return e;
}

// Bounded, so a test that never releases the prompt still ends.
void wait_for_release(const fs::path& file) {
  constexpr auto kLimit = std::chrono::minutes(10);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::error_code ec;
  while (!fs::exists(file, ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int start_failure(int e) {
  // EPERM shares its number with the refusal; it is Windows' access denied (5).
  return e == kRefused ? 5 : std::min(e, 255);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first: the program started detached must not report into the channel of whoever ran this one.
  varnex::process::process_exit_code_channel();
  std::vector<std::string> rest(argv + 1, argv + argc);
  bool wait = false;
  // Whom the start is for: the caller, unless a root caller (the broker) names the user it speaks for.
  uid_t asker = ::getuid();
  while (!rest.empty() && rest.front().starts_with("--")) {
    if (rest.front() == "--wait") {
      wait = true;
    } else if (rest.front().starts_with("--for-uid=") && ::geteuid() == 0) {
      asker = static_cast<uid_t>(std::strtoul(rest.front().c_str() + 10, nullptr, 10));
    } else {
      break;
    }
    rest.erase(rest.begin());
  }
  if (rest.empty() || rest.size() > 2) {
    std::cerr << "usage: varnex-elevate [--wait] [--for-uid=UID] PROGRAM [PARAMETERS]\n";
    return kDefaultFailure;
  }
  const std::string program = rest[0];
  const std::string parameters = rest.size() > 1 ? rest[1] : std::string();
  const std::vector<std::string> args = varnex::winapi::parse_windows_args(parameters);
  const fs::path dir = state_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  Answer answer = read_answer(dir);
  // As Windows tells an elevated program which process asked for it, the program learns the asking user.
  answer.environment[varnex::winapi::kElevatedForUidVariable] = std::to_string(asker);
  if (!answer.hold_until.empty()) wait_for_release(answer.hold_until);
  if (answer.action == "refuse") {
    record(dir, program, parameters, args, wait, "refused");
    return kRefused;
  }
  if (answer.action == "fail") {
    record(dir, program, parameters, args, wait, "failed");
    return answer.exit_code;
  }
  if (is_msi(program)) {
    record(dir, program, parameters, args, wait, "accepted");
    return 0;
  }
  if (!wait) {
    if (const int e = start_detached(program, args, answer.environment); e != 0) {
      record(dir, program, parameters, args, wait, "failed");
      return start_failure(e);
    }
    record(dir, program, parameters, args, wait, "accepted");
    std::puts("started");
    return 0;
  }
  pid_t pid = -1;
  if (const int e = start_waited(program, args, answer.environment, &pid); e != 0) {
    record(dir, program, parameters, args, wait, "failed");
    return start_failure(e);
  }
  record(dir, program, parameters, args, wait, "accepted");
  std::puts("started");
  std::fflush(stdout);
  const int code = wait_for(pid);
  std::printf("exit %d\n", code);
  std::fflush(stdout);
  return code;
}
