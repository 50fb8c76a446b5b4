// The run state of the local runtime in this process, with one owner: whether the distribution and a dockerd of
// ours are up, the tracked dockerd and the port it listens on, the set-up flags, the container phase and which
// monitor tasks run. Nothing of it is saved. Start-up registers one instance as managed state (AppHandle::state());
// tests make their own. Every change of state is a method here, so this file lists every transition.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/tasks/tasks.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/utils/app_handle.h"
#include "common/process/cli.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::platform {

// The container phase the runtime is in, as the events about it name it.
enum class ContainerPhase {
  DockerUnavailable,
  DockerReady,
  OrchestratorStarting,
  OrchestratorHealthy,
  SandboxStarting,
  SandboxReady,
};
std::string_view container_phase_name(ContainerPhase phase);  // "docker_unavailable", ...

void to_json(nlohmann::ordered_json& j, ContainerPhase phase);

// The tracked dockerd: the `wsl.exe` child that runs dockerd in the foreground, with the generation under which
// it was tracked. Held only to put a child in or take it out.
class DockerdProcessSlot {
 public:
  struct Tracked {
    process::Child child;
    std::uint64_t generation = 0;
  };
  // Puts the child in; an older child still there is dropped without a kill (reaped in the background).
  void put(process::Child child, std::uint64_t generation);
  // Takes whatever is there, waiting for the lock as long as needed.
  std::optional<Tracked> take();
  // Takes the child only when it was tracked under `generation`; a newer child stays where it is.
  std::optional<Tracked> take_if(std::uint64_t generation);
  // The clean-up's non-blocking attempt: nothing when the lock is busy, else what was there.
  struct TryTake {
    bool locked = false;
    std::optional<Tracked> tracked;
  };
  TryTake try_take();
  bool holds_child();
  // Tests hold the lock to see the busy paths.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

 private:
  std::mutex mutex_;
  std::optional<Tracked> tracked_;
};

// The handles of the running monitor tasks, so that the close (and tests) stop the tasks that this run state's
// claims belong to.
class MonitorTasks {
 public:
  struct Handles {
    tasks::TaskHandle docker_watcher;
    tasks::TaskHandle snapshot_loop;
    tasks::TaskHandle inspect_loop;
    tasks::TaskHandle orchestrator_tail;
  };
  // A start records its tasks under the lock, so a stop that comes while it spawns sees the new tasks.
  template <typename Change>
  void update(Change&& change) {
    std::lock_guard lock(mutex_);
    change(handles_);
  }
  Handles get() const {
    std::lock_guard lock(mutex_);
    return handles_;
  }

 private:
  mutable std::mutex mutex_;
  Handles handles_;
};

// A dropped dockerd child must not linger as a zombie: it is waited for on the pool.
void reap_in_background(process::Child child);

class RuntimeState {
 public:
  RuntimeState() = default;
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // ---- the distribution and dockerd ---------------------------------------------------------------------------

  // The distribution and a dockerd that this process started are up. The health monitor stops when it is false.
  bool vm_running() const { return vm_running_.load(); }
  // The program itself is stopping or replacing dockerd: the exit watcher then reports no start-up error.
  bool dockerd_stop_expected() const { return dockerd_stop_expected_.load(); }
  // The running dockerd was started by this process (the health monitor decides its repairs on it).
  bool dockerd_owned_by_app() const { return dockerd_owned_by_app_.load(); }
  // dockerd has been started at least once in this process; never cleared.
  bool dockerd_ever_started() const { return dockerd_ever_started_.load(); }
  // The TCP port the latest dockerd was asked to listen on; 0 until the first allocation.
  std::uint16_t dockerd_port() const { return dockerd_port_.load(); }
  // The tracked dockerd child.
  DockerdProcessSlot& dockerd_process() { return dockerd_process_; }

