/*
 * Keeps the parts of the run state that need a lock: the dockerd child with its generation, the
 * count of distribution uses and the phase's error detail. Each tracked dockerd gets the next
 * generation, and its exit watcher hands that number back, so late news of a replaced dockerd
 * leaves the state of the newer one alone. Tracking takes transition_ first and the slot's mutex
 * inside it. The distribution's uses and its close share a mutex of their own, with a condition
 * variable that wakes the close as uses end.
 */
#include "desktop/src/platform/runtime_state.h"

#include <utility>

namespace varnex::desktop::platform {

using utils::AppHandle;

void reap_in_background(process::Child child) {
  // The shared pointer keeps the task copyable even if the child can only be moved, and keeps the
  // child alive until wait() returns.
  auto shared = std::make_shared<process::Child>(std::move(child));
  tasks::helper_pool().post([shared] { (void)shared->wait(); });
}

// ---- DockerdProcessSlot ---------------------------------------------------------------------------------------

void DockerdProcessSlot::put(process::Child child, std::uint64_t generation) {
  // Declared outside the locked block so that the older child is handed to the pool after the
  // mutex is free again.
  std::optional<Tracked> older;
  {
    std::lock_guard lock(mutex_);
    older = std::exchange(tracked_, Tracked{std::move(child), generation});
  }
  if (older) reap_in_background(std::move(older->child));
}

std::optional<DockerdProcessSlot::Tracked> DockerdProcessSlot::take() {
  std::lock_guard lock(mutex_);
  // Moving out of the optional would leave it engaged with a moved-from child; the exchange
  // empties it, so a second take() gets nothing.
  return std::exchange(tracked_, std::nullopt);
}

std::optional<DockerdProcessSlot::Tracked> DockerdProcessSlot::take_if(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!tracked_ || tracked_->generation != generation) return std::nullopt;
  return std::exchange(tracked_, std::nullopt);
}

bool DockerdProcessSlot::holds_child() {
  std::lock_guard lock(mutex_);
  return tracked_.has_value();
}

DockerdProcessSlot::TryTake DockerdProcessSlot::try_take() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // locked stays false here, which tells a busy slot from an empty one: that gives true with no
  // child.
  if (!lock.owns_lock()) return {};
  return {true, std::exchange(tracked_, std::nullopt)};
}

// ---- RuntimeState ---------------------------------------------------------------------------------------------

std::uint64_t RuntimeState::track_started_dockerd(process::Child child) {
  std::lock_guard lock(transition_);
  dockerd_ever_started_.exchange(true);
  dockerd_stop_expected_.exchange(false);
  // Incremented before use, so the first dockerd gets 1 and 0 never names a tracked one.
  const std::uint64_t generation = ++generation_;
  vm_running_.exchange(true);
  dockerd_process_.put(std::move(child), generation);
  return generation;
}

std::uint64_t RuntimeState::current_dockerd_generation() const {
  std::lock_guard lock(transition_);
  return generation_;
}

void RuntimeState::adopt_restarted_dockerd() {
  dockerd_owned_by_app_.exchange(true);
  dockerd_stop_expected_.exchange(false);
  vm_running_.exchange(true);
}

bool RuntimeState::dockerd_wait_failed(std::uint64_t generation) {
  std::lock_guard lock(transition_);
  const bool current = generation_ == generation;
  if (current) vm_running_.exchange(false);
  return current;
}

bool RuntimeState::dockerd_exited(std::uint64_t generation) {
  std::lock_guard lock(transition_);
  // If 3 has replaced 2, the exit of 2 returns true here and leaves both flags as 3 needs them.
  if (generation_ != generation) return true;
  vm_running_.exchange(false);
  // Reading and clearing in one step lets an announced stop excuse one exit only; the next
  // unannounced one returns false.
  return dockerd_stop_expected_.exchange(false);
}

// ---- the distribution's close ---------------------------------------------------------------------------------

void RuntimeState::DistroUse::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->distro_use_mutex_);
    --state_->distro_uses_;
  }
  state_->distro_use_ended_.notify_all();
  state_ = nullptr;
}

std::optional<RuntimeState::DistroUse> RuntimeState::use_distro() const {
  std::lock_guard lock(distro_use_mutex_);
  if (distro_closed_) return std::nullopt;
  ++distro_uses_;
  // The temporary is moved into the optional, which nulls its pointer, so its destructor does not
  // take back the use just counted.
  return DistroUse(this);
}

bool RuntimeState::distro_closed() const {
  std::lock_guard lock(distro_use_mutex_);
  return distro_closed_;
}

bool RuntimeState::close_distro(std::chrono::milliseconds limit) {
  std::unique_lock lock(distro_use_mutex_);
  distro_closed_ = true;
  // The wait gives up the mutex, so release() can count down meanwhile. With no uses it returns at
  // once; after a timeout the distribution stays closed.
  return distro_use_ended_.wait_for(lock, limit, [this] { return distro_uses_ == 0; });
}

std::optional<std::string> RuntimeState::phase_error_detail() const {
  std::lock_guard lock(detail_mutex_);
  return phase_error_detail_;
}

void RuntimeState::set_phase_error_detail(std::optional<std::string> detail) {
  std::lock_guard lock(detail_mutex_);
  phase_error_detail_ = std::move(detail);
}

std::shared_ptr<RuntimeState> runtime_state(const AppHandle& app) { return app.state().get<RuntimeState>(); }

std::string_view container_phase_name(ContainerPhase phase) {
  switch (phase) {
    case ContainerPhase::DockerUnavailable: return "docker_unavailable";
    case ContainerPhase::DockerReady: return "docker_ready";
    case ContainerPhase::OrchestratorStarting: return "orchestrator_starting";
    case ContainerPhase::OrchestratorHealthy: return "orchestrator_healthy";
    case ContainerPhase::SandboxStarting: return "sandbox_starting";
    case ContainerPhase::SandboxReady: return "sandbox_ready";
  }
  // Reached by a number cast to the enum without a matching enumerator, such as 6.
  return "docker_unavailable";
}

void to_json(nlohmann::ordered_json& j, ContainerPhase phase) { j = std::string(container_phase_name(phase)); }

}  // namespace varnex::desktop::platform
