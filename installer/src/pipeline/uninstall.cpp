/*
 * Takes the desktop program off the machine in a fixed order: stop it, run its uninstaller under a
 * time limit, delete the installer's own markers, then poll until no registration is left.
 * uninstall_driver joins the steps and is the one place where a failed step becomes a last error
 * and an error record; the helpers only hand back text or a result. The search for uninstall.exe
 * serves twice, first to find what to start and later as evidence that the installation is still
 * there. All of it blocks the calling thread.
 */
#include "installer/src/pipeline/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/fs/admin_only.h"
#include "common/fs/fd.h"
#include "common/process/cli.h"
#include "common/text/strings.h"
#include "common/winapi/elevation.h"
#include "common/winapi/paths.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/endpoints.h"
#include "installer/src/base/path_text.h"
#include "installer/src/base/preflight.h"
#include "installer/src/base/probes.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/switches.h"
#include "installer/src/setup/errors.h"
#include "installer/src/steps/markers.h"
#include "installer/src/setup/phases.h"

namespace varnex::installer {
namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr std::string_view kDesktopImage = "varnex-desktop.exe";

// Records the failure as the last error, sends the error record, and gives the text back for the driver.
Status report_failure(const EventEmitter& app, UninstallStep step, const std::string& text, ErrorClass c) {
  // The last error and the record get the same class and step id, and the last error is already
  // stored when the window receives the record. Returning the text as the error lets the driver
  // leave with a single return statement.
  const auto class_name = error_class_name(c);
  record_last_error(text, class_name, uninstall_step_id(step));
  Progress p = new_progress();
  p.phase = std::string(uninstall_step_id(step));
  p.message = text;
  p.stage = "error";
  p.error_class = std::string(class_name);
  emit_progress(app, std::move(p));
  return err(text);
}

std::string outcome_line(std::string_view what, const Status& s) {
  return s ? fmt::format("removed {}", what) : fmt::format("could not remove {}: {}", what, s.error());
}

// A path without a host form counts as absent, and so does one that stat cannot read for whatever
// reason. The kind of file is not looked at here.
bool exists_at(const std::string& windows_path) {
  auto host = winapi::to_host_path(windows_path);
  if (!host) return false;
  struct stat st {};
  return ::stat(host->c_str(), &st) == 0;
}

}  // namespace

// The InstallDir value counts only if the file is really there, so a value left behind by a
// vanished installation does not hide a copy in the default folder.
std::optional<std::string> find_uninstaller() {
  if (auto dir = read_desktop_value(kInstallDirValue)) {
    const std::string candidate = winapi::join_windows_path(*dir, kUninstallerFileName);
    if (exists_at(candidate)) return candidate;
  }
  const std::string fallback = winapi::join_windows_path(program_files_root(), {"Varnex", "Desktop", kUninstallerFileName});
  if (exists_at(fallback)) return fallback;
  return std::nullopt;
}