  // Each start attempt of dockerd records the port it asks for before it starts.
  void set_dockerd_port(std::uint16_t port) { dockerd_port_.exchange(port); }
  // The program is about to stop or replace dockerd (set-up, repair, clean-up).
  void expect_dockerd_stop() { dockerd_stop_expected_.exchange(true); }
  // A replacement that could not be started: the stop is no longer the program's own doing.
  void withdraw_expected_stop() { dockerd_stop_expected_.exchange(false); }
  // The dockerd being started is this process's own.
  void mark_dockerd_owned() { dockerd_owned_by_app_.exchange(true); }
  // Marks a freshly started dockerd as the one this process runs: sets dockerd_ever_started, clears
  // dockerd_stop_expected, sets vm_running and puts the child into the slot under a new generation, all in one
  // step that no exit watcher of an earlier dockerd can interleave with. Returns the generation, which ties the
  // exit watcher to this process. Every start that replaces dockerd (the distribution start, the setup
  // pipeline's and the health monitor's restarts) goes through here.
  std::uint64_t track_started_dockerd(process::Child child);
  // The generation of the dockerd tracked last (0 before the first).
  std::uint64_t current_dockerd_generation() const;
  // The health monitor restarted dockerd itself: it is ours, no stop is expected and the runtime is up.
  void adopt_restarted_dockerd();
  // The exit watcher of `generation` could not wait for its child: when that dockerd is still the current one
  // the runtime counts as down. Whether it was the current one.
  bool dockerd_wait_failed(std::uint64_t generation);
  // The dockerd of `generation` ended. When it is the current one the runtime counts as down and the
  // stop-expected flag is consumed and returned; the end of a dockerd that a newer one replaced is an expected
  // stop (true).
  bool dockerd_exited(std::uint64_t generation);
  // The runtime is up without a tracked dockerd: only tests stand it up this way.
  void mark_vm_running() { vm_running_.exchange(true); }
  // The runtime is down: clean-up, reset, or a distribution that can no longer run.
  void mark_vm_stopped() { vm_running_.exchange(false); }

  // ---- the distribution's close ---------------------------------------------------------------------------------

