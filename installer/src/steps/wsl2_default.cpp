/*
 * Runs up to three tools in a fixed order: msiexec on a package found beside the installer, `wsl
 * --update`, then `wsl --set-default-version 2`. The package is found by path and size, copied to
 * a staging folder, checked there and installed from there, and the folder is removed whatever the
 * outcome. Trouble in the first two stages is logged and passed over, except a run past its time
 * limit, which ends the step at once. The last command must start and exit with 0 for the step to
 * succeed.
 */
#include "installer/src/steps/wsl2_default.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/winapi/paths.h"
#include "installer/src/base/data_folder.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/steps/master_step.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/step_rules.h"
#include "installer/src/setup/tool_runs.h"

namespace varnex::installer {

// Gives the path in its Windows form, although the file is examined through its host path.
// Anything that keeps the file from being examined counts as no package, so the step goes on
// without one.
std::optional<std::string> find_wsl_update_package(const RunningInstaller& self) {
  const auto folder = winapi::windows_parent(self.exe_path);
  if (!folder || folder->empty()) return std::nullopt;
  const std::string candidate = winapi::join_windows_path(*folder, kWslUpdatePackageName);
  auto host = winapi::to_host_path(candidate);
  if (!host) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(*host, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(*host, ec);
  if (ec) return std::nullopt;
  // The bound itself is still a placeholder: 102400 bytes is skipped, 102401 is returned.
  if (size > kWslPackagePlaceholderBytes) return candidate;
  diag_log_line(fmt::format("wsl msi at {} is {} bytes (placeholder) - skipping msiexec", candidate, size));
  return std::nullopt;
}

// Copies first and checks second, so the bytes that were verified are the ones installed, even if
// the file beside the installer changes meanwhile. On success the caller owns the staging folder
// and must remove it; on a refusal it is removed here.
Result<StagedPackage> checked_wsl_update_package(const std::string& package) {
  auto host = winapi::to_host_path(package);
  if (!host) return err(fmt::format("cannot locate {}: {}", package, host.error()));
  auto staged = stage_master_package(*host, data_dir());
  if (!staged) return err(staged.error());
  std::string why;
  const SignatureCheck check = verify_master_signature(staged->package, kTargetVersion, trusted_master_keys(), &why);
  std::string refusal;
  // A missing signature refuses the package only when master_signature_required() says so; a
  // failed one refuses it in either case.
  if (check == SignatureCheck::Missing && master_signature_required())
    refusal = fmt::format("WSL update package {} has no signature ({}.sig)", package, kWslUpdatePackageName);
  else if (check == SignatureCheck::Failed)
    refusal = fmt::format("WSL update package {} failed its signature check{}", package, why.empty() ? "" : ": " + why);
  if (!refusal.empty()) {
    std::error_code ec;
    // The error code keeps a failed removal from throwing, so the refusal is still what the caller
    // gets.
    std::filesystem::remove_all(staged->dir, ec);
    return err(refusal);
  }
  return staged;
}

Status set_wsl2_default(const RunningInstaller& self) {
  if (auto found = find_wsl_update_package(self)) {
    // What runs with administrator rights is the checked copy in a folder only the administrators can change,
    // never the file beside the installer (often the user's Downloads). A package that is not ours is skipped:
    // WSL still updates itself below.
    auto staged = checked_wsl_update_package(*found);
    if (!staged) {
      diag_log_line("refusing the bundled WSL MSI: " + staged.error() + "; updating WSL with wsl --update instead");
    } else {
      const std::string package = windows_form(staged->package);
      diag_log_line("installing bundled WSL MSI: " + package);
      auto msi = run_captured_tool(tool_command("msiexec.exe", {"/i", package, "/quiet", "/norestart"}),
                                   "msiexec.exe /i", kMsiexecLimit);
      std::error_code ec;
      // Has to wait until msiexec has ended, since it reads the package from this folder, and
      // comes before the timeout return below so that no path leaves the copy behind.
      std::filesystem::remove_all(staged->dir, ec);
      if (!msi) {
        // A run past its limit was killed: a hung installer service fails the step so that it is tried again.
        if (msi.error().timed_out) {
          diag_log_line(msi.error().text);
          return err(msi.error().text);
        }
        diag_log_line("WSL MSI install could not be started: " + msi.error().text);
      } else {
        diag_log_line(fmt::format("WSL MSI exit code: {} {}", exit_code_text(msi->exit_code()),
                                  text::trim_unicode_space(text::decode_utf8_lossy(msi->stderr))));
      }
    }
  }

  diag_log_line("updating WSL runtime (wsl --update)");
  auto update = run_captured_tool(tool_command("wsl.exe", {"--update"}), "wsl --update", kWslUpdateLimit);
  // A non-zero exit, as when there is no network, is only logged: the version already installed
  // may still accept the default-version command.
  if (!update) {
    if (update.error().timed_out) {
      diag_log_line(update.error().text);
      return err(update.error().text);
    }
    diag_log_line("wsl --update could not be started: " + update.error().text);
  } else {
    diag_log_line(fmt::format("wsl --update exit code: {} {}", exit_code_text(update->exit_code()),
                              summarize_tool_output(update->stderr, update->stdout)));
  }

  auto set = run_captured_tool(tool_command("wsl.exe", {"--set-default-version", "2"}),
                               "wsl --set-default-version 2", kToolLimit);
  if (!set) {
    if (set.error().timed_out) {
      diag_log_line(set.error().text);
      return err(set.error().text);
    }
    return err(std::string(kSetWsl2DefaultFailed) + set.error().text);
  }
  const std::string summary = summarize_tool_output(set->stderr, set->stdout);
  diag_log_line(fmt::format("wsl --set-default-version 2 exit code: {} {}", exit_code_text(set->exit_code()), summary));
  if (set->exit_code() == 0) return {};
  std::string failure = fmt::format("wsl --set-default-version 2 failed (exit {})", exit_code_text(set->exit_code()));
  // The log line above carries the whole summary, while the returned text gets the shortened one.
  // With no output, the message ends after the exit code.
  if (!summary.empty()) failure += ": " + summary_for_failure(summary);
  return err(failure);
}

}  // namespace varnex::installer
