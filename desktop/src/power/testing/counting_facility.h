// The keep-awake facility for tests: counts what is held right now, records every reason text, and can be told
// to refuse, to fail inside the actor's loop (as a panic), or to take its time with the next request.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/power/actor.h"

namespace varnex::desktop::power::testing {

class CountingFacility : public KeepAwakeFacility {
 public:
  BasicResult<std::unique_ptr<PlatformAssertion>, FacilityFailure> create(const std::string& reason_text) override {
    std::optional<std::chrono::milliseconds> delay;
    {
      std::lock_guard lock(mutex_);
      texts_.push_back(reason_text);
      if (throw_next_) {
        std::string message = std::move(*throw_next_);
        throw_next_.reset();
        throw std::runtime_error(message);
      }
      if (refuse_) return FacilityFailure{"the facility refused", unavailable_};
      delay = std::exchange(delay_next_, std::nullopt);
    }
    if (delay) std::this_thread::sleep_for(*delay);
    ++*held_;
    return std::unique_ptr<PlatformAssertion>(std::make_unique<Held>(held_));
  }

  int held() const { return held_->load(); }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void refuse(bool value) {
    std::lock_guard lock(mutex_);
    refuse_ = value;
  }
  // Refusals as from a machine without the facility at all.
  void refuse_as_unavailable(bool value) {
    std::lock_guard lock(mutex_);
    refuse_ = value;
    unavailable_ = value;
  }
  void throw_on_next(std::string message) {
    std::lock_guard lock(mutex_);
    throw_next_ = std::move(message);
  }
  void delay_next(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_next_ = delay;
  }

 private:
  class Held : public PlatformAssertion {
   public:
    explicit Held(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    ~Held() override { --*count_; }

   private:
    std::shared_ptr<std::atomic<int>> count_;
  };

  mutable std::mutex mutex_;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> texts_;
  bool refuse_ = false;
  bool unavailable_ = false;
  std::optional<std::string> throw_next_;
  std::optional<std::chrono::milliseconds> delay_next_;
};

// An actor on `facility`; it ends with the last copy of the handle.
inline PowerActorHandle spawn_counting_actor(std::shared_ptr<CountingFacility> facility,
                                             PowerActorOptions options = {}) {
  options.facility = std::move(facility);
  auto spawned = spawn_power_actor(std::move(options));
  if (!spawned) throw std::runtime_error(spawned.error());
  return std::move(spawned).value();
}

// What the facility holds once the actor has handled every message sent before this call.
inline int settled_held(const PowerActorHandle& handle, const CountingFacility& facility) {
  (void)handle.snapshot();
  return facility.held();
}

}  // namespace varnex::desktop::power::testing
