// The state of `varnex-vm` as `wsl --list --verbose` reports it, and the check that turns a distribution stuck
// in "Uninstalling" for five minutes into an error the user can act on.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace varnex::desktop::platform {

inline constexpr const char* kWindowsLogTarget = "varnex_desktop_lib::utils::local_runtime::windows";

// How long a distribution may stay in "Uninstalling" before the check fails, and how often it warns meanwhile.
inline constexpr std::chrono::seconds kUninstallingThreshold{300};
inline constexpr std::chrono::seconds kUninstallingWarnInterval{60};

struct DistroState {
  enum class Kind { Running, Stopped, Installing, Uninstalling, Converting, Unknown };
  Kind kind = Kind::Unknown;
  std::string word;  // the state word as listed; what Unknown carries

  // The known words map to their variant (exact case); anything else is Unknown with the word.
  static DistroState from_word(std::string_view word);
  // The variant's name; Unknown("Exporting") for an unknown word (the word in its escaped, quoted form).
  std::string display() const;

  bool operator==(const DistroState& other) const {
    return kind == other.kind && (kind != Kind::Unknown || word == other.word);
  }
};

// "Some(Running)", "Some(Unknown(\"Exporting\"))" or "None".
std::string optional_state_display(const std::optional<DistroState>& state);

// The state of `name` in decoded `wsl --list --verbose` text: the first line (the header) is skipped; a line
// counts when, trimmed and without its leading '*' marks, its first word is `name` and a second word follows.
std::optional<DistroState> parse_distro_state(std::string_view list_text, std::string_view name);

// How long `varnex-vm` has been seen uninstalling. The clock is injectable; the program uses the run state's
// timer on the steady clock (RuntimeState::uninstalling_timer).
class UninstallingTimer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit UninstallingTimer(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Feeds one reading: Uninstalling starts or continues the count (warning at most once a minute) and fails
  // with the user's advice once the threshold is reached; any other reading, or none, clears the count.
  Status observe(const std::optional<DistroState>& state);

 private:
  Clock now_;
  // Always locked in this order: first_seen_mutex_, then last_warned_mutex_.
  std::mutex first_seen_mutex_;
  std::optional<std::chrono::steady_clock::time_point> first_seen_;
  std::mutex last_warned_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_warned_;
};

// Runs `wsl --list --verbose` (no recovery), reads the state of `varnex-vm` and feeds `timer`. Success carries
// the state read (none when the list cannot be run or does not name the distribution); the only error is the
// stuck-uninstalling advice.
Result<std::optional<DistroState>> check_distro_stuck_uninstalling(UninstallingTimer& timer);

}  // namespace varnex::desktop::platform
