/*
 * Builds the set-up health report by asking WSL, the environment file, the runtime state and the
 * set-up pipeline in turn. Each WSL question is asked only when the one before it succeeded, so a
 * machine without WSL runs a single wsl.exe command. WSL failures become false fields, whereas a
 * failing environment file check ends the report with an error. The raw answers are then reduced
 * to one next step: set up the VM, get a gateway, or nothing more.
 */
#include "desktop/src/commands/setup/validate_setup_health.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/platform/runtime_state.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/setup_pipeline.h"
#include "common/process/cli.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;

const char* word(bool value) { return value ? "true" : "false"; }

// Whether a line of the listing (trimmed, blank ones skipped) ends in the version digit 2. The header ends in a
// letter, so it never counts.
bool lists_version_two(std::string_view text) {
  // Any distribution counts, not just varnex-vm. For "NAME STATE VERSION\n* Ubuntu Stopped 2" the
  // first line ends in N and is passed over, the second ends in 2 and gives true; a list with only
  // version 1 entries gives false.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = text::trim_ascii_space(rest.substr(0, lf));
    if (!line.empty() && line.back() == '2') return true;
    // The last line may have no line feed. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return false;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SetupHealth& h) {
  j = nlohmann::ordered_json{{"vm_runtime_installed", h.vm_runtime_installed},
                             {"vm_exists", h.vm_exists},
                             {"vm_running", h.vm_running},
                             {"env_file_valid", h.env_file_valid},
                             {"setup_complete", h.setup_complete},
                             {"needs_vm_setup", h.needs_vm_setup},
                             {"needs_gateway", h.needs_gateway},
                             {"has_stored_image", h.has_stored_image},
                             {"reprovision_active", h.reprovision_active}};
}

std::string debug_string(const SetupHealth& h) {
  return fmt::format(
      "SetupHealth {{ vm_runtime_installed: {}, vm_exists: {}, vm_running: {}, env_file_valid: {}, "
      "setup_complete: {}, needs_vm_setup: {}, needs_gateway: {}, has_stored_image: {}, reprovision_active: {} }}",
      word(h.vm_runtime_installed), word(h.vm_exists), word(h.vm_running), word(h.env_file_valid),
      word(h.setup_complete), word(h.needs_vm_setup), word(h.needs_gateway), word(h.has_stored_image),
      word(h.reprovision_active));
}

// Installed means that wsl.exe could be run and its list command succeeded; the listed names are
// not looked at. A launch failure is logged and read as not installed.
bool check_wsl_installed() {
  process::Command command(wsl::kWslProgram, {"--list", "--quiet"});
  command.creation_flags = process::CREATE_NO_WINDOW;
  // Must be worked out before the command is moved into the call below, as it reads the command's
  // arguments.
  const process::RunLimit limit = wsl::wsl_run_limit(command.args);
  auto output = process::run_streaming_command(std::move(command), "wsl.exe --list --quiet (check_wsl_installed)", limit);
  if (!output) {
    VLOG_WARN(kValidateSetupHealthLogTarget, "[check_wsl_installed] Failed to execute wsl.exe: {}", output.error());
    return false;
  }
  return output->success();
}

// Asks in two ways. Setting the default version to 2 is tried first and its success is taken as
// proof; if that fails, one existing version 2 distribution in the listing is enough.
bool check_wsl2_default() {
  const char* target = wsl::kWslLogTarget;
  // This changes the machine and is no mere query: after it succeeds, new distributions are
  // created as WSL 2 unless told otherwise.
  auto set = wsl::wsl_with_recovery({"--set-default-version", "2"});
  if (set && set->success()) {
    VLOG_INFO(target, "[WslPlatform] WSL2 confirmed via --set-default-version 2");
    return true;
  }
  if (set) {
    const std::optional<std::int32_t> code = set->exit_code();
    VLOG_WARN(target, "[WslPlatform] --set-default-version 2 failed (exit {}): {} {}", text::optional_form(code),
              text::trim_ascii_space(text::decode_wsl_output(set->stdout)),
              text::trim_ascii_space(text::decode_wsl_output(set->stderr)));
  } else {
    VLOG_WARN(target, "[WslPlatform] --set-default-version 2 error: {}", set.error().display());
  }
  // The listing's exit code is not looked at: what it printed decides.
  auto listed = wsl::wsl_with_recovery({"--list", "--verbose"});
  if (!listed) return false;
  if (lists_version_two(text::decode_wsl_output(listed->stdout))) {
    VLOG_INFO(target, "[WslPlatform] WSL2 detected via --list --verbose");
    return true;
  }
  return false;
}

