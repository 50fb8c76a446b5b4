// The container engine health monitor: while the local runtime runs, one task checks dockerd and containerd,
// keeps the container phase current and repairs what it finds broken, in escalating steps (compose-up of the
// orchestrator, dockerd restart, rebuild of a corrupted distribution).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime::windows {

inline constexpr std::uint32_t kContainerdConfirmations = 2;
inline constexpr std::uint32_t kCorruptionConfirmations = 2;
inline constexpr std::uint32_t kRegressionPolls = 2;

// The monitor's own counters and this cycle's observations; private to the monitor task.
struct HealthMonitorState {
  std::chrono::milliseconds poll_interval{std::chrono::seconds(30)};
  std::uint64_t cycle = 0;
  std::uint32_t corruption_confirmations = 0;     // saturating
  std::uint32_t containerd_unreachable_count = 0;  // saturating
  std::uint32_t regression_polls = 0;
  bool ping_ok = false;
  std::optional<bool> containerd_ok;
  platform::ContainerPhase prev_phase = platform::ContainerPhase::DockerUnavailable;
  platform::ContainerPhase derived_phase = platform::ContainerPhase::DockerUnavailable;
  bool regression_detected = false;
};

// Adds one without wrapping.
std::uint32_t saturating_increment(std::uint32_t value);

// Whether a derived docker_ready is a fall from a running orchestrator: after orchestrator_starting or later, or
// with an "Orchestrator container exited" detail; otherwise only when `runtime_expected` (a project is open, the
// VM is idle and the runtime environment is complete) answers true. Any other derived phase is no regression.
bool is_container_regression(platform::ContainerPhase prev, platform::ContainerPhase derived, const std::optional<std::string>& detail,
                             const std::function<bool()>& runtime_expected);

// The cause recorded with `mount_auto_recovery` when a compose-up is due.
std::string regression_cause(platform::ContainerPhase prev, platform::ContainerPhase derived, const std::optional<std::string>& detail);

// One containerd reading after an answered ping. Updates the state (and logs the warning); true when the count
// has just reached the confirmation threshold, i.e. dockerd must be restarted in this cycle.
bool observe_containerd(HealthMonitorState& state, std::optional<bool> containerd_ready);

// One corruption probe. Updates the counter (and logs); true when a rebuild is due now.
bool observe_corruption_probe(HealthMonitorState& state, bool signature);

// The engine as the monitor asks it: a ping and the version report behind the containerd check.
class EngineProbe {
 public:
  virtual ~EngineProbe() = default;
  virtual Status ping(std::chrono::milliseconds limit) = 0;
  // check_containerd_ready on this engine.
  virtual std::optional<bool> containerd_ready() = 0;
};

// A started dockerd as the restart reports it.
struct RestartedDockerd {
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;
};

// Everything the monitor calls; the program uses the real operations, tests replace some.
struct HealthMonitorOps {
  std::function<Result<std::shared_ptr<EngineProbe>>()> engine;
  std::function<Result<std::optional<platform::DistroState>>()> distro_state;
  std::function<services::DerivedPhase()> derive_phase;
  std::function<void(const utils::AppHandle&, const services::DerivedPhase&)> set_phase;
  std::function<bool()> runtime_expected;  // the last clause of is_container_regression
  std::function<void(const utils::AppHandle&)> compose_up;
  std::function<wsl::PlatformResult<wsl::CommandOutput>(const std::vector<std::string>&)> run_wsl;
  std::function<void()> shutdown_wsl;
  std::function<wsl::PlatformStatus()> stop_stale_dockerd;
  std::function<void()> cleanup_stale_containerd;
  // start_dockerd_with_port, then the new child tracked as the current dockerd.
  std::function<Result<RestartedDockerd>()> start_and_track_dockerd;
  std::function<wsl::PlatformStatus(std::uint64_t limit_secs)> wait_until_ready;
  std::function<void(const utils::AppHandle&)> spawn_docker_watcher;
  std::function<Status()> check_import_disk_space;
  std::function<void()> reset_vm_state;
  std::function<Status(const utils::AppHandle&)> start_vm_setup;

  // Every empty member filled with the real operation on the run state of `app`.
  HealthMonitorOps with_defaults(const utils::AppHandle& app) const;
};

struct HealthMonitorOptions {
  std::chrono::milliseconds poll_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds shutdown_settle{std::chrono::seconds(3)};
  std::chrono::milliseconds kill_settle{std::chrono::seconds(2)};
  std::uint64_t ready_limit_secs = 60;
  // How the monitor waits (its clock); the default sleeps the task's thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  services::VmLifecycle* lifecycle = nullptr;  // null: the process-wide one
  HealthMonitorOps ops;
};

// The monitor, one cycle at a time (the task body loops over it).
class HealthMonitor {
 public:
  HealthMonitor(utils::AppHandle app, HealthMonitorOptions options = {});

  // Sleeps, then runs one cycle; false when the monitor must stop (it has then released its claim in the run
  // state and logged that it stopped).
  bool tick();
  const HealthMonitorState& state() const { return state_; }

 private:
  enum class Cycle { Continue, Stop };
  Cycle run_cycle();
  void probe_engine(bool& restart_now);
  void healthy_cycle();
  void restart_docker_engine();
  void probe_distro_corruption();
  void recover_corrupted_distro();
  void stop();
  // False once a close or a start-over has begun since the previous wake-up: a repair must not go on then.
  bool repair_may_continue() const;

  utils::AppHandle app_;
  std::shared_ptr<platform::RuntimeState> runtime_;
  HealthMonitorOptions options_;
  HealthMonitorState state_;
  std::shared_ptr<EngineProbe> engine_;
  services::DerivedPhase derived_;
  // The lifecycle's stop request as seen at the previous wake-up, and as seen before this cycle.
  bool last_stop_request_seen_ = false;
  bool stop_request_seen_before_cycle_ = false;
};

// The task body: runs until the runtime is stopped or the distribution is stuck uninstalling, then releases the
// run state's health-monitor claim.
void run_health_monitor(const utils::AppHandle& app, HealthMonitorOptions options);
void run_health_monitor(const utils::AppHandle& app);

}  // namespace varnex::desktop::local_runtime::windows
