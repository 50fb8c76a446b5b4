#include "desktop/src/services/vm_lifecycle.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::services {

using utils::AppHandle;

VmPhase vm_phase_from_raw(std::uint8_t raw) { return raw > 5 ? VmPhase::Idle : static_cast<VmPhase>(raw); }

std::string_view vm_phase_name(VmPhase phase) {
  switch (phase) {
    case VmPhase::Idle:
      return "Idle";
    case VmPhase::Setup:
      return "Setup";
    case VmPhase::MountUpdate:
      return "MountUpdate";
    case VmPhase::Recovery:
      return "Recovery";
    case VmPhase::EnsureRunning:
      return "EnsureRunning";
    case VmPhase::ShuttingDown:
      return "ShuttingDown";
  }
  return "Idle";
}

std::string VmBusy::message() const {
  return fmt::format("VM is busy ({}) — cannot start {} operation", vm_phase_name(active), vm_phase_name(requested));
}

namespace detail {

bool OperationLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool OperationLock::lock_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto free = [&] { return !held_; };
  const bool taken = deadline ? released_.wait_until(lock, stop, *deadline, free) : released_.wait(lock, stop, free);
  if (!taken) return false;
  held_ = true;
  return true;
}

void OperationLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

}  // namespace detail

VmOperationGuard& VmOperationGuard::operator=(VmOperationGuard&& other) noexcept {
  if (this != &other) {
    end_operation();
    state_ = std::move(other.state_);
    phase_ = other.phase_;
  }
  return *this;
}

void VmOperationGuard::end_operation() {
  if (!state_) return;
  // The phase reads Idle before the lock is free; a caller in between is refused with Idle as the active phase.
  const VmPhase old = vm_phase_from_raw(state_->phase.exchange(static_cast<std::uint8_t>(VmPhase::Idle)));
  VLOG_INFO(kVmLifecycleLogTarget, "[VmLifecycle] Phase {} → Idle (guard dropped)", vm_phase_name(old));
  state_->lock.unlock();
  state_.reset();
}

std::shared_ptr<VmLifecycle> vm_lifecycle(const AppHandle& app) { return app.state().get_or_create<VmLifecycle>(); }

VmLifecycle::VmLifecycle(std::chrono::milliseconds begin_limit)
    : state_(std::make_shared<detail::LifecycleState>()), begin_limit_(begin_limit) {}

VmBeginResult VmLifecycle::try_begin_operation(VmPhase requested) {
  VmPhase active = vm_phase_from_raw(state_->phase.load());
  if (active == VmPhase::Idle) {
    if (state_->lock.try_lock()) {
      state_->phase.exchange(static_cast<std::uint8_t>(requested));
      VLOG_INFO(kVmLifecycleLogTarget, "[VmLifecycle] Phase Idle → {} (try_begin_operation)", vm_phase_name(requested));
      return VmOperationGuard(state_, requested);
    }
    active = vm_phase_from_raw(state_->phase.load());
  }
  record_guard_reject(requested, active);
  return VmBusy{active, requested};
}

std::optional<VmOperationGuard> VmLifecycle::begin_operation(VmPhase requested, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + begin_limit_;
  if (!state_->lock.lock_until(deadline, stop)) {
    if (stop.stop_requested()) return std::nullopt;
    VLOG_ERROR(kVmLifecycleLogTarget,
               "[VmLifecycle] begin_operation({}) timed out after {}s waiting for lock (current phase: {}) — "
               "force-resetting phase to Idle",
               vm_phase_name(requested), std::chrono::duration_cast<std::chrono::seconds>(begin_limit_).count(),
               vm_phase_name(current_phase()));
    state_->phase.exchange(static_cast<std::uint8_t>(VmPhase::Idle));
    if (!state_->lock.lock_until(std::nullopt, stop)) return std::nullopt;
  }
  state_->phase.exchange(static_cast<std::uint8_t>(requested));
  VLOG_INFO(kVmLifecycleLogTarget, "[VmLifecycle] Phase Idle → {} (begin_operation)", vm_phase_name(requested));
  return VmOperationGuard(state_, requested);
}

VmPhase VmLifecycle::current_phase() const { return vm_phase_from_raw(state_->phase.load()); }

void VmLifecycle::request_health_monitor_stop() {
  state_->health_monitor_stop.exchange(true);
  VLOG_INFO(kVmLifecycleLogTarget, "[VmLifecycle] Health monitor stop requested");
}

bool VmLifecycle::health_monitor_stop_requested() const { return state_->health_monitor_stop.load(); }

void record_guard_reject(VmPhase requested, VmPhase active) {
  namespace t = telemetry;
  t::emit_event("vm_lifecycle_guard_reject",
                {t::attr("requested", std::string(vm_phase_name(requested))),
                 t::attr("active", std::string(vm_phase_name(active)))},
                t::EventResult::warning("busy"));
}

}  // namespace varnex::desktop::services
