/*
 * Finds an installer on the machine and starts it, or a file the caller names, with administrator
 * rights, and reports how the start came out. launch_stage1 takes the path from the registry
 * marker or builds one under ProgramData, checks that it exists on disk, asks tasklist about a
 * running installer and then goes through start_elevated. start_elevated and
 * run_installer_elevated both rest on elevate, which sorts the Windows answer into three outcomes,
 * and they word the errors differently. Nothing is kept between calls.
 */
#include "desktop/src/services/auto_updater/elevated_start.h"

#include "common/fs/atomic_file.h"
#include "common/text/strings.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"
#include "common/process/cli.h"
#include "common/app_folders/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>


namespace varnex::desktop::services::auto_updater {
namespace {

constexpr const char* kInstallerImage = "VarnexDesktopInstaller.exe";
constexpr const char* kCancelledText = "Elevation cancelled by user.";

bool is_blank(std::string_view s) { return text::trim_ascii_space(s).empty(); }

// Code 5, for example, gives "ShellExecuteExW(runas) failed (error 5)".
std::string shell_failed(int code) { return fmt::format("ShellExecuteExW(runas) failed (error {})", code); }

// The program's path text (Windows form or a host path) as a host path.
std::filesystem::path to_host(const std::string& path) {
  // Text that has no mapping is used as a path just as it stands.
  auto mapped = winapi::to_host_path(path);
  return mapped ? *mapped : std::filesystem::path(path);
}

// How long `tasklist` may take; one that hangs says nothing, like one that cannot start.
constexpr std::chrono::seconds kTasklistLimit{15};

// True when `tasklist` lists a running installer. A tasklist that cannot be started, or does not end within
// kTasklistLimit (it is killed), says nothing.
bool installer_already_running() {
  process::Command command("tasklist", {"/FI", fmt::format("IMAGENAME eq {}", kInstallerImage), "/NH"});
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(command);
  if (!child) return false;
  // Fixed once before the loop: output that trickles in uses up the time instead of renewing it.
  const auto deadline = std::chrono::steady_clock::now() + kTasklistLimit;
  std::string output;
  char buffer[4096];
  bool ended = false;
  for (;;) {
    // Cut to whole milliseconds, so with less than one left the count is 0 and the loop stops with
    // `ended` still false.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{child->stdout_pipe->fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // A signal cut the wait short; go round again with the time left worked out anew.
    if (ready < 0 && errno == EINTR) continue;
    // 0 is a timeout and a negative value a poll error; both count as no answer.
    if (ready <= 0) break;
    auto n = child->stdout_pipe->read(buffer, sizeof buffer);
    if (!n || *n == 0) {
      ended = true;
      break;
    }
    output.append(buffer, *n);
  }
  // The wait after the kill collects the ended child. Answering false lets launch_stage1 go on to
  // the start.
  if (!ended) {
    (void)child->kill();
    (void)child->wait();
    return false;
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
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InstallerLocation find_installer_exe(const std::optional<std::string>& registry_value, const std::string& program_data) {
  if (registry_value && !is_blank(*registry_value)) return {*registry_value, "registry"};
  auto path = app_folders::path_join(app_folders::path_join(app_folders::path_join(program_data, "Varnex"), "Desktop"), kInstallerImage);
  return {path.string(), "fallback"};
}

std::optional<std::string> read_bootstrapper_marker() {
  namespace reg = winapi::registry;
  // Without the 64-bit view a 32-bit process would be redirected to the WOW6432Node copy of the
  // key.
  auto key = reg::default_registry().open_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop", reg::View::Bits64);
  if (!key) return std::nullopt;
  auto value = key->query_value("BootstrapperPath");
  // A REG_EXPAND_SZ value is no marker either. A value of spaces passes here and is dropped by
  // find_installer_exe.
  if (!value || value->type != reg::ValueType::Sz || value->data.empty()) return std::nullopt;
  return value->text();
}

ElevatedStart elevate(const std::string& program, const std::vector<std::string>& args) {
  using Outcome = ElevatedStart::Outcome;
  auto started = winapi::start_elevated(program, args, false);
  if (started) return {Outcome::Started, 0};
  // Refusal is told apart before the general failure, so that both callers can word it as the
  // user's choice.
  if (started.error().cancelled()) return {Outcome::Cancelled, static_cast<int>(winapi::kErrorCancelled)};
  return {Outcome::Failed, static_cast<int>(started.error().code)};
}

Status start_elevated(const std::string& program, const std::vector<std::string>& args) {
  const auto started = elevate(program, args);
  if (started.outcome == ElevatedStart::Outcome::Started) return {};
  if (started.outcome == ElevatedStart::Outcome::Cancelled) return err(kCancelledText);
  return err(shell_failed(started.code));
}

Status run_installer_elevated(const std::string& path) {
  const auto started = elevate(path, {});
  if (started.outcome == ElevatedStart::Outcome::Started) return {};
  if (started.outcome == ElevatedStart::Outcome::Cancelled) return err("Installation cancelled by user.");
  return err(fmt::format("Failed to execute installer with elevation (error {})", started.code));
}

Stage1LaunchResult launch_stage1(const std::vector<std::string>& installer_args) {
  const auto marker = read_bootstrapper_marker();
  // The known folder as the program's entry sets it: an empty ProgramData counts as unset, so the fallback
  // path never turns relative to the working folder.
  std::string program_data = winapi::program_data();
  if (!text::is_valid_utf8(program_data)) program_data = "C:\\ProgramData";
  const auto location = find_installer_exe(marker, program_data);

  Stage1LaunchResult result;
  // Filled in before the first check, so that every return below names the path and where it came
  // from.
  result.bootstrapper = location.path;
  result.source = location.source;
  std::error_code ec;
  const auto host = to_host(location.path);
  // The error_code form does not throw; a path that cannot be examined is reported as not found.
  // This check comes before the tasklist one, so a missing file is an error even while an
  // installer runs.
  if (!std::filesystem::exists(host, ec) || ec) {
    result.error = fmt::format("bootstrapper not found at {}", location.path);
    return result;
  }
  // A reported installer counts as success although this call starts nothing and `installer_args`
  // go unused.
  if (installer_already_running()) {
    result.ok = true;
    return result;
  }
  // The start gets the host form of the path, while the result keeps the text as it was found.
  if (auto started = start_elevated(host.string(), installer_args); !started) {
    result.error = fmt::format("failed to launch bootstrapper: {}", started.error());
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace varnex::desktop::services::auto_updater
