/*
 * Runs the shell steps that ready the distribution for the container engine and turns each exit
 * code into a status or a log line. The compose copy pipes rewritten text into a plain shell,
 * while the other steps hand a script to a login shell. Reaping dockerd and sharing the mounts go
 * through wsl_with_recovery and return their errors; the containerd clean-up uses run_wsl and only
 * logs. The functions share no state, but the clean-up does nothing while a dockerd is alive, so a
 * stale one has to be reaped first.
 */
#include "desktop/src/local_runtime/windows/distro_maintenance.h"

#include <fmt/format.h>

#include "common/fs/atomic_file.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/wsl/piped_run.h"
#include "common/app_folders/paths.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

// The first line of the decoded standard error, or "(empty)" when it has no line at all.
std::string first_stderr_line(const wsl::CommandOutput& output) {
  // Decoded before the search for a line end, because wsl.exe writes its own messages as UTF-16 by
  // default while programs inside it usually write UTF-8.
  const std::string text = text::decode_wsl_output(output.stderr);
  // Only fully empty text gives "(empty)"; text that begins with a line break gives an empty
  // string.
  if (text.empty()) return "(empty)";
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  // "a\r\nb" is cut to "a\r" above and becomes "a" here.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> in_vm_login_shell(std::string script) {
  return {"-d", wsl::kDistroName, "--", "bash", "-lc", std::move(script)};
}

}  // namespace

// Matches the exact token only, so a spelling with a space after the colon is left alone. The
// token has 33 characters and its replacement 31, so the output never outgrows the reserved size.
std::string rewrite_host_gateway(std::string_view compose_text) {
  const std::string replacement = fmt::format("host.docker.internal:{}", kHostGatewayAddress);
  std::string out;
  out.reserve(compose_text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = compose_text.find(kHostGatewayToken, pos);
    if (found == std::string_view::npos) break;
    out.append(compose_text.substr(pos, found - pos));
    out += replacement;
    // Continues behind the token in the source text, so inserted text is never searched again.
    pos = found + kHostGatewayToken.size();
  }
  // The rest after the last token, or the whole text when there was none.
  out.append(compose_text.substr(pos));
  return out;
}

wsl::PlatformStatus sync_compose_to_vm(const std::filesystem::path& config_folder) {
  const std::filesystem::path host_file =
      app_folders::path_join(app_folders::path_join(config_folder, "local-runtime"), "varnex-compose.yml");
  std::string original;
  std::string read_error;
  // Reading comes first, so a missing file is reported without starting wsl.exe.
  if (!fs::read_file(app_folders::host_path(host_file), original, &read_error)) {
    return wsl::PlatformError::message(fmt::format("Failed to read compose file at {}: {}", host_file.string(), read_error));
  }
  if (!text::is_valid_utf8(original)) {
    return wsl::PlatformError::message(
        fmt::format("Failed to read compose file at {}: {}", host_file.string(), "stream did not contain valid UTF-8"));
  }

  const std::string content = rewrite_host_gateway(original);
  // Replacement and token differ, so unequal texts mean that at least one token was replaced.
  if (content != original) {
    VLOG_INFO(wsl::kWslLogTarget,
              "[WslPlatform] Rewrote compose `host.docker.internal:host-gateway` → `host.docker.internal:{}` (WSL2 "
              "host-gateway token workaround)",
              kHostGatewayAddress);
  }

  // The sed expression is backslash-r: sed inside the distribution drops a carriage return at each line end.
  const std::string copy = fmt::format("cat > {0} && sed -i 's/\\r$//' {0}", kVmComposePath);
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Copying varnex-compose.yml to {} inside WSL (stdin pipe)", kVmComposePath);

  // cat takes the compose text from standard input. The && runs sed only after cat succeeded, so
  // the exit code checked below covers both.
  process::Command command(wsl::kWslProgram, {"-d", wsl::kDistroName, "--", "bash", "-c", copy});
  command.creation_flags = process::CREATE_NO_WINDOW;
  auto run = wsl::run_with_input(std::move(command), content);
  if (auto* failure = std::get_if<wsl::PipedRunFailure>(&run)) {
    // Spawn, Write and Wait each return here, so std::get below finds a finished process.
    switch (failure->stage) {
      case wsl::PipedRunFailure::Stage::Spawn:
        return wsl::PlatformError::message("Failed to spawn wsl.exe for compose sync: " + failure->error);
      case wsl::PipedRunFailure::Stage::Write:
        return wsl::PlatformError::message("Failed to write compose content to stdin: " + failure->error);
      case wsl::PipedRunFailure::Stage::Wait:
        return wsl::PlatformError::message("Failed to wait for compose sync: " + failure->error);
    }
  }
  const auto& output = std::get<process::ProcessOutput>(run);
  if (output.exit_code() == 0) {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] varnex-compose.yml copied to WSL successfully");
    return {};
  }
  // Exit codes from wsl.exe, cat and sed all end here, with the whole error text rather than its
  // first line.
  return wsl::PlatformError::message(fmt::format("Compose file sync failed (exit={}): {}", output.exit_code(),
                                            text::decode_utf8_lossy(output.stderr)));
}

wsl::PlatformStatus stop_stale_dockerd() {
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Reaping any stale dockerd before fresh start");
  // Blocks for up to about 15 s: 20 waits of 0.5 s after the terminate signal, then 10 more after
  // the kill. The script guards each pkill with "|| true" and ends in an echo, so finding no
  // dockerd still exits 0.
  auto output = wsl::wsl_with_recovery(in_vm_login_shell(kReapDockerdScript));
  if (!output) return output.error();
  if (output->exit_code() == 0) return {};
  return wsl::PlatformError::vm(
      fmt::format("stop_stale_dockerd failed (exit={}): {}", output->exit_code(), first_stderr_line(*output)));
}

void cleanup_stale_containerd() {
  // The check for a live dockerd sits in the same script as the clean-up, because stopping
  // containerd under a running dockerd would break its containers. The inserted text has no
  // closing semicolon; the template adds it before "fi".
  const std::string script = fmt::format(
      "if pgrep -x dockerd >/dev/null 2>&1; then echo 'dockerd live, skipping containerd cleanup'; else {}; fi",
      kContainerdCleanupText);
  auto output = wsl::run_wsl(in_vm_login_shell(script));
  if (!output) {
    VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] containerd cleanup failed (continuing to dockerd start): {}",
              output.error().message());
    return;
  }
  // The word in the output tells which branch ran, so it must stay in step with the echo in the
  // script above.
  if (text::decode_utf8_lossy(output->stdout).find("skipping") != std::string::npos) {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] containerd cleanup skipped — dockerd already running");
  } else {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] containerd cleanup done (stale socket cleared if present)");
  }
}

wsl::PlatformStatus set_shared_mount_propagation() {
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Setting shared mount propagation: mount --make-rshared /");
  auto output = wsl::wsl_with_recovery(in_vm_login_shell("mount --make-rshared /"));
  if (!output) return output.error();
  if (output->exit_code() == 0) {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Shared mount propagation set (/ + /mnt/* now rshared)");
    return {};
  }
  return wsl::PlatformError::vm(
      fmt::format("mount --make-rshared / failed (exit={}): {}", output->exit_code(), first_stderr_line(*output)));
}

}  // namespace varnex::desktop::local_runtime::windows
