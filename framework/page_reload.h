// When a window whose web process was lost gets its page reloaded: a few times within a window of time, so a
// page that brings its web process down again and again is not reloaded in a loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace varnex::framework {

inline constexpr std::size_t kPageReloadsPerWindow = 3;
inline constexpr std::chrono::seconds kPageReloadWindow{60};

// Notes a reload at `now` when fewer than the limit happened within the window before it (older ones are
// forgotten); false, noting nothing, when the limit is reached.
inline bool note_page_reload(std::deque<std::chrono::steady_clock::time_point>& reloads,
                             std::chrono::steady_clock::time_point now,
                             std::size_t limit = kPageReloadsPerWindow,
                             std::chrono::steady_clock::duration window = kPageReloadWindow) {
  while (!reloads.empty() && now - reloads.front() >= window) reloads.pop_front();
  if (reloads.size() >= limit) return false;
  reloads.push_back(now);
  return true;
}

}  // namespace varnex::framework