  // Any command run inside the distribution starts it when it is stopped. A background use of the distribution
  // (the engine's address look-up, a dockerd start, a repair) holds a DistroUse while its command starts; the
  // close refuses new ones and waits for those in flight before it terminates the distribution, so nothing
  // starts the distribution again once it is down.
  class DistroUse {
   public:
    DistroUse(DistroUse&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    DistroUse& operator=(DistroUse&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    DistroUse(const DistroUse&) = delete;
    DistroUse& operator=(const DistroUse&) = delete;
    ~DistroUse() { release(); }

   private:
    friend class RuntimeState;
    void release() noexcept;
    explicit DistroUse(const RuntimeState* state) : state_(state) {}
    const RuntimeState* state_;
  };
  // Nothing once the close has begun.
  std::optional<DistroUse> use_distro() const;
  // The close has begun: no background task may start the distribution any more.
  bool distro_closed() const;
  // Refuses every later use_distro() and waits at most `limit` for the uses in flight; true when none is left.
  bool close_distro(std::chrono::milliseconds limit);

  // How long the distribution has been seen uninstalling, on the steady clock.
  UninstallingTimer& uninstalling_timer() { return uninstalling_timer_; }

  // ---- the set-up ---------------------------------------------------------------------------------------------

  // A distribution import is under way (set by the distribution start, cleared when the set-up returns).
  bool setup_in_progress() const { return setup_in_progress_.load(); }
  // The last set-up failed.
  bool setup_failed() const { return setup_failed_.load(); }
  void begin_setup() { setup_failed_.exchange(false); }
  void begin_import() { setup_in_progress_.exchange(true); }
  void end_setup(bool succeeded) {
    setup_in_progress_.exchange(false);
    if (!succeeded) setup_failed_.exchange(true);
  }

  // ---- the container phase --------------------------------------------------------------------------------------

  // The current ContainerPhase as its number (a stored value above 5 reads as docker_unavailable).
  std::uint8_t container_phase_value() const { return container_phase_.load(); }
  // The error detail of the last container-status-changed (absent when it had none).
  std::optional<std::string> phase_error_detail() const;
  void set_container_phase(ContainerPhase phase) { container_phase_.exchange(static_cast<std::uint8_t>(phase)); }
  // Any stored number, as tests need to see how a value out of range reads.
  void set_container_phase_value(std::uint8_t value) { container_phase_.exchange(value); }
  void set_phase_error_detail(std::optional<std::string> detail);
  // True the first time only: `time_to_workspace_ready` is recorded once per process.
  bool claim_time_to_ready() { return !time_to_ready_recorded_.exchange(true); }

  // ---- the monitor tasks, at most one of each -------------------------------------------------------------------

  bool health_monitor_spawned() const { return health_monitor_spawned_.load(); }
  // True when the caller may start the health monitor; the monitor releases it itself when it stops.
  bool claim_health_monitor() { return !health_monitor_spawned_.exchange(true); }
  void release_health_monitor() { health_monitor_spawned_.exchange(false); }

  // Each guard clears its flag when dropped, however its task ends.
  bool docker_watcher_spawned() const { return watcher_spawned_.load(); }
  std::optional<tasks::FlagGuard> claim_docker_watcher() { return tasks::FlagGuard::try_acquire(watcher_spawned_); }
  bool snapshot_loop_spawned() const { return snapshot_spawned_.load(); }
  std::optional<tasks::FlagGuard> claim_snapshot_loop() { return tasks::FlagGuard::try_acquire(snapshot_spawned_); }
  bool inspect_loop_running() const { return inspect_loop_running_.load(); }
  std::optional<tasks::FlagGuard> claim_inspect_loop() { return tasks::FlagGuard::try_acquire(inspect_loop_running_); }
  bool orchestrator_tail_running() const { return orchestrator_tail_running_.load(); }
  std::optional<tasks::FlagGuard> claim_orchestrator_tail() {
    return tasks::FlagGuard::try_acquire(orchestrator_tail_running_);
  }
  // The tasks started under those claims.
  MonitorTasks& monitor_tasks() { return monitor_tasks_; }

  // The snapshot loop's fingerprint of the containers. Records `hash`; returns the one before it.
  std::uint64_t exchange_snapshot_hash(std::uint64_t hash) { return last_snapshot_hash_.exchange(hash); }
  // The number of ticks in a row the fingerprint stayed the same, counting this one.
  std::uint64_t count_unchanged_snapshot() { return snapshot_unchanged_ticks_.fetch_add(1) + 1; }
  void reset_unchanged_snapshots() { snapshot_unchanged_ticks_.store(0); }

 private:
  std::atomic<bool> vm_running_{false};
  std::atomic<bool> dockerd_stop_expected_{false};
  std::atomic<bool> dockerd_owned_by_app_{false};
  std::atomic<bool> dockerd_ever_started_{false};
  std::atomic<std::uint16_t> dockerd_port_{0};
  DockerdProcessSlot dockerd_process_;
  // Serialises the hand-over from one dockerd to the next against the exit watchers, so a watcher never reads
  // the generation and then changes the run state of a dockerd that was tracked in between.
  mutable std::mutex transition_;
  std::uint64_t generation_ = 0;  // guarded by transition_

  mutable std::mutex distro_use_mutex_;
  mutable std::condition_variable distro_use_ended_;
  mutable int distro_uses_ = 0;  // guarded by distro_use_mutex_
  bool distro_closed_ = false;   // guarded by distro_use_mutex_
  UninstallingTimer uninstalling_timer_;

  std::atomic<bool> setup_in_progress_{false};
  std::atomic<bool> setup_failed_{false};

  std::atomic<std::uint8_t> container_phase_{0};
  mutable std::mutex detail_mutex_;
  std::optional<std::string> phase_error_detail_;  // guarded by detail_mutex_
  std::atomic<bool> time_to_ready_recorded_{false};

  std::atomic<bool> health_monitor_spawned_{false};
  std::atomic<bool> watcher_spawned_{false};
  std::atomic<bool> snapshot_spawned_{false};
  std::atomic<bool> inspect_loop_running_{false};
  std::atomic<bool> orchestrator_tail_running_{false};
  MonitorTasks monitor_tasks_;
  std::atomic<std::uint64_t> last_snapshot_hash_{0};
  std::atomic<std::uint64_t> snapshot_unchanged_ticks_{0};
};

// The runtime state registered in the application's state registry; a programming error when none is.
std::shared_ptr<RuntimeState> runtime_state(const utils::AppHandle& app);

}  // namespace varnex::desktop::platform