Result<stdfs::path> trusted_uninstaller(const std::string& windows_path) {
  auto host = winapi::to_host_path(windows_path);
  if (!host) return err(host.error());
  // Cuts out the drive root, "C:\" from "C:\Program Files\...", which is where the check of the
  // parent folders ends. A network path such as "\\server\share" has no colon in second place and
  // is refused below.
  const std::string drive = windows_path.substr(0, std::min<std::size_t>(windows_path.size(), 3));
  auto root = winapi::to_host_path(drive);
  if (!root || drive.size() < 3 || drive[1] != ':') return err("it lies on no drive");
  if (auto problem = fs::admin_only_problem(host->parent_path(), *root))
    return err(fmt::format("its folder can be changed by other users: {}", problem->reason));
  // The file itself, by its folder's handle: a link at its name is never followed.
  fs::UniqueFd fd = fs::open_no_follow(*host, O_RDONLY | O_NOCTTY);
  // ELOOP is how an open that does not follow links reports a link at the final name, so it gets
  // its own wording instead of the system's text about too many links.
  if (!fd.valid()) return err(errno == ELOOP ? std::string("it is a link") : process::os_error_text(errno));
  struct stat st {};
  // Type, owner and mode are all read from the open descriptor, so they describe one and the same
  // file even if the name is changed between the checks.
  if (::fstat(fd.get(), &st) != 0) return err(process::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("it is not a file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return err(fmt::format("it is owned by uid {}, not by the administrators", st.st_uid));
  // Only the write bits of group and others matter: mode 0755 passes, 0664 is refused for its
  // group bit. The mask 07777 drops the file type from the number shown.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return err(fmt::format("it can be written by others (mode {:04o})", st.st_mode & 07777));
  return *host;
}

// The first argument with the prefix decides, even when its number is bad; a later valid one is
// not looked at.
std::uint32_t verify_lag_ticks(std::span<const std::string> args) {
  for (const auto& a : args) {
    const auto t = text::trim_ascii_space(a);
    if (!t.starts_with(kVerifyLagPrefix)) continue;
    const auto n = parse_unsigned(text::trim_ascii_space(t.substr(kVerifyLagPrefix.size())));
    // Without the range check the cast would keep only the low 32 bits, and 4294967297 would
    // silently become a lag of 1.
    if (!n || *n > 0xFFFFFFFFull) return 0;
    return static_cast<std::uint32_t>(*n);
  }
  return 0;
}

std::uint32_t verify_lag_ticks() {
  const auto args = process_args();
  return verify_lag_ticks(args);
}

// The limit can be shortened but not raised: 0, 601 or text keeps the default of 600 seconds. The
// search ends at the first argument with the prefix, so 601 followed by a valid 5 still means 600.
UninstallSettings uninstall_settings(std::span<const std::string> args) {
  UninstallSettings settings;
  for (const auto& a : args) {
    const auto t = text::trim_ascii_space(a);
    if (!t.starts_with(kUninstallerTimeoutPrefix)) continue;
    const auto n = parse_unsigned(text::trim_ascii_space(t.substr(kUninstallerTimeoutPrefix.size())));
    if (n && *n >= 1 && *n <= static_cast<std::uint64_t>(kUninstallerTimeout.count()))
      settings.uninstaller_timeout = std::chrono::seconds(*n);
    break;
  }
  return settings;
}

std::string_view uninstall_step_id(UninstallStep step) {
  switch (step) {
    case UninstallStep::StopApp: return "uninstall_stop_app";
    case UninstallStep::RunNsis: return "uninstall_run_nsis";
    case UninstallStep::Verify: return "uninstall_verify";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new step is not handled.
  return "uninstall_verify";
}

// Rises fast, then flattens, since the uninstaller reports no progress of its own: 45 after 30
// seconds, 60 after 60, 85 at the default limit of 600. It stays below 90, and the 100 is sent by
// the driver once the uninstaller has succeeded.
std::uint32_t uninstaller_curve_percent(std::uint64_t seconds) {
  // 90 * s overflows only for s near 2^64 / 90; the curve is flat at its top long before.
  const std::uint64_t s = std::min<std::uint64_t>(seconds, std::uint64_t{1} << 56);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(90 * s / (s + 30), 90));
}

std::vector<std::string> uninstaller_args(bool delete_app_data) {
  std::vector<std::string> args{"/S"};
  if (delete_app_data) args.emplace_back("/DELETEAPPDATA");
  return args;
}

// The step's enumerator value doubles as its zero-based index out of kUninstallStepTotal, so a new
// or reordered step has to keep the two in line.
void emit_uninstall_step(const EventEmitter& app, UninstallStep step, std::uint32_t percent, std::string message) {
  Progress p = step_record(std::string(uninstall_step_id(step)), std::move(message), percent,
                           static_cast<std::uint32_t>(step), kUninstallStepTotal);
  p.stage = "uninstalling";
  emit_progress(app, std::move(p));
}

std::vector<std::string> stop_desktop_app() {
  process::Command command("taskkill.exe", {"/F", "/IM", std::string(kDesktopImage), "/T"});
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(command);
  // A failed launch is only a log line, not an error: the run goes on to the uninstaller. The same
  // holds for the exit code, as taskkill also returns non-zero when the program was simply not
  // running.
  if (!child) return {fmt::format("taskkill {} failed: {}", kDesktopImage, child.error())};
  auto status = child->wait();
  // Passing through the signed 32-bit type shows codes the way Windows tools print them,
  // 0xC0000005 as -1073741819. A failed wait is logged as -1.
  const std::int64_t code = status ? static_cast<std::int32_t>(*status) : -1;
  return {fmt::format("taskkill {} -> {}", kDesktopImage, code)};
}

Result<std::int64_t> run_uninstaller(const EventEmitter& app, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout) {
  const auto uninstaller = find_uninstaller();
  if (!uninstaller) return err(std::string(kUninstallerNotFound));
  diag_log_line(fmt::format("running {} {}", *uninstaller, quoted_name_list(args)));
  // An elevated process would pass its rights on to whatever it starts, so there the file must
  // meet trusted_uninstaller's conditions. Without elevation the path is merely converted.
  auto host = winapi::is_elevated() ? trusted_uninstaller(*uninstaller) : winapi::to_host_path(*uninstaller);
  if (!host && winapi::is_elevated())
    return failure(fmt::format("refusing to run the uninstaller {}: {}", *uninstaller, host.error()),
                   FailureKind::Unusable);
  // An elevated run has a host path by now. Otherwise a failed conversion falls back to the
  // Windows-form text, and the spawn decides whether it can be started.
  process::Command command(host ? host->string() : *uninstaller, args);
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdin_mode = process::Stdio::Null;
  auto child = process::spawn(command);
  if (!child) return err("failed to launch the uninstaller: " + child.error());

  const auto started = Clock::now();
  std::uint32_t last_percent = 0;
  for (;;) {
    // The exit is looked at before the clock, so an uninstaller that finished during the last
    // sleep still delivers its code instead of a timeout.
    auto state = child->try_wait();
    if (!state) return err("failed while waiting on the uninstaller: " + state.error());
    if (state->has_value()) return static_cast<std::int64_t>(static_cast<std::int32_t>(**state));
    const auto elapsed = Clock::now() - started;
    // The wait after the kill collects the ended child. The results of both are ignored, because
    // the run fails with the timeout either way.
    if (elapsed >= timeout) {
      (void)child->kill();
      (void)child->wait();
      return failure(fmt::format("timed out after {}s waiting for the uninstaller to finish", timeout.count()),
                     FailureKind::TimedOut);
    }
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // Polls come four times a second but the curve moves in whole percents, so a record goes out
    // only when the number has grown. The bar never steps back, and the 0 the driver already sent
    // is not repeated.
    if (const auto percent = uninstaller_curve_percent(seconds); percent > last_percent) {
      last_percent = percent;
      emit_uninstall_step(app, UninstallStep::RunNsis, percent, "Removing Varnex Desktop\u2026");
    }
    std::this_thread::sleep_for(kUninstallPoll);
  }
}

// Uses the same two places as find_uninstaller, but without asking whether anything exists there,
// so it always yields a folder to compare with.
std::string current_install_location() {
  if (auto dir = read_desktop_value(kInstallDirValue)) return *dir;
  return winapi::join_windows_path(program_files_root(), {"Varnex", "Desktop"});
}

bool still_registered(const std::string& location) {
  if (find_uninstaller()) return true;
  const std::string wanted = normalize_path(location);
  // 32-bit and 64-bit programs register under separate views of the same key, so both are
  // searched. Entries without an InstallLocation are passed over, and both paths are normalized
  // before they are compared.
  for (const bool view32 : {false, true}) {
    for (const auto& sub : enum_reg_subkeys(RegHive::LocalMachine, kUninstallKey, view32)) {
      const auto at = read_reg_string(RegHive::LocalMachine, std::string(kUninstallKey) + "\\" + sub, "InstallLocation", view32);
      if (at && normalize_path(*at) == wanted) return true;
    }
  }
  return false;
}

// Mind the sense of the result: true is the bad outcome. The clock is read after the check, so
// even a timeout of zero looks once.
bool wait_for_unregistration(const std::string& location, std::chrono::milliseconds timeout, std::uint32_t lag_ticks) {
  const auto started = Clock::now();
  std::uint64_t checks = 0;
  for (;;) {
    ++checks;
    // With a lag of 3 the first three checks are skipped by the short circuit, and the fourth,
    // about 750 ms in, is the first real look. The 30-second window holds about 120 polls, so a
    // lag of 200 makes the run end as still registered.
    const bool registered = checks <= lag_ticks || still_registered(location);
    if (!registered) return false;
    if (Clock::now() - started >= timeout) return true;
    std::this_thread::sleep_for(kUninstallPoll);
  }
}

// A value that cannot be deleted becomes a line in the log and does not stop the others or fail
// the run.
std::vector<std::string> forget_install_markers() {
  std::vector<std::string> lines;
  // Stage1Done first: a run cut short here leaves an installation that no longer claims to be complete.
  for (std::string_view value : {kStage1DoneValue, kBootstrapperPathValue, kSetupVersionValue, kMasterVersionValue,
                                 kWslImagePathValue, kLegacyCleanupDoneValue})
    lines.push_back(outcome_line(fmt::format("marker {}", value), delete_desktop_value(value)));
  lines.push_back(outcome_line("continuation state", clear_continuation_state()));
  return lines;
}

Status uninstall_driver(const EventEmitter& app, bool delete_app_data, const UninstallSettings& settings) {
  // Forgets an error record sent earlier in this process, so the flag speaks for this run only.
  reset_error_emitted();
  diag_log_line(fmt::format("uninstall driver starting (delete_app_data={})", delete_app_data ? "true" : "false"));
  // Taken before anything is removed: the value behind it may disappear with the uninstaller, and
  // the check at the end needs the folder that was in use at the start.
  const std::string location = current_install_location();

  emit_uninstall_step(app, UninstallStep::StopApp, 0, "Closing Varnex Desktop\u2026");
  for (const auto& line : stop_desktop_app()) diag_log_line("[uninstall] " + line);
  emit_uninstall_step(app, UninstallStep::StopApp, 100, "Varnex Desktop closed.");

  const auto args = uninstaller_args(delete_app_data);
  emit_uninstall_step(app, UninstallStep::RunNsis, 0,
                      delete_app_data ? "Removing Varnex Desktop, the Varnex VM, and your local data\u2026"
                                      : "Removing Varnex Desktop (your local data is preserved)\u2026");
  auto ran = run_uninstaller(app, args, settings.uninstaller_timeout);
  // The failure kind set by run_uninstaller, such as TimedOut or Unusable, goes into the
  // classification, so the class shown to the user does not rest on the text alone.
  if (!ran) return report_failure(app, UninstallStep::RunNsis, ran.error(), classify_failure(ran.failure()));
  // The uninstaller's own exit codes (a user's cancel, its script's abort) are final.
  if (*ran != 0)
    return report_failure(app, UninstallStep::RunNsis, fmt::format("uninstaller failed with exit code {}", *ran),
                          ErrorClass::Fatal);
  // Only after exit code 0. A failed or cancelled uninstaller may leave the program in place, and
  // its markers must then go on describing it.
  for (const auto& line : forget_install_markers()) diag_log_line("[uninstall] " + line);
  emit_uninstall_step(app, UninstallStep::RunNsis, 100, "Varnex Desktop removed.");

  emit_uninstall_step(app, UninstallStep::Verify, 0, "Verifying removal\u2026");
  // True means the window ran out with the installation still found. The markers are already gone
  // at this point and are not put back.
  if (wait_for_unregistration(location, kVerifyWindow, verify_lag_ticks()))
    return report_failure(app, UninstallStep::Verify, std::string(kStillRegistered), ErrorClass::Fatal);

  // Done only at the successful end, so an error from an earlier attempt stays on record until a
  // removal has really gone through.
  clear_last_error();
  // Built by hand because emit_uninstall_step sets no done flag. Index 2 is the zero-based place
  // of Verify among the three steps.
  Progress done = new_progress();
  done.phase = std::string(uninstall_step_id(UninstallStep::Verify));
  done.message = delete_app_data ? "Varnex Desktop and all local data have been removed."
                                 : "Varnex Desktop has been removed. Your local data was preserved.";
  done.percent = 100;
  done.step_index = 2;
  done.step_total = kUninstallStepTotal;
  done.overall_percent = 100;
  done.stage = "uninstalling";
  done.done = true;
  emit_progress(app, std::move(done));
  return {};
}

}  // namespace varnex::installer
