#include "desktop/src/platform/compose_env.h"

#include <variant>

#include <fmt/format.h>

#include "common/text/decode.h"
#include "common/wsl/piped_run.h"
#include "common/wsl/wsl_commands.h"

namespace varnex::desktop::platform {

std::mutex& vm_env_file_mutex() {
  static std::mutex m;
  return m;
}

bool is_shell_variable_name(std::string_view key) {
  if (key.empty()) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(key[0])) return false;
  for (char c : key)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

Result<std::string> vm_env_file_content(const utils::EnvMap& vars) {
  std::string out;
  for (const auto& [key, value] : vars) {
    // A key is written bare before "=": anything but a plain name could run a command when the file is sourced.
    if (!is_shell_variable_name(key))
      return err(fmt::format("Refusing environment variable with an invalid name: {}", key));
    out += key;
    out += "=\"";
    for (char c : value) {
      if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

std::string vm_env_write_script() {
  // The folder is checked after mkdir, so a link or someone else's folder already there is refused rather than
  // written through; mktemp creates the new file exclusively (never through a link) with mode 0600, and the
  // rename replaces whatever stood at the final name without following it.
  const std::string folder = wsl::shell_quote(kVmEnvFolder);
  const std::string file = wsl::shell_quote(wsl::kVmEnvFile);
  return fmt::format(
      "umask 077; d={0}; mkdir -p -m 700 \"$d\" 2>/dev/null; "
      "if [ -L \"$d\" ] || [ ! -d \"$d\" ] || [ ! -O \"$d\" ]; then "
      "echo \"refusing to write the environment: $d is not a folder of this user\" >&2; exit 1; fi; "
      "chmod 700 \"$d\" && t=$(mktemp \"$d/.env.XXXXXXXX\") || exit 1; "
      "cat > \"$t\" && mv -fT \"$t\" {1} || {{ rm -f \"$t\"; exit 1; }}",
      folder, file);
}

Status write_env_to_wsl_async(const utils::EnvMap& env, const process::RunLimit& limit) {
  auto content = vm_env_file_content(env);
  if (!content) return err(content.error());
  process::Command command(wsl::kWslProgram, {"-d", wsl::kDistroName, "--", "bash", "-c", vm_env_write_script()});
  command.creation_flags = process::CREATE_NO_WINDOW;
  std::lock_guard writer(vm_env_file_mutex());
  auto ran = wsl::run_with_input(std::move(command), *content, std::nullopt, limit);
  if (auto* failed = std::get_if<wsl::PipedRunFailure>(&ran)) {
    switch (failed->stage) {
      case wsl::PipedRunFailure::Stage::Spawn:
        return err(fmt::format("Failed to spawn wsl.exe for env write: {}", failed->error));
      case wsl::PipedRunFailure::Stage::Write:
        return err(fmt::format("Failed to write env content to stdin: {}", failed->error));
      case wsl::PipedRunFailure::Stage::Wait:
        return err(fmt::format("Failed to wait for env write: {}", failed->error));
    }
  }
  const auto& output = std::get<process::ProcessOutput>(ran);
  if (!output.success())
    return err(fmt::format("Env file write to WSL failed: {}", text::decode_utf8_lossy(output.stderr)));
  return {};
}

Result<process::ProcessOutput> docker_compose_via_wsl(const utils::EnvMap& env, const std::vector<std::string>& args,
                                                  const process::RunLimit& limit) {
  std::vector<std::string> wsl_args = {"-d", wsl::kDistroName, "--"};
  if (!env.empty()) {
    // The push is a step of its own under the same limit: a hung wsl.exe must not hold the compose run.
    if (auto pushed = write_env_to_wsl_async(env, limit); !pushed) return err(pushed.error());
    // Each argument quoted on its own, so a path with blanks or shell characters stays one argument.
    std::string line = fmt::format("set -a; . {}; set +a; docker compose", wsl::kVmEnvFile);
    for (const auto& a : args) line += " " + wsl::shell_quote(a);
    wsl_args.insert(wsl_args.end(), {"bash", "-c", line});
  } else {
    wsl_args.insert(wsl_args.end(), {"docker", "compose"});
    wsl_args.insert(wsl_args.end(), args.begin(), args.end());
  }
  process::Command command(wsl::kWslProgram, std::move(wsl_args));
  command.creation_flags = process::CREATE_NO_WINDOW;
  auto output = process::run_streaming_command(std::move(command), "docker compose (via WSL)", limit);
  if (!output) return err(fmt::format("Failed to run docker compose via WSL: {}", output.error()));
  return std::move(output).value();
}

}  // namespace varnex::desktop::platform
