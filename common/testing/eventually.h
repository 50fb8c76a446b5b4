// Waiting in a test for what another thread or process brings about: one bounded poll of a condition, so no test
// writes its own loop and none can wait without end.
#pragma once

#include <chrono>
#include <thread>

namespace varnex::testing_support {

// Asks `done` every `pause` until it holds or `limit` has passed; true when it held. It is asked once more when
// the time is up, so a condition that came true during the last pause still counts.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
  }
  return static_cast<bool>(done());
}

}  // namespace varnex::testing_support
