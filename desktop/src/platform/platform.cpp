#include "desktop/src/platform/platform.h"

#include <arpa/inet.h>

#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "desktop/src/platform/compose_env.h"
#include "common/wsl/piped_run.h"
#include "desktop/src/platform/docker_connection.h"
#include "common/app_folders/paths.h"
#include "desktop/src/utils/secret_redaction.h"

namespace varnex::desktop::platform {
namespace {

using utils::AppHandle;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto b = line.find_first_not_of(" \t\r\v\f", pos);
    if (b == std::string_view::npos) break;
    auto e = line.find_first_of(" \t\r\v\f", b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    pos = e;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

std::string first_line_or_empty(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const std::string_view trimmed = text::trim_ascii_space(line);
  return trimmed.empty() ? "(empty)" : std::string(line);
}

std::string last_line_or_empty(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto lf = text.rfind('\n');
  const std::string_view line = lf == std::string_view::npos ? text : text.substr(lf + 1);
  return line.empty() ? "(empty)" : std::string(line);
}

}  // namespace

std::shared_ptr<Platform> shared_platform(const AppHandle& app) {
  if (auto shared = app.state().try_get<SharedPlatform>(); shared && shared->platform) return shared->platform;
  return std::make_shared<WslPlatform>(runtime_state(app));
}

std::string WslPlatform::name() const { return kPlatformName; }

bool WslPlatform::is_running() const {
  if (!wsl::is_distro_running()) return false;
  auto client = docker_client();
  if (!client) return false;
  return client->ping().ok();
}

wsl::PlatformStatus WslPlatform::terminate() const {
  (void)wsl::wsl_with_recovery({"--terminate", wsl::kDistroName});
  return {};
}

wsl::PlatformStatus WslPlatform::unregister() const {
  (void)wsl::wsl_with_recovery({"--terminate", wsl::kDistroName});
  (void)wsl::wsl_with_recovery({"--unregister", wsl::kDistroName});
  return {};
}

wsl::PlatformResult<docker::DockerClient> WslPlatform::docker_client() const {
  auto client = platform::docker_client(*state_);
  if (!client) return wsl::PlatformError::docker(client.error());
  return std::move(client).value();
}

wsl::PlatformStatus WslPlatform::wait_until_ready(std::uint64_t limit_secs) const {
  return platform::wait_until_ready_windows(*state_, limit_secs);
}

wsl::PlatformResult<std::string> WslPlatform::exec_in_runtime(const utils::EnvMap& vars, const std::string& command,
                                                         const std::vector<std::string>& args) const {
  // A command inside a stopped distribution starts it: none once the close has begun.
  const auto use = state_->use_distro();
  if (!use) return wsl::PlatformError::vm("the local runtime is being stopped");
  std::vector<std::string> wsl_args = {"-d", wsl::kDistroName, "--"};
  if (!vars.empty()) {
    auto content = vm_env_file_content(vars);
    if (!content) return wsl::PlatformError::vm(content.error());
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Writing {} env vars to {} inside WSL (stdin pipe)", vars.size(),
              wsl::kVmEnvFile);
    process::Command write(wsl::kWslProgram, {"-d", wsl::kDistroName, "--", "bash", "-c", vm_env_write_script()});
    write.creation_flags = process::CREATE_NO_WINDOW;
    std::variant<process::ProcessOutput, wsl::PipedRunFailure> ran;
    {
      std::lock_guard writer(vm_env_file_mutex());
      ran = wsl::run_with_input(std::move(write), *content);
    }
    if (auto* failed = std::get_if<wsl::PipedRunFailure>(&ran)) {
      switch (failed->stage) {
        case wsl::PipedRunFailure::Stage::Spawn:
          return wsl::PlatformError::vm(fmt::format("Failed to spawn wsl.exe for env write: {}", failed->error));
        case wsl::PipedRunFailure::Stage::Write:
          return wsl::PlatformError::vm(fmt::format("Failed to write env content to stdin: {}", failed->error));
        case wsl::PipedRunFailure::Stage::Wait:
          return wsl::PlatformError::vm(fmt::format("Failed to wait for env write: {}", failed->error));
      }
    }
    const auto& written = std::get<process::ProcessOutput>(ran);
    if (!written.success()) {
      return wsl::PlatformError::vm(fmt::format("Env file write failed (exit={}): {}", written.exit_code(),
                                           text::decode_utf8_lossy(written.stderr)));
    }
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Env file written to WSL successfully");
    // Each argument is quoted on its own so that no argument can become shell syntax in the sourcing bash.
    std::string script = fmt::format("set -a; . {}; set +a; {} ", wsl::kVmEnvFile, command);
    for (std::size_t i = 0; i < args.size(); ++i) script += (i ? " " : "") + wsl::shell_quote(args[i]);
    wsl_args.insert(wsl_args.end(), {"bash", "-c", script});
  } else {
    wsl_args.push_back(command);
    wsl_args.insert(wsl_args.end(), args.begin(), args.end());
  }
  // The program in the distribution sees the environment map; whatever it echoes of it stays out of the log.
  const auto redactor = std::make_shared<const utils::SecretRedactor>(vars);
  auto run = wsl::wsl_with_recovery(wsl_args, [redactor](std::string_view text) { return redactor->redact(text); });
  if (!run) return run.error();
  if (run->success()) return text::decode_utf8_lossy(run->stdout);
  const std::string err_text = text::decode_utf8_lossy(run->stderr);
  VLOG_WARN(wsl::kWslLogTarget, "[exec_in_runtime] failed: cmd=\"{} {}\" exit=Some({}) stderr=\"{}\" stdout_tail=\"{}\"",
            command, join(args), run->exit_code(), redactor->redact(first_line_or_empty(err_text)),
            redactor->redact(last_line_or_empty(text::decode_utf8_lossy(run->stdout))));
  return wsl::PlatformError::command_failed(err_text, run->exit_code());
}

Status WslPlatform::update_workspace_mount(const std::string& host_folder) const {
  if (!mount_update_) return err(std::string("The workspace mount cannot be updated from here"));
  // A fresh instance rather than this one: a slow compose stop may outlive the call, and instances are
  // interchangeable.
  return mount_update_(std::make_shared<WslPlatform>(*this), host_folder);
}

std::filesystem::path WslPlatform::env_file_path() const { return utils::env_file_path(); }

std::filesystem::path WslPlatform::app_data_dir() const { return app_folders::app_data_dir(); }

Result<std::string> WslPlatform::installer_config_dir() const {
  auto path = utils::resolve_config_path("");
  if (!path) return err(path.error());
  return text::decode_utf8_lossy(path->string());
}

std::string WslPlatform::compose_file_path() const { return kVmComposeFile; }

std::string WslPlatform::vm_ssh_dir() const { return kVmSshDir; }

std::vector<HostCandidate> host_candidates_from_route(std::string_view route_output) {
  std::vector<HostCandidate> out;
  std::size_t pos = 0;
  while (pos <= route_output.size()) {
    auto lf = route_output.find('\n', pos);
    if (lf == std::string_view::npos) lf = route_output.size();
    const auto w = words(route_output.substr(pos, lf - pos));
    pos = lf + 1;
    if (w.size() >= 3 && w[0] == "default" && w[1] == "via") {
      const std::string gateway(w[2]);
      in_addr addr{};
      if (::inet_pton(AF_INET, gateway.c_str(), &addr) == 1) out.push_back({gateway, gateway, "wsl-nat-gateway"});
      break;
    }
  }
  out.push_back({"127.0.0.1", std::nullopt, "wsl-mirrored-loopback"});
  return out;
}

std::vector<HostCandidate> WslPlatform::host_address_from_vm() const {
  auto run = wsl::bash_with_stdin("ip -4 route show default 2>/dev/null", "");
  if (run && run->success()) return host_candidates_from_route(text::decode_wsl_output(run->stdout));
  return host_candidates_from_route("");
}

wsl::PlatformResult<bool> WslPlatform::probe_tcp_from_vm(const std::string& host, std::uint16_t port) const {
  // The host is quoted for both shells it passes through, so no text can become a command.
  const std::string inner = fmt::format("exec 3<>/dev/tcp/{}/{}", wsl::shell_quote(host), port);
  auto run = wsl::bash_with_stdin(
      fmt::format("timeout 3 bash -c {} >/dev/null 2>&1 && echo ok || echo fail", wsl::shell_quote(inner)), "");
  if (!run) return run.error();
  const std::string_view answer = text::trim_ascii_space(text::decode_wsl_output(run->stdout));
  return answer.size() >= 2 && answer.ends_with("ok");
}

std::string allowed_hosts_script(const std::string& folder) {
  const std::string file = folder + "/allowed_hosts.json";
  const std::string dir_q = wsl::shell_quote(folder);
  const std::string tmp_q = wsl::shell_quote(file + ".tmp");
  const std::string file_q = wsl::shell_quote(file);
  return fmt::format(
      "mkdir -p {0} && chmod 700 {0} && if [ -n \"${{VARNEX_STDIN_FILE:-}}\" ]; then cp \"$VARNEX_STDIN_FILE\" {1}; "
      "else cat > {1}; fi && sed -i 's/\\r$//' {1} && chmod 600 {1} && mv -f {1} {2}",
      dir_q, tmp_q, file_q);
}

wsl::PlatformStatus WslPlatform::write_allowed_hosts(const std::string& folder, std::string_view content) const {
  auto run = wsl::bash_with_stdin(allowed_hosts_script(folder), content);
  if (!run) return run.error();
  if (!run->success()) return wsl::PlatformError::command_failed(text::decode_wsl_output(run->stderr), run->exit_code());
  return {};
}

wsl::PlatformStatus WslPlatform::remove_vm_path(const std::string& path) const {
  auto run = wsl::bash_with_stdin("rm -rf " + wsl::shell_quote(path), "");
  if (!run) return run.error();
  return {};
}

Result<std::string> to_vm_mount_path(std::string_view path) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const bool qualifies = path.size() >= 2 && is_letter(path[0]) && path[1] == ':' &&
                         (path.size() == 2 || path[2] == '/' || path[2] == '\\');
  if (!qualifies)
    return err(fmt::format("Path is not on a Windows drive and cannot be mounted into the analysis VM: {}", path));
  std::string out = "/mnt/";
  out += static_cast<char>(path[0] | 0x20);
  for (char c : path.substr(2)) out += c == '\\' ? '/' : c;
  return out;
}

std::pair<std::string, std::string> split_image_reference(std::string_view reference) {
  const auto slash = reference.find('/');
  if (slash == std::string_view::npos) return {"", std::string(reference)};
  const std::string_view first = reference.substr(0, slash);
  if (first.empty() || (first.find('.') == std::string_view::npos && first.find(':') == std::string_view::npos))
    return {"", std::string(reference)};
  const auto second_slash = reference.find('/', slash + 1);
  if (second_slash != std::string_view::npos) {
    const std::string_view second = reference.substr(slash + 1, second_slash - slash - 1);
    if (second.find(':') == std::string_view::npos)
      return {std::string(reference.substr(0, second_slash)), std::string(reference.substr(second_slash + 1))};
  }
  return {std::string(first), std::string(reference.substr(slash + 1))};
}

}  // namespace varnex::desktop::platform
