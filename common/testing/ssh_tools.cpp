#include "common/testing/ssh_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace varnex::testing_support {

ToolRun run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& input, std::chrono::seconds limit) {
  ToolRun out;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return out;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    ::setpgid(0, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!input.empty()) {
    [[maybe_unused]] auto n = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return out;
}

void make_key(const std::filesystem::path& path, const KeySpec& spec) {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".pub");
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", spec.type, "-f", path.string(), "-C", spec.comment,
                                   "-N", spec.passphrase, "-a", "2"};
  if (spec.bits) argv.insert(argv.end(), {"-b", std::to_string(spec.bits)});
  if (!spec.cipher.empty()) argv.insert(argv.end(), {"-Z", spec.cipher});
  auto r = run_tool(argv);
  ASSERT_EQ(r.exit_code, 0) << "ssh-keygen failed: " << r.output;
}

std::string tool_fingerprint(const std::filesystem::path& pub_path) {
  auto r = run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f", pub_path.string()});
  // "256 SHA256:abc... comment (ED25519)"
  auto start = r.output.find("SHA256:");
  if (start == std::string::npos) return {};
  auto end = r.output.find(' ', start);
  return r.output.substr(start, end - start);
}

SshAgentProcess::SshAgentProcess(const std::filesystem::path& socket_path) : socket_(socket_path) {
  std::filesystem::create_directories(socket_.parent_path());
  std::filesystem::remove(socket_);
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(socket_)) ADD_FAILURE() << "ssh-agent did not start on " << socket_;
}

SshAgentProcess::~SshAgentProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::filesystem::remove(socket_);
}

ToolRun SshAgentProcess::add(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ssh-add"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv, {{"SSH_AUTH_SOCK", socket_.string()}});
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

BackgroundTool::~BackgroundTool() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped tool takes its SIGTERM only once it runs again
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace varnex::testing_support
