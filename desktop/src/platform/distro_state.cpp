/*
 * Reads the distribution's state from `wsl --list --verbose` and reports an error once it has
 * stayed in Uninstalling for too long. check_distro_stuck_uninstalling runs the listing, has the
 * row for the distribution parsed and passes the result to an UninstallingTimer. The timer belongs
 * to the caller and must be the same one from poll to poll, because it holds the time of the first
 * sighting. Any other state, or none, clears it.
 */
#include "desktop/src/platform/distro_state.h"

#include <fmt/format.h>

#include <vector>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "common/wsl/wsl_commands.h"

namespace varnex::desktop::platform {
namespace {

// A fixed set does not depend on the locale and accepts negative char values, for which
// std::isspace is undefined.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into `s`, so they are valid only as long as its text. Runs of blanks count as
// one separator: "varnex-vm   Stopped  2" gives three words.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    // After trailing blanks both indexes are at the end, and this test keeps an empty word out.
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// from_word compares against these texts, so they must stay spelled exactly as wsl.exe prints
// them.
std::string_view kind_name(DistroState::Kind kind) {
  switch (kind) {
    case DistroState::Kind::Running:
      return "Running";
    case DistroState::Kind::Stopped:
      return "Stopped";
    case DistroState::Kind::Installing:
      return "Installing";
    case DistroState::Kind::Uninstalling:
      return "Uninstalling";
    case DistroState::Kind::Converting:
      return "Converting";
    case DistroState::Kind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

}  // namespace

// The match is exact and case-sensitive: "Stopped" gives Stopped, while "stopped" gives Unknown.
// The word is kept so that display() can show what was really read.
DistroState DistroState::from_word(std::string_view word) {
  for (Kind kind : {Kind::Running, Kind::Stopped, Kind::Installing, Kind::Uninstalling, Kind::Converting}) {
    if (word == kind_name(kind)) return DistroState{kind, std::string(word)};
  }
  return DistroState{Kind::Unknown, std::string(word)};
}

std::string DistroState::display() const {
  if (kind == Kind::Unknown) return fmt::format("Unknown({})", text::debug_text(word));
  return std::string(kind_name(kind));
}

std::string optional_state_display(const std::optional<DistroState>& state) {
  return state ? fmt::format("Some({})", state->display()) : std::string("None");
}

// For the row "* varnex-vm Running 2" the star of the default distribution is removed, the first
// word matches the name and the second gives Running. The result is empty when no row matches. A
// name containing a blank cannot match, since it is compared with a single word.
std::optional<DistroState> parse_distro_state(std::string_view list_text, std::string_view name) {
  bool header = true;
  while (!list_text.empty()) {
    const std::size_t lf = list_text.find('\n');
    // Without a line feed the count is npos, which takes the rest of the text, so a last line
    // without an end is still read.
    std::string_view line = list_text.substr(0, lf);
    list_text = lf == std::string_view::npos ? std::string_view() : list_text.substr(lf + 1);
    if (header) {
      header = false;
      continue;
    }
    // Trimming comes first so that an indented star is at the front when the next line looks for
    // it.
    line = text::trim_ascii_space(line);
    while (!line.empty() && line.front() == '*') line.remove_prefix(1);
    const auto words = words_of(line);
    if (words.size() >= 2 && words[0] == name) return DistroState::from_word(words[1]);
  }
  return std::nullopt;
}

UninstallingTimer::UninstallingTimer(Clock now) : now_(std::move(now)) {}

// Returns an error once the state has lasted for the threshold, and success before that. The timer
// is not cleared on error, so further polls in the same state fail again.
Status UninstallingTimer::observe(const std::optional<DistroState>& state) {
  const long long threshold = kUninstallingThreshold.count();
  if (state && state->kind == DistroState::Kind::Uninstalling) {
    // Both branches take first_seen_mutex_ before last_warned_mutex_; a different order in one of
    // them could deadlock two callers.
    std::lock_guard first_lock(first_seen_mutex_);
    std::lock_guard warned_lock(last_warned_mutex_);
    const auto now = now_();
    if (!first_seen_) {
      VLOG_WARN(kWindowsLogTarget,
                "[Windows] WSL distro '{}' is in 'Uninstalling' state — will report error if stuck for {}s",
                wsl::kDistroName, threshold);
      first_seen_ = now;
      // Counts the first message as a warning, so the "still in" line waits for a full interval.
      last_warned_ = now;
    }
    // Whole seconds, rounded down: 59.9 seconds count as 59.
    const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *first_seen_).count();
    if (!last_warned_ || now - *last_warned_ >= kUninstallingWarnInterval) {
      VLOG_WARN(kWindowsLogTarget,
                "[Windows] WSL distro '{}' still in 'Uninstalling' state ({}s elapsed, threshold: {}s)", wsl::kDistroName,
                elapsed, threshold);
      last_warned_ = now;
    }
    if (elapsed < threshold) return {};
    VLOG_ERROR(kWindowsLogTarget,
               "[Windows] WSL distro '{}' has been stuck in 'Uninstalling' state for {}s (threshold: {}s) — "
               "treating as error",
               wsl::kDistroName, elapsed, threshold);
    return err(fmt::format(
        "WSL distro '{}' has been stuck in 'Uninstalling' state for over {} minutes. Please restart your computer "
        "to clear the stuck WSL state, then try again.",
        wsl::kDistroName, threshold / 60));
  }

  std::lock_guard first_lock(first_seen_mutex_);
  // Logs and clears only after an earlier sighting, so ordinary polls stay silent. A later
  // Uninstalling then starts again from zero.
  if (first_seen_) {
    VLOG_INFO(kWindowsLogTarget,
              "[Windows] WSL distro '{}' is no longer in 'Uninstalling' state (now: {}) — resetting stuck timer",
              wsl::kDistroName, optional_state_display(state));
    first_seen_.reset();
    std::lock_guard warned_lock(last_warned_mutex_);
    last_warned_.reset();
  }
  return {};
}

// An empty result covers both a listing that failed and a distribution that is not listed; only
// the log tells them apart.
Result<std::optional<DistroState>> check_distro_stuck_uninstalling(UninstallingTimer& timer) {
  std::optional<DistroState> state;
  auto listed = wsl::run_wsl({"--list", "--verbose"});
  if (!listed) {
    VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] Failed to run wsl --list --verbose: {}", listed.error().display());
  } else {
    state = parse_distro_state(text::decode_wsl_output(listed->stdout), wsl::kDistroName);
    if (state) {
      VLOG_DEBUG(wsl::kWslLogTarget, "[WslPlatform] Distro '{}' state: {}", wsl::kDistroName, state->display());
    } else {
      VLOG_DEBUG(wsl::kWslLogTarget, "[WslPlatform] Distro '{}' not found in --list --verbose output", wsl::kDistroName);
    }
  }
  // Called even without a state, because that is what clears an earlier sighting.
  if (auto stuck = timer.observe(state); !stuck) return err(stuck.error());
  return state;
}

}  // namespace varnex::desktop::platform
