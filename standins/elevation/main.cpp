// Elevation stand-in: records each elevated start asked of it and answers as its control file says. README.md
// beside this file describes the contract.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process/exit_code_channel.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRefused = 1;
constexpr int kDefaultFailure = 2;

fs::path state_dir() {
  if (const char* dir = std::getenv("VARNEX_ELEVATION_STATE"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/root") / ".local" / "state" / "varnex-elevation";
}

struct Answer {
  std::string action = "accept";
  int exit_code = kDefaultFailure;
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
  } catch (const std::exception& e) {
    std::cerr << "varnex-elevate: unreadable control.json: " << e.what() << "\n";
    std::exit(kDefaultFailure);
  }
  if (answer.exit_code == 0 || answer.exit_code == kRefused) answer.exit_code = kDefaultFailure;
  return answer;
}

// One line per start, appended under a lock so that concurrent starts never interleave.
void record(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
            const std::string& outcome) {
  const std::string line =
      nlohmann::json{{"program", program}, {"args", args}, {"outcome", outcome}}.dump(-1, ' ', false,
                                                                                      nlohmann::json::error_handler_t::replace) +
      "\n";
  const int fd = ::open((dir / "elevations.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool is_exe(const std::string& program) {
  if (program.size() < 4) return false;
  std::string tail = program.substr(program.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".exe";
}

// Starts the program in a session of its own and does not wait for it; 0, or the error number of a start that
// failed (carried back from the grandchild through a close-on-exec pipe).
int start_detached(const std::string& program, const std::vector<std::string>& args) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first: the program started detached must not report into the channel of whoever ran this one.
  varnex::desktop::cli::process_exit_code_channel();
  if (argc < 2) {
    std::cerr << "usage: varnex-elevate PROGRAM [ARGUMENT...]\n";
    return kDefaultFailure;
  }
  const std::string program = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  const fs::path dir = state_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const Answer answer = read_answer(dir);
  if (answer.action == "refuse") {
    record(dir, program, args, "refused");
    return kRefused;
  }
  if (answer.action == "fail") {
    record(dir, program, args, "failed");
    return answer.exit_code;
  }
  if (is_exe(program)) {
    if (const int e = start_detached(program, args); e != 0) {
      record(dir, program, args, "failed");
      // EPERM shares its number with the refusal; it is Windows' access denied (5).
      return e == kRefused ? 5 : std::min(e, 255);
    }
  }
  record(dir, program, args, "accepted");
  return 0;
}
