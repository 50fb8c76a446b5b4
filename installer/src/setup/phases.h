// The stage-1 vocabulary every step and the window share: the six phases with their texts, the arithmetic of
// the overall percentage, byte sizes and rate smoothing, the two process-wide progress flags, and the switches
// read from the command line and the environment (test pacing, simulated reboots).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::installer {

// In the order a plan runs them; the ordinal is stored as one byte.
enum class Phase : std::uint8_t {
  RemoveLegacyInstalls = 0,
  DownloadImage = 1,
  EnableWsl = 2,
  SetWsl2Default = 3,
  InstallMaster = 4,
  FinishMarkers = 5,
};
inline constexpr Phase kAllPhases[] = {Phase::RemoveLegacyInstalls, Phase::DownloadImage, Phase::EnableWsl,
                                       Phase::SetWsl2Default,       Phase::InstallMaster, Phase::FinishMarkers};

std::string_view phase_id(Phase phase);
std::string_view phase_label(Phase phase);
std::string_view repair_phase_label(Phase phase);
// Shown when the phase reported success but its component is still unhealthy.
std::string_view phase_explanation(Phase phase);
std::optional<Phase> phase_from_id(std::string_view id);

// 100 for an empty plan; otherwise (min(index, total-1) * 100 + min(percent, 100)) / total, at most 100.
std::uint32_t overall_percent(std::uint32_t step_index, std::uint32_t step_total, std::uint32_t step_percent);
// "512 B", "1.5 KB", ... up to "TB".
std::string format_bytes(std::uint64_t bytes);
// 0.7 * previous + 0.3 * sample, rounded half away from zero; the sample alone without a previous rate.
std::uint64_t smooth_rate(std::optional<std::uint64_t> previous, std::uint64_t sample);

// The plan without `install_master` and `finish_markers`, the rest in order (a simulated master reboot puts
// `install_master` back at the front itself).
std::vector<Phase> without_master_phases(std::span<const Phase> plan);

// ---- Process-wide progress flags -----------------------------------------------------------------------------

// Only "download_image" and "diagnose" leave the system as it is.
bool is_non_changing_phase(std::string_view phase);
// The close guard: true while the last emitted record belongs to a phase that changes the system.
bool system_changing();
void set_system_changing(bool value);
bool error_emitted();
void set_error_emitted();
void reset_error_emitted();

// ---- Switches --------------------------------------------------------------------------------------------------

bool has_repair_flag();
bool has_wizard_flag();

// The longest test pacing delay honoured: a larger figure is cut to it.
inline constexpr std::uint64_t kMaxUiPaceMs = 60000;
// VARNEX_UI_SLOW: milliseconds, trimmed and parsed as an unsigned number; 0 when unset or not a number.
std::uint64_t ui_pace_ms();
// Sleeps for ui_pace_ms() (at most a minute).
void ui_pace();
// VARNEX_UI_AUTO_EXIT_MS the same way; 4000 when unset or not a number.
// At most kMaxAutoExitMs.
std::uint64_t ui_auto_exit_ms();
inline constexpr std::uint64_t kMaxAutoExitMs = 10 * 60 * 1000;
// A driver's forced auto-exit: VARNEX_UI_AUTO_EXIT_MS set to any valid UTF-8 text (even an empty or
// non-numeric one), or the value force_auto_exit fixed for the process.
bool auto_exit_forced();
// Forces the auto-exit for the rest of the process with this value, leaving the environment alone.
void force_auto_exit(std::string value);
// Parses a trimmed unsigned decimal number; nothing for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// VARNEX_SIMULATE_REBOOT set to a non-empty value, unless a resumed run cleared the switch for this process
// (the simulated restart happens only once).
bool simulate_reboot_requested();
void clear_simulated_reboot();
// VARNEX_SIMULATE_MASTER_REBOOT set to a non-empty value.
bool simulate_master_reboot_requested();

}  // namespace varnex::installer
