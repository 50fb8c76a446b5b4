// The removal run of the desktop program, as the uninstall driver thread starts it: close the running program,
// run its NSIS uninstaller `uninstall.exe` silently, forget the installer's own install markers, and wait until
// the installation is no longer registered. Every step reaches the window as a "stage1://progress" record with
// the stage "uninstalling"; a failure is recorded as the last error and sent as an error record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

enum class UninstallStep : std::uint8_t { StopApp = 0, RunNsis = 1, Verify = 2 };
inline constexpr std::uint32_t kUninstallStepTotal = 3;

inline constexpr std::string_view kUninstallerFileName = "uninstall.exe";

inline constexpr std::chrono::seconds kUninstallerTimeout{600};
// `--e2e-uninstaller-timeout-secs=N`: an end-to-end run's own limit for uninstall.exe, in whole seconds.
inline constexpr std::string_view kUninstallerTimeoutPrefix = "--e2e-uninstaller-timeout-secs=";
// `--e2e-verify-lag-ticks=N`: an end-to-end run counts the first N unregistration checks as still registered.
inline constexpr std::string_view kVerifyLagPrefix = "--e2e-verify-lag-ticks=";
inline constexpr std::chrono::seconds kVerifyWindow{30};
inline constexpr std::chrono::milliseconds kUninstallPoll{250};

inline constexpr std::string_view kUninstallerNotFound =
    "the Varnex Desktop uninstaller was not found; the installation may already be removed";
inline constexpr std::string_view kStillRegistered =
    "uninstall completed but Varnex Desktop is still registered on this machine";

// What a run may be told: how long uninstall.exe may take before it is ended and the run fails.
struct UninstallSettings {
  std::chrono::seconds uninstaller_timeout = kUninstallerTimeout;
};
// The settings of this process's arguments: the first argument that, trimmed, begins with
// kUninstallerTimeoutPrefix sets the limit when the rest, trimmed, is a whole number of seconds from 1 to 600;
// anything else keeps the default.
UninstallSettings uninstall_settings(std::span<const std::string> args);

// "<InstallDir>\uninstall.exe", else "<ProgramFiles>\Varnex\Desktop\uninstall.exe", whichever exists first
// (Windows-form text); nothing when neither does.
std::optional<std::string> find_uninstaller();

// The host path of the uninstaller at `windows_path` when a process with administrator rights may start it: a
// plain file (a link at its name is refused, never followed) of the administrators, writable by no one else, in
// a folder that only the administrators can change, up to its drive's root. Else why not.
Result<std::filesystem::path> trusted_uninstaller(const std::string& windows_path);

// The first --e2e-verify-lag-ticks= argument's number (trimmed, unsigned 32-bit); 0 without one or when the
// first one does not parse.
std::uint32_t verify_lag_ticks(std::span<const std::string> args);
std::uint32_t verify_lag_ticks();

// "uninstall_stop_app", "uninstall_run_nsis", "uninstall_verify".
std::string_view uninstall_step_id(UninstallStep step);
// min(90 * s / (s + 30), 90) for s whole seconds since the uninstaller started.
std::uint32_t uninstaller_curve_percent(std::uint64_t seconds);
// "/S", plus "/DELETEAPPDATA" when the local data goes too.
std::vector<std::string> uninstaller_args(bool delete_app_data);

void emit_uninstall_step(const EventEmitter& app, UninstallStep step, std::uint32_t percent, std::string message);

// `taskkill.exe /F /IM varnex-desktop.exe /T`, waited for; its one log line (the exit code is not judged).
std::vector<std::string> stop_desktop_app();

// Runs uninstall.exe with the arguments, polling its end, with records along the curve; its exit code, or the
// failure text. Past `timeout` it is killed and the run fails with "timed out after {s}s waiting for the
// uninstaller to finish".
Result<std::int64_t> run_uninstaller(const EventEmitter& app, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout = kUninstallerTimeout);

// The installation folder the run removes: InstallDir, else <ProgramFiles>\Varnex\Desktop (Windows form).
std::string current_install_location();
// Still registered: uninstall.exe is still found, or an Uninstall entry whose InstallLocation is `location`
// remains (either registry view).
bool still_registered(const std::string& location);
// True when the installation was still registered when the time ran out; false as soon as a check finds it gone.
// The first `lag_ticks` checks count as "still registered" without looking.
bool wait_for_unregistration(const std::string& location, std::chrono::milliseconds timeout, std::uint32_t lag_ticks);

// The installer's own values under SOFTWARE\Varnex\Desktop, which the uninstaller never removes, and the
// continuation state of an armed restart: deleted once uninstall.exe succeeded, one log line per outcome.
std::vector<std::string> forget_install_markers();

// The whole run; success or the failure's text.
Status uninstall_driver(const EventEmitter& app, bool delete_app_data, const UninstallSettings& settings = {});

}  // namespace varnex::installer
