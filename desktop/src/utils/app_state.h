// What the application keeps about its own run: when it started, since when the container phase holds, and
// whether a close is under way. Nothing of it is saved. Start-up registers one instance as managed state
// (AppHandle::state()); tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::utils {

class AppState {
 public:
  // Milliseconds since the Unix epoch, 0 while unset.
  std::uint64_t start_time_ms() const { return start_time_ms_.load(); }
  std::uint64_t container_phase_since_ms() const { return container_phase_since_ms_.load(); }
  // Set-up records the start, once: both times are set only while still unset.
  void record_start(std::uint64_t now_ms) {
    std::uint64_t unset = 0;
    start_time_ms_.compare_exchange_strong(unset, now_ms);
    unset = 0;
    container_phase_since_ms_.compare_exchange_strong(unset, now_ms);
  }
  // The container phase changed at `now_ms`; the time the previous phase was entered (0 when unset).
  std::uint64_t enter_container_phase(std::uint64_t now_ms) { return container_phase_since_ms_.exchange(now_ms); }

  // Set by the first close request of a window and never cleared: a close cannot be cancelled, and of any
  // number of close requests exactly one starts the clean-up.
  bool close_in_progress() const { return close_in_progress_.load(); }
  // True for the request that begins the close; false for every later one.
  bool begin_close() { return !close_in_progress_.exchange(true); }

 private:
  std::atomic<std::uint64_t> start_time_ms_{0};
  std::atomic<std::uint64_t> container_phase_since_ms_{0};
  std::atomic<bool> close_in_progress_{false};
};

// The app state registered in the application's state registry; a programming error when none is.
inline std::shared_ptr<AppState> app_state(const AppHandle& app) { return app.state().get<AppState>(); }

}  // namespace varnex::desktop::utils
