// One whole-VM operation at a time (a repair, a reset, a shutdown): the operation guard and the phase that
// tells everybody else which operation runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::services {

inline constexpr const char* kVmLifecycleLogTarget = "varnex_desktop_lib::services::vm_lifecycle";

enum class VmPhase : std::uint8_t {
  Idle = 0,
  Setup = 1,
  MountUpdate = 2,
  Recovery = 3,
  EnsureRunning = 4,
  ShuttingDown = 5
};

// A stored byte above 5 reads as Idle.
VmPhase vm_phase_from_raw(std::uint8_t raw);
std::string_view vm_phase_name(VmPhase phase);

// The refusal of try_begin_operation.
struct VmBusy {
  VmPhase active;  // what was running, as seen at the refusal
  VmPhase requested;
  // "VM is busy ({active}) — cannot start {requested} operation"
  std::string message() const;
};

namespace detail {

// A lock that any thread may release: the guard that holds it moves between tasks and threads.
class OperationLock {
 public:
  bool try_lock();
  // Waits until the lock is taken (true), the deadline (if any) passes or a stop is requested (false).
  bool lock_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
};

struct LifecycleState {
  OperationLock lock;
  std::atomic<std::uint8_t> phase{0};
  std::atomic<bool> health_monitor_stop{false};
};

}  // namespace detail

// The held operation lock. Dropping it ends the operation: the phase returns to Idle, then the lock is freed.
class VmOperationGuard {
 public:
  VmOperationGuard(VmOperationGuard&& other) noexcept : state_(std::move(other.state_)), phase_(other.phase_) {}
  VmOperationGuard& operator=(VmOperationGuard&& other) noexcept;
  VmOperationGuard(const VmOperationGuard&) = delete;
  VmOperationGuard& operator=(const VmOperationGuard&) = delete;
  ~VmOperationGuard() { end_operation(); }

  // The phase this guard entered.
  VmPhase phase() const { return phase_; }

 private:
  friend class VmLifecycle;
  VmOperationGuard(std::shared_ptr<detail::LifecycleState> state, VmPhase phase)
      : state_(std::move(state)), phase_(phase) {}
  void end_operation();

  std::shared_ptr<detail::LifecycleState> state_;
  VmPhase phase_;
};

// A guard or the refusal.
class VmBeginResult {
 public:
  VmBeginResult(VmOperationGuard guard) : v_(std::move(guard)) {}
  VmBeginResult(VmBusy busy) : v_(busy) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  VmOperationGuard& guard() { return std::get<0>(v_); }
  VmOperationGuard take_guard() && { return std::move(std::get<0>(v_)); }
  const VmBusy& busy() const { return std::get<1>(v_); }

 private:
  std::variant<VmOperationGuard, VmBusy> v_;
};

class VmLifecycle {
 public:
  static constexpr std::chrono::seconds kBeginOperationLimit{600};

  // `begin_limit` replaces the 600-second wait of begin_operation (tests).
  explicit VmLifecycle(std::chrono::milliseconds begin_limit = kBeginOperationLimit);

  // Never waits: a guard when the phase is Idle and the lock is free; otherwise records
  // `vm_lifecycle_guard_reject` and refuses.
  VmBeginResult try_begin_operation(VmPhase requested);

  // Waits for the lock. After the limit it logs, forces the phase to Idle and waits on without a limit. Never
  // refuses; nothing only when `stop` is requested before the lock is taken.
  std::optional<VmOperationGuard> begin_operation(VmPhase requested, std::stop_token stop = {});

  VmPhase current_phase() const;

  // Sets the health-monitor stop request (never cleared) and logs it.
  void request_health_monitor_stop();
  bool health_monitor_stop_requested() const;

 private:
  std::shared_ptr<detail::LifecycleState> state_;
  std::chrono::milliseconds begin_limit_;
};

// The application's record, made on its first use: the whole-VM operations of one application exclude each other.
std::shared_ptr<VmLifecycle> vm_lifecycle(const utils::AppHandle& app);

// The telemetry record of a refusal: `vm_lifecycle_guard_reject` {requested, active}, result fail, reason busy.
void record_guard_reject(VmPhase requested, VmPhase active);

}  // namespace varnex::desktop::services
