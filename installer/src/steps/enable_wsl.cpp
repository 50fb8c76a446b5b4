/*
 * Runs DISM once for the WSL feature and once for the Virtual Machine Platform, and folds the two
 * exit codes into one answer: restart needed or not. A run that cannot be made, or an exit code
 * other than 0 and 3010, ends the step at once, so the second feature is not tried after the first
 * fails. The step persists its outcome last, when both features have passed: an armed resume if a
 * restart is due, otherwise the resume marker. The query is separate from the step and decides
 * from the text DISM prints.
 */
#include "installer/src/steps/enable_wsl.h"

#include <fmt/format.h>

#include <string>

#include "common/text/decode.h"
#include "common/text/strings.h"
#include "installer/src/setup/errors.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/step_rules.h"
#include "installer/src/setup/tool_runs.h"

namespace varnex::installer {
namespace {

std::string feature_argument(std::string_view feature) { return "/featurename:" + std::string(feature); }

// Fields not set here keep what new_progress gives them. The restart record starts from this one
// too and then replaces the stage.
Progress step_progress(std::string_view message, std::uint32_t percent, bool repairing) {
  Progress p = new_progress();
  p.phase = std::string(kInstallWslPhase);
  p.message = std::string(message);
  p.stage = repairing ? "repairing" : "installing";
  p.percent = percent;
  p.repairing = repairing;
  return p;
}

// Changes the bytes A to Z and no others, so multi-byte UTF-8 characters pass through intact and
// the locale has no influence.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// DISM exits with a Windows error code, plain or as an HRESULT; the few that say more than "failed" decide the
// class, every other one is final.
FailureKind dism_exit_kind(std::int32_t code) {
  // The cast lets a negative exit code meet the HRESULT labels: -2147024784 becomes 0x80070070 and
  // gives DiskFull, as plain 112 does.
  switch (static_cast<std::uint32_t>(code)) {
    case 5:            // ERROR_ACCESS_DENIED
    case 0x80070005u: return FailureKind::AccessDenied;
    case 112:          // ERROR_DISK_FULL
    case 0x80070070u: return FailureKind::DiskFull;
    case 1460:         // ERROR_TIMEOUT
    case 0x800705B4u: return FailureKind::TimedOut;
    default: break;
  }
  return FailureKind::SystemFault;
}

}  // namespace

// A non-zero exit code is still a success of this function; the caller judges it. The error side
// is for a run that gave no exit code, with a time-out kept apart from the rest by its kind.
Result<std::int32_t> enable_windows_feature(std::string_view feature) {
  auto command = tool_command(std::string(kDismProgram),
                              {"/online", "/enable-feature", feature_argument(feature), "/all", "/norestart"});
  // A window program has no standard handles of its own to give; here the child shares the installer's.
  command.stdin_mode = process::Stdio::Inherit;
  auto code = run_uncaptured_tool(std::move(command), "dism.exe /enable-feature", kDismLimit);
  if (!code) return failure(code.error().text, code.error().timed_out ? FailureKind::TimedOut : FailureKind::Described);
  return *code;
}

bool feature_info_says_enabled(std::string_view dism_stdout) {
  const std::string text = text::decode_utf8_lossy(dism_stdout);
  std::size_t start = 0;
  // With "<=" an empty text or one ending in a newline gets a last pass over an empty line, which
  // cannot match; start then becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Trimming also takes off the "\r" of a CRLF line end, without which "enabled" would not be
    // the end of the line.
    const std::string line = lower_ascii(text::trim_unicode_space(std::string_view(text).substr(start, end - start)));
    if (line.starts_with("state") && line.find(':') != std::string::npos && line.ends_with("enabled")) return true;
    start = end + 1;
  }
  return false;
}

bool windows_feature_enabled(std::string_view feature) {
  // The comparison is with English words, so /english is needed on a Windows that speaks another
  // language.
  auto output = run_captured_tool(
      tool_command(std::string(kDismProgram), {"/online", "/english", "/get-featureinfo", feature_argument(feature)}),
      "dism.exe /get-featureinfo", kDismLimit);
  return output && feature_info_says_enabled(output->stdout);
}

Result<bool> enable_wsl(const EventEmitter& app, bool repairing, const RunningInstaller& self) {
  bool restart_needed = false;
  emit_progress(app, step_progress("Enabling Windows Subsystem for Linux…", 0, repairing));
  ui_pace();

  auto wsl = enable_windows_feature(kWslFeature);
  if (!wsl) return failure(std::string(kDismEnableWslFailed) + wsl.error(), failure_kind(wsl.failure()));
  // 3010 is a success and has to be tested before the general non-zero case, which would report it
  // as a failure.
  if (*wsl == kRestartNeededCode) {
    restart_needed = true;
  } else if (*wsl != 0) {
    return failure(fmt::format("WSL feature enable failed (exit {})", *wsl), dism_exit_kind(*wsl));
  }

  emit_progress(app, step_progress("Enabling Virtual Machine Platform…", 50, repairing));
  ui_pace();

  auto vmp = enable_windows_feature(kVmpFeature);
  if (!vmp) return failure(std::string(kDismEnableVmpFailed) + vmp.error(), failure_kind(vmp.failure()));
  if (*vmp == kRestartNeededCode) {
    restart_needed = true;
  } else if (*vmp != 0) {
    return failure(fmt::format("VM Platform feature enable failed (exit {})", *vmp), dism_exit_kind(*vmp));
  }

  // The switch can only add a restart; one that DISM asked for stays.
  if (simulate_reboot_requested()) restart_needed = true;

  if (restart_needed) {
    // Arming comes before the record, whose message says the resume is armed; if arming fails,
    // that record is not sent.
    if (auto armed = arm_reboot_resume(kInstallWslPhase, self); !armed)
      return err(std::string(kPersistRebootState) + armed.error());
    Progress p = step_progress("Restart required to finish enabling WSL. Resume armed.", 100, repairing);
    p.stage = "reboot";
    p.reboot_required = true;
    emit_progress(app, std::move(p));
    return true;
  }
  // A marker that cannot be written fails the step even though both features are already on.
  if (auto written = write_resume_marker(kInstallWslPhase); !written)
    return err(std::string(kWriteResumeMarker) + written.error());
  emit_progress(app, step_progress("WSL is enabled.", 100, repairing));
  return false;
}

Result<bool> install_wsl(const EventEmitter& app, const RunningInstaller& self) { return enable_wsl(app, false, self); }

}  // namespace varnex::installer
