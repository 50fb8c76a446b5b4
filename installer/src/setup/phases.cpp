/*
 * Holds the setup phases' names and texts, the arithmetic behind the progress display, and
 * switches shared by the whole process. Phase lookups go through one table indexed by the enum's
 * value. The switches combine environment variables with in-process state: atomics for simple
 * flags, and a mutex for the auto-exit text. Where both exist, the in-process state wins over the
 * environment.
 */
#include "installer/src/setup/phases.h"

#include "common/text/decode.h"
#include "common/text/strings.h"
#include "installer/src/base/switches.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varnex::installer {
namespace {

struct PhaseTexts {
  std::string_view id, label, repair_label, explanation;
};

// The rows must stand in the order of the Phase enum, because texts() uses the enum's value as the
// index. A row out of place would give a phase another one's id and wording.
constexpr PhaseTexts kTexts[] = {
    {"remove_legacy_installs", "Removing previous Varnex Desktop version", "Removing previous Varnex Desktop version",
     "An older version of Varnex Desktop could not be fully removed."},
    {"download_image", "Downloading Varnex VM image", "Re-downloading Varnex VM image",
     "The Varnex VM image finished downloading but did not pass its integrity check, so it was not usable."},
    {"enable_wsl", "Enable Windows Subsystem for Linux", "Re-enabling Windows Subsystem for Linux",
     "Windows reported that the Subsystem for Linux features were enabled, but they are still switched off."},
    {"set_wsl2_default", "Set WSL 2 as default", "Restoring WSL 2 default", "WSL 2 could not be made the default version."},
    {"install_master", "Install Varnex Desktop", "Reinstalling Varnex Desktop",
     "The Varnex Desktop installer ran but the application files are still missing or the wrong version."},
    {"finish_markers", "Finalize installation", "Restoring installation markers",
     "Setup could not record that the installation completed."},
};

const PhaseTexts& texts(Phase p) { return kTexts[static_cast<std::size_t>(p)]; }

std::atomic<bool> g_system_changing{false};
std::atomic<bool> g_error_emitted{false};
// Only ever goes from false to true, so a simulated reboot that was cleared stays cleared for the
// life of the process.
std::atomic<bool> g_simulated_reboot_cleared{false};

// A variable that is set but empty counts as not set.
bool env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::string_view phase_id(Phase p) { return texts(p).id; }
std::string_view phase_label(Phase p) { return texts(p).label; }
std::string_view repair_phase_label(Phase p) { return texts(p).repair_label; }
std::string_view phase_explanation(Phase p) { return texts(p).explanation; }

std::optional<Phase> phase_from_id(std::string_view id) {
  for (Phase p : kAllPhases)
    if (phase_id(p) == id) return p;
  return std::nullopt;
}

// Gives every step an equal share of the bar. Step 1 of 3 at 50 percent gives (100 + 50) / 3 = 50.
// No steps at all counts as finished, and an index or percent that is too large is clamped; the
// 64-bit type keeps index * 100 from overflowing.
std::uint32_t overall_percent(std::uint32_t step_index, std::uint32_t step_total, std::uint32_t step_percent) {
  if (step_total == 0) return 100;
  const std::uint64_t percent = std::min<std::uint32_t>(step_percent, 100);
  const std::uint64_t index = std::min<std::uint32_t>(step_index, step_total - 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((index * 100 + percent) / step_total, 100));
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  // Stops after four divisions because the table ends at TB, so larger amounts stay in TB. 1536
  // bytes become "1.5 KB", while 1023 are never divided and print as "1023 B".
  while (value >= 1024.0 && divisions < 4) {
    value /= 1024.0;
    ++divisions;
  }
  if (divisions == 0) return std::to_string(bytes) + " B";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[divisions - 1]);
  return buf;
}

// Weights the old rate at 70 percent and the new sample at 30, so one odd sample moves the display
// only a little: 1000 followed by 2000 gives 1300. The first sample is taken as it is.
std::uint64_t smooth_rate(std::optional<std::uint64_t> previous, std::uint64_t sample) {
  if (!previous) return sample;
  const double v = std::round(0.7 * static_cast<double>(*previous) + 0.3 * static_cast<double>(sample));
  if (!(v > 0)) return 0;
  // As a double this constant is 2 to the power of 64, which no longer fits the integer type;
  // converting such a value would be undefined, so it saturates.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::vector<Phase> without_master_phases(std::span<const Phase> plan) {
  std::vector<Phase> out;
  for (Phase p : plan)
    if (p != Phase::InstallMaster && p != Phase::FinishMarkers) out.push_back(p);
  return out;
}

bool is_non_changing_phase(std::string_view phase) { return phase == "download_image" || phase == "diagnose"; }
bool system_changing() { return g_system_changing.load(); }
void set_system_changing(bool value) { g_system_changing.store(value); }
bool error_emitted() { return g_error_emitted.load(); }
void set_error_emitted() { g_error_emitted.store(true); }
void reset_error_emitted() { g_error_emitted.store(false); }

bool has_repair_flag() { return has_flag(process_args(), "--repair"); }
bool has_wizard_flag() { return has_flag(process_args(), "--wizard"); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  text = text::trim_ascii_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    // Signs, decimal points and inner spaces are all refused, so "-5" and "+5" give no value.
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5 still
    // fits exactly, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t ui_pace_ms() {
  const char* v = std::getenv("VARNEX_UI_SLOW");
  if (v == nullptr) return 0;
  // Text that is not a number means no pause, and large values are held at the limit.
  return std::min(parse_unsigned(v).value_or(0), kMaxUiPaceMs);
}

void ui_pace() {
  if (auto ms = ui_pace_ms(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {
// The start-up fixes the switch for its process here instead of in the environment: by then threads run, and
// the environment is no longer safe to change.
std::mutex g_auto_exit_mutex;
std::optional<std::string> g_auto_exit_override;

// The override comes before the environment, even when it is an empty string. A variable that is
// not valid UTF-8 is treated as not set.
std::optional<std::string> auto_exit_setting() {
  {
    // The inner block releases the lock before the environment is read.
    std::lock_guard lock(g_auto_exit_mutex);
    if (g_auto_exit_override) return g_auto_exit_override;
  }
  const char* v = std::getenv("VARNEX_UI_AUTO_EXIT_MS");
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::uint64_t ui_auto_exit_ms() {
  const auto v = auto_exit_setting();
  if (!v) return 4000;
  // A setting that is not a number falls back to the same 4000 ms as no setting, while "0" is kept
  // as zero.
  return std::min(parse_unsigned(*v).value_or(4000), kMaxAutoExitMs);
}

// Asks only whether a setting exists, not whether it is a number: "abc" counts as forced although
// the delay is then the default.
bool auto_exit_forced() { return auto_exit_setting().has_value(); }

void force_auto_exit(std::string value) {
  std::lock_guard lock(g_auto_exit_mutex);
  g_auto_exit_override = std::move(value);
}

bool simulate_reboot_requested() {
  // The environment variable itself stays as it was; the flag hides it, so clearing the request
  // needs no change to the environment while threads run.
  return !g_simulated_reboot_cleared.load() && env_non_empty("VARNEX_SIMULATE_REBOOT");
}
void clear_simulated_reboot() { g_simulated_reboot_cleared.store(true); }
bool simulate_master_reboot_requested() { return env_non_empty("VARNEX_SIMULATE_MASTER_REBOOT"); }

}  // namespace varnex::installer