Result<SetupHealth> validate_setup_health(const AppHandle& app, platform::UninstallingTimer& uninstalling) {
  VLOG_INFO(kValidateSetupHealthLogTarget, "[validate_setup_health] Running WSL-based health check");

  const bool installed = check_wsl_installed();
  VLOG_INFO(kValidateSetupHealthLogTarget, "[validate_setup_health] WSL installed: {}", word(installed));
  // The short circuit matters: without WSL, no attempt is made to set its default version.
  const bool wsl2_default = installed && check_wsl2_default();
  VLOG_INFO(kValidateSetupHealthLogTarget, "[validate_setup_health] WSL2 default: {}", word(wsl2_default));

  SetupHealth health;
  health.vm_runtime_installed = installed && wsl2_default;
  if (installed && !wsl2_default) {
    VLOG_WARN(kValidateSetupHealthLogTarget,
              "[validate_setup_health] WSL is installed but WSL2 is not the default version");
  }

  // Looked up only on a usable WSL 2, so vm_exists can be true only when vm_runtime_installed is.
  const bool registered = health.vm_runtime_installed && local_runtime::windows::is_distro_registered(wsl::kDistroName);
  VLOG_INFO(kValidateSetupHealthLogTarget, "[validate_setup_health] WSL distro '{}' registered: {}", wsl::kDistroName,
            word(registered));
  health.vm_exists = registered;
  // A distribution stuck uninstalling is reported at once as missing; the check never waits for it to end.
  if (registered && !platform::check_distro_stuck_uninstalling(uninstalling)) {
    VLOG_WARN(kValidateSetupHealthLogTarget,
              "[validate_setup_health] WSL distro '{}' is stuck in 'Uninstalling' state, treating as non-existent",
              wsl::kDistroName);
    health.vm_exists = false;
  }

  // Runs whatever WSL answered, so env_file_valid is filled in even when the VM is missing.
  auto env_valid = utils::check_env_file();
  if (!env_valid) return err(env_valid.error());
  health.env_file_valid = *env_valid;
  VLOG_INFO(kValidateSetupHealthLogTarget, "[validate_setup_health] .env file valid: {}", word(health.env_file_valid));

  const auto runtime = platform::runtime_state(app);
  const bool setup_in_progress = runtime->setup_in_progress();
  const bool setup_failed = runtime->setup_failed();
  if (setup_in_progress) {
    VLOG_INFO(kValidateSetupHealthLogTarget,
              "[validate_setup_health] WSL setup is in progress, reporting needs_vm_setup=true");
  }
  if (setup_failed) {
    VLOG_INFO(kValidateSetupHealthLogTarget,
              "[validate_setup_health] Last WSL setup failed, reporting needs_vm_setup=true");
  }

  health.vm_running = true;
  // Exactly one of needs_vm_setup, setup_complete and needs_gateway ends up true. With the VM
  // present and a valid file the result is setup_complete; with an invalid file it is
  // needs_gateway; a running or failed set-up gives needs_vm_setup in both cases, even though the
  // distribution is registered.
  health.needs_vm_setup =
      setup_in_progress || setup_failed || !(health.vm_runtime_installed && health.vm_exists);
  health.setup_complete = !health.needs_vm_setup && health.env_file_valid;
  health.needs_gateway = !health.needs_vm_setup && !health.env_file_valid;
  VLOG_INFO(kValidateSetupHealthLogTarget, "[validate_setup_health] Result: {}", debug_string(health));

  // This field and the next are filled after the result line is logged, so each has its own log
  // line. Neither influences the three decisions above.
  health.has_stored_image = services::has_image_selection(app);
  VLOG_INFO(kValidateSetupHealthLogTarget, "[validate_setup_health] has_stored_image: {}",
            word(health.has_stored_image));
  health.reprovision_active = services::setup_pipeline(app)->reprovision_active();
  VLOG_INFO(kValidateSetupHealthLogTarget,
            "[validate_setup_health] reprovision_active: {} (routing-only; App keeps webview on /setup/* while true)",
            word(health.reprovision_active));
  return health;
}

// Uses the timer held by the runtime state, so successive checks share one timer; the other
// overload lets a caller supply its own.
Result<SetupHealth> validate_setup_health(const AppHandle& app) {
  return validate_setup_health(app, platform::runtime_state(app)->uninstalling_timer());
}

// The command's entry point: it logs and counts the invocation, then runs the check. Calls made
// directly to validate_setup_health are not counted here.
Result<SetupHealth> health_check(const AppHandle& app) {
  VLOG_INFO(kValidateSetupHealthLogTarget, "Command [validate_setup_health] called");
  telemetry::record_ipc_command_invocation("validate_setup_health");
  return validate_setup_health(app);
}

}  // namespace varnex::desktop::commands::setup
