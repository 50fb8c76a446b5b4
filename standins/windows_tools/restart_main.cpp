// `varnex-restart`: what a restart and the next logon do to the machine, for tests and scripts. README.md
// beside this file describes the contract.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process/exit_code_channel.h"
#include "common/winapi/elevation.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"
#include "standins/windows_tools/tool_state.h"

namespace {

namespace ts = varnex::tools_standin;
namespace reg = varnex::winapi::registry;
using nlohmann::ordered_json;

constexpr std::string_view kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// A command line split the way Windows programs split theirs: the program name runs to the first blank unless
// it is quoted (no escapes in it); the rest follows the Windows argument rules.
std::vector<std::string> split_command_line(std::string_view line) {
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
  }
  std::vector<std::string> argv{program};
  for (auto& arg : varnex::winapi::parse_windows_args(line.substr(i))) argv.push_back(std::move(arg));
  return argv;
}

struct Options {
  std::optional<std::string> user;
  std::chrono::milliseconds timeout{120000};
};

// Starts the program as the logon would: in a session of its own, standard streams on /dev/null, as the
// logon's user; waits for it within the limit (a machine's RunOnce commands run one after the other) and kills
// it past the limit. Gives the exit code, or the failure.
std::pair<std::optional<int>, std::string> run_as_logon(const std::vector<std::string>& argv, const Options& options) {
  auto host = varnex::winapi::to_host_path(argv[0]);
  if (!host) return {std::nullopt, "cannot map " + argv[0] + ": " + host.error()};
  std::optional<passwd> account;
  if (options.user) {
    passwd* pw = ::getpwnam(options.user->c_str());
    if (!pw) return {std::nullopt, "no such user " + *options.user};
    account = *pw;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return {std::nullopt, "fork failed"};
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (account) {
      if (::initgroups(account->pw_name, account->pw_gid) != 0 || ::setgid(account->pw_gid) != 0 ||
          ::setuid(account->pw_uid) != 0)
        ::_exit(126);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args[0] = const_cast<char*>(host->c_str());
    args.push_back(nullptr);
    ::execv(host->c_str(), args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return {WEXITSTATUS(status), ""};
      return {128 + WTERMSIG(status), ""};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {std::nullopt, "still running after the limit; killed"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  varnex::process::process_exit_code_channel();
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--user" && i + 1 < argc) {
      options.user = argv[++i];
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      options.timeout = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else {
      std::cerr << "usage: varnex-restart [--user NAME] [--timeout-ms N]\n";
      return 2;
    }
  }
  ts::log_invocation("restart", std::vector<std::string>(argv + 1, argv + argc));

  auto enabled = ts::complete_pending_features();
  if (!enabled) {
    std::cerr << "varnex-restart: " << enabled.error() << "\n";
    return 1;
  }
  std::cout << ordered_json{{"features_enabled", *enabled}}.dump() << "\n";

  // The logon: each RunOnce command in the order the values were set. A value whose name begins with "!" is
  // deleted once its command has run, any other before its command starts.
  const reg::Registry registry = reg::default_registry();
  auto key = registry.open_key(reg::Hive::LocalMachine, kRunOnceKey, reg::View::Bits64);
  if (!key) return 0;
  auto values = key->values();
  if (!values) {
    std::cerr << "varnex-restart: cannot list RunOnce: " << values.error().code_text() << "\n";
    return 1;
  }
  int failures = 0;
  for (const reg::NamedValue& entry : *values) {
    if (!entry.value.is_string()) continue;
    const std::string command = entry.value.expanded_text();
    const bool after = !entry.name.empty() && entry.name.front() == '!';
    if (!after) (void)key->delete_value(entry.name);
    const auto split = split_command_line(command);
    auto [code, failure] = run_as_logon(split, options);
    if (after) (void)key->delete_value(entry.name);
    ordered_json line = {{"value", entry.name}, {"command", command}, {"argv", split}};
    if (code) line["exit_code"] = *code;
    else line["failure"] = failure;
    if (!code) ++failures;
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return failures == 0 ? 0 : 1;
}
