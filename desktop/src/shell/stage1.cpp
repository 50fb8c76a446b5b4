#include "desktop/src/shell/stage1.h"

#include "common/fs/atomic_file.h"
#include "common/text/strings.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"
#include "common/process/cli.h"
#include "common/app_folders/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace varnex::desktop {
namespace {

constexpr const char* kInstallerImage = "VarnexDesktopInstaller.exe";
constexpr const char* kCancelledText = "Elevation cancelled by user.";
// What the elevation launcher's exit code 1 means: the user said no (Windows' ERROR_CANCELLED).
constexpr int kLauncherRefused = 1;

bool is_blank(std::string_view s) { return text::trim_ascii_space(s).empty(); }

std::string shell_failed(int code) { return fmt::format("ShellExecuteExW(runas) failed (error {})", code); }

// The program's path text (Windows form or a host path) as a host path.
std::filesystem::path to_host(const std::string& path) {
  auto mapped = winapi::to_host_path(path);
  return mapped ? *mapped : std::filesystem::path(path);
}

// Starts a program with the standard streams on /dev/null (an elevated start shares no console with us, and
// the stage-1 switch's one output line must stay alone).
struct Started {
  pid_t pid = -1;
  int error = 0;  // the system's error number when the start failed
};
Started start_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

// True when `tasklist` lists a running installer. A tasklist that cannot be started says nothing.
bool installer_already_running() {
  cli::Command command("tasklist", {"/FI", fmt::format("IMAGENAME eq {}", kInstallerImage), "/NH"});
  command.creation_flags = cli::CREATE_NO_WINDOW;
  command.stdin_mode = cli::Stdio::Null;
  command.stdout_mode = cli::Stdio::Pipe;
  command.stderr_mode = cli::Stdio::Null;
  auto child = cli::spawn(command);
  if (!child) return false;
  std::string output;
  char buffer[4096];
  for (;;) {
    auto n = child->stdout_pipe->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    output.append(buffer, *n);
  }
  (void)child->wait();
  return text::to_lower_ascii(output).find("varnexdesktopinstaller.exe") != std::string::npos;
}

}  // namespace

std::string to_json(const Stage1LaunchResult& result) {
  nlohmann::ordered_json j;
  j["ok"] = result.ok;
  j["bootstrapper"] = result.bootstrapper;
  j["source"] = result.source;
  j["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InstallerLocation find_installer_exe(const std::optional<std::string>& registry_value, const std::string& program_data) {
  if (registry_value && !is_blank(*registry_value)) return {*registry_value, "registry"};
  auto path = utils::path_join(utils::path_join(utils::path_join(program_data, "Varnex"), "Desktop"), kInstallerImage);
  return {path.string(), "fallback"};
}

std::optional<std::string> read_bootstrapper_marker() {
  namespace reg = winapi::registry;
  auto key = reg::default_registry().open_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop", reg::View::Bits64);
  if (!key) return std::nullopt;
  auto value = key->query_value("BootstrapperPath");
  if (!value || value->type != reg::ValueType::Sz || value->data.empty()) return std::nullopt;
  return value->text();
}

Status start_elevated(const std::string& program, const std::vector<std::string>& args) {
  const char* launcher = std::getenv(kElevationLauncherVariable);
  if (launcher && *launcher) {
    std::vector<std::string> launcher_args{program};
    launcher_args.insert(launcher_args.end(), args.begin(), args.end());
    auto started = start_detached(launcher, launcher_args);
    if (started.error) return err(shell_failed(started.error));
    // The launcher returns once the elevated start was handed over (or refused), like the shell's prompt.
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLauncherRefused) return err(kCancelledText);
    return err(shell_failed(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
  // No way to ask for rights: only a process that already holds them may start the installer.
  if (::geteuid() != 0) return err(kCancelledText);
  auto started = start_detached(program, args);
  if (started.error) return err(shell_failed(started.error));
  // Not waited for; a reaper keeps it from lingering as a zombie while this process runs.
  std::thread([pid = started.pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Stage1LaunchResult launch_stage1(const std::vector<std::string>& installer_args) {
  const auto marker = read_bootstrapper_marker();
  std::string program_data = "C:\\ProgramData";
  if (const char* v = std::getenv("ProgramData"); v && utils::is_valid_utf8(v)) program_data = v;
  const auto location = find_installer_exe(marker, program_data);

  Stage1LaunchResult result;
  result.bootstrapper = location.path;
  result.source = location.source;
  std::error_code ec;
  const auto host = to_host(location.path);
  if (!std::filesystem::exists(host, ec) || ec) {
    result.error = fmt::format("bootstrapper not found at {}", location.path);
    return result;
  }
  if (installer_already_running()) {
    result.ok = true;
    return result;
  }
  if (auto started = start_elevated(host.string(), installer_args); !started) {
    result.error = fmt::format("failed to launch bootstrapper: {}", started.error());
    return result;
  }
  result.ok = true;
  return result;
}

Stage1Switch find_stage1_switch(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--launch-stage1-repair") != args.end()) return Stage1Switch::Repair;
  if (std::find(args.begin(), args.end(), "--launch-stage1") != args.end()) return Stage1Switch::Launch;
  return Stage1Switch::None;
}

void run_stage1_switch(Stage1Switch which) {
  if (which == Stage1Switch::None) return;
  const bool repair = which == Stage1Switch::Repair;
  std::vector<std::string> installer_args{"--stage1"};
  if (repair) installer_args.push_back("--repair");
  const std::string json = to_json(launch_stage1(installer_args));

  std::string line = fmt::format("{}{}\n", repair ? "LAUNCH_STAGE1_REPAIR_RESULT: " : "LAUNCH_STAGE1_RESULT: ", json);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  const auto dir = utils::host_path(utils::app_install_dir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  (void)fs::write_file_atomic(dir / (repair ? "launch-stage1-repair-result.json" : "launch-stage1-result.json"), json);
}

}  // namespace varnex::desktop
