// The repairs run after a wake. One hook today: after a sleep of at least a minute, the Docker Desktop
// distribution (when installed) sets its system clock from the hardware clock. Two callers start the repairs for
// one wake (the power event bridge and the container watcher's clock-jump check), so a run within 5 seconds of
// the previous one is skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::power {

inline constexpr const char* kPowerRecoveryLogTarget = "varnex_desktop_lib::utils::power::recovery";
inline constexpr std::uint64_t kRecoveryDedupWindowMs = 5000;
inline constexpr std::uint64_t kClockFixupMinSleepMs = 60000;
inline constexpr const char* kDockerDesktopDistro = "docker-desktop";
// Both wsl.exe runs are bounded, so a hung tool never outlives the repair: a listing that does not end counts
// as no Docker Desktop, an hwclock run past its limit as a failed one.
inline constexpr std::chrono::seconds kWslListLimit{15};
inline constexpr std::chrono::seconds kHwclockLimit{30};
// Most of a tool's error stream that a log line repeats.
inline constexpr std::size_t kLoggedErrorTextLimit = 1024;

// Milliseconds on the boot-time clock: unlike the monotonic clock it keeps counting while the machine sleeps,
// and unlike the wall clock nobody sets it back (a clock fix-up after a wake may do exactly that).
std::uint64_t sleep_clock_ms();
using SleepClock = std::function<std::uint64_t()>;

struct RecoveryOptions {
  SleepClock sleep_clock = sleep_clock_ms;
  std::string wsl_program = "wsl.exe";
  std::chrono::milliseconds list_limit = kWslListLimit;
  std::chrono::milliseconds hwclock_limit = kHwclockLimit;
};

// The repairs with their de-duplication record. Each application has one (post_resume_recovery(app)), which its
// sleep observer and its container watcher share; tests make their own.
class PostResumeRecovery {
 public:
  explicit PostResumeRecovery(RecoveryOptions options = {}) : options_(std::move(options)) {}

  // Runs the repairs for one wake; `suspended_ms` is how long the machine slept, absent when unknown. Reports
  // nothing to the caller; failures go to the log and telemetry.
  void run(std::optional<std::uint64_t> suspended_ms);

  // When the last run that was not de-duplicated started, on the sleep clock; 0 before the first.
  std::uint64_t last_run_ms() const { return last_run_ms_.load(); }

 private:
  // Claims the run at `now` (one compare-and-exchange, so of two concurrent callers only one goes on).
  bool claim(std::uint64_t now);
  void wsl2_hwclock_fixup();

  RecoveryOptions options_;
  std::atomic<std::uint64_t> last_run_ms_{0};
};

// The application's recovery, made on its first use.
std::shared_ptr<PostResumeRecovery> post_resume_recovery(const utils::AppHandle& app);

// The application's repairs after a wake (post_resume_recovery(app)->run).
void run_post_resume_hooks(const utils::AppHandle& app, std::optional<std::uint64_t> suspended_ms);

// Whether a decoded `wsl.exe --list --quiet` names Docker Desktop's distribution: any letter case, anywhere.
bool lists_docker_desktop(std::string_view decoded_listing);

// A tool's error stream as a log line repeats it: lossy UTF-8, at most `limit` bytes, never cut inside a
// character, followed by "…(+N bytes)" when cut.
std::string bounded_error_text(std::string_view bytes, std::size_t limit = kLoggedErrorTextLimit);

}  // namespace varnex::desktop::power
