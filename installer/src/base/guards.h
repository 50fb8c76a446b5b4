// Single-instance guards: one machine-wide setup and one uninstall at a time, each a named mutex taken in the
// machine-wide namespace and else in the logon's own, the test whether another process holds one (asked before
// the elevation prompt), the notice to the refused second start, and the self-tests that report a guard's
// behaviour on standard output, in a file and in the exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/winapi/named_mutex.h"

namespace varnex::installer {

inline constexpr std::string_view kSetupGuard = "VarnexDesktopSetup";
inline constexpr std::string_view kUninstallGuard = "VarnexDesktopUninstall";
inline constexpr std::string_view kLauncherGuard = "VarnexDesktopSetupLauncher";

// A self-test holds its guard at most this long, whatever it was asked.
inline constexpr std::uint64_t kMaxSelftestHoldMs = 10 * 60 * 1000;
inline constexpr std::uint64_t kDefaultSelftestHoldMs = 1500;

struct SingleInstanceGuard {
  std::string namespace_label;  // "Global" or "Local"
  winapi::NamedMutex mutex;
};

struct GuardOutcome {
  enum class Kind { Acquired, AlreadyRunning, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<SingleInstanceGuard> guard;  // with Acquired
};

// Global\ then Local\. A name held by a user that is neither this logon's nor the elevated account was squatted:
// it is passed over like a namespace where the object cannot be created.
GuardOutcome acquire_guard(std::string_view name);
GuardOutcome acquire_setup_guard();
GuardOutcome acquire_uninstall_guard();

// True when this logon or the elevated account holds the guard in either namespace; a squatted or unreachable
// name counts as free. Creates nothing.
bool is_guard_held(std::string_view name);
bool setup_guard_held();
bool uninstall_guard_held();

// The refused second start's notice (instance_notice.cpp): the running installer's window, asked in the order
// "Varnex Desktop Uninstaller", "Varnex Desktop Installer", comes to the front; when none answers, a message box "Varnex Desktop setup is already running." (caption "Varnex Desktop") waits until the
// person closes it. The text also goes to standard error, and is all there is without a display.
void notify_already_running();

// The line on standard output and, when VARNEX_SELFTEST_OUT names a file, appended to it.
void selftest_emit(std::string_view line);
// "<mode>: owner ns=<label>" (holds for the hold time, at most kMaxSelftestHoldMs; 0), "<mode>: duplicate" (10)
// or "<mode>: failopen" (0).
int guard_selftest(std::string_view name, std::string_view mode_label, std::uint64_t hold_ms);
int singleton_selftest(std::uint64_t hold_ms);
int launcher_selftest(std::uint64_t hold_ms);

}  // namespace varnex::installer
