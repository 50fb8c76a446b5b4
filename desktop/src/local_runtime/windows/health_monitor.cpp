/*
 * Runs a loop in which tick() sleeps and run_cycle() then chooses between stopping, a healthy
 * cycle and a dockerd restart. A healthy cycle derives the container phase anew and runs
 * compose-up once two regression polls have built up. A restart that fails, or whose engine does
 * not get ready, leads to a corruption probe, and two matching probes lead to a rebuild of the
 * distribution. Counters in HealthMonitorState carry evidence between cycles, while engine_ and
 * derived_ last for one. Restart and rebuild take the lifecycle guard separately, so the restart
 * must drop its own before it probes for corruption.
 */
#include "desktop/src/local_runtime/windows/health_monitor.h"

#include <limits>
#include <thread>
#include <utility>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/text/formats.h"
#include "desktop/src/local_runtime/windows/distro_maintenance.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/local_runtime/windows/compose_recovery.h"
#include "common/telemetry/events.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/services/exit_error_payload.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;
namespace tm = telemetry;

// The engine client as the monitor's probe: the ping and the containerd check on one connection.
class DockerEngineProbe final : public EngineProbe, public local_runtime::windows::DockerVersionSource {
 public:
  // The client moves into the base class, and ping() below uses that same client_, so the ping and
  // the version report speak to one engine.
  explicit DockerEngineProbe(docker::DockerClient client) : DockerVersionSource(std::move(client)) {}

  Status ping(std::chrono::milliseconds limit) override {
    // The limit is set on this call alone and leaves the client's other calls as they are.
    docker::CallOptions call;
    call.timeout = limit;
    auto answered = client_.ping(call);
    if (!answered) return err(answered.error());
    return {};
  }
  std::optional<bool> containerd_ready() override { return local_runtime::windows::check_containerd_ready(*this); }
};

std::string_view phase_name(platform::ContainerPhase phase) { return container_phase_name(phase); }

// Compares the numeric values of the enum, so the phases must stay declared in start-up order; a
// phase put on the wrong side of OrchestratorStarting would change what counts as a regression.
bool at_or_after_orchestrator_starting(platform::ContainerPhase phase) {
  return static_cast<int>(phase) >= static_cast<int>(platform::ContainerPhase::OrchestratorStarting);
}

// Searches for a fixed piece of the message, so "Orchestrator container exited (code: 1)" matches
// whatever the exit code. Rewording that message where it is made would silently turn this test
// off.
bool mentions_orchestrator_exit(const std::optional<std::string>& detail) {
  return detail && detail->find("Orchestrator container exited") != std::string::npos;
}

}  // namespace

// Stopping at the maximum keeps a long-lived count above its threshold; a wrap to 0 would look
// like no evidence at all.
std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

bool is_container_regression(platform::ContainerPhase prev, platform::ContainerPhase derived, const std::optional<std::string>& detail,
                             const std::function<bool()>& runtime_expected) {
  if (derived != platform::ContainerPhase::DockerReady) return false;
  // The phase and the detail are tested first, so runtime_expected, which by default reads the
  // environment file, is called only when neither of them settles the answer. An empty function
  // counts as false.
  if (at_or_after_orchestrator_starting(prev) || mentions_orchestrator_exit(detail)) return true;
  return runtime_expected && runtime_expected();
}

std::string regression_cause(platform::ContainerPhase prev, platform::ContainerPhase derived, const std::optional<std::string>& detail) {
  // Repeats the first two tests of is_container_regression without runtime_expected. For a poll
  // already judged a regression, "orch_stuck_created" therefore means that runtime_expected alone
  // made it one.
  const bool fell = derived == platform::ContainerPhase::DockerReady &&
                    (at_or_after_orchestrator_starting(prev) || mentions_orchestrator_exit(detail));
  return fell ? "regression" : "orch_stuck_created";
}

bool observe_containerd(HealthMonitorState& state, std::optional<bool> containerd_ready) {
  state.containerd_ok = containerd_ready;
  // No answer is treated like a good answer: it proves nothing against containerd, so it breaks
  // the run of bad readings. The readings false, none, false leave the count at 1 and cause no
  // restart.
  if (!containerd_ready || *containerd_ready) {
    state.containerd_unreachable_count = 0;
    return false;
  }
  state.containerd_unreachable_count = saturating_increment(state.containerd_unreachable_count);
  VLOG_WARN(kLogTarget,
            "[Windows] Health monitor: dockerd is up but containerd is unreachable (confirmation {}/{}) — /version "
            "returned no containerd component",
            state.containerd_unreachable_count, kContainerdConfirmations);
  if (state.containerd_unreachable_count < kContainerdConfirmations) return false;
  VLOG_ERROR(kLogTarget,
             "[Windows] Health monitor: containerd confirmed unreachable after {} consecutive probes — forcing dockerd "
             "restart. Every container start would otherwise fail with 'dial unix /run/containerd/containerd.sock: "
             "connect: connection refused'",
             state.containerd_unreachable_count);
  tm::emit_event("vm_containerd_unreachable", {tm::attr("platform", "windows")},
                 tm::EventResult::error("containerd_unreachable"));
  // Starting again from 0 gives the restarted dockerd two fresh readings before the next restart.
  // Four bad readings in a row thus ask for a restart at the second and the fourth.
  state.containerd_unreachable_count = 0;
  return true;
}

// Unlike observe_containerd, this leaves the counter standing when it returns true;
// probe_distro_corruption clears it after the rebuild attempt.
bool observe_corruption_probe(HealthMonitorState& state, bool signature) {
  if (!signature) {
    if (state.corruption_confirmations != 0) {
      VLOG_DEBUG(kLogTarget,
                 "[Windows] Health monitor: corruption probe did not match; resetting confirmation counter from {}",
                 state.corruption_confirmations);
    }
    state.corruption_confirmations = 0;
    return false;
  }
  state.corruption_confirmations = saturating_increment(state.corruption_confirmations);
  VLOG_WARN(kLogTarget,
            "[Windows] Health monitor: WSL filesystem corruption signature detected (confirmation {}/{})",
            state.corruption_confirmations, kCorruptionConfirmations);
  // The comparison is "at least", so a counter already past the threshold, even one held at its
  // maximum, still reports that a rebuild is due.
  return state.corruption_confirmations >= kCorruptionConfirmations;
}

HealthMonitorOps HealthMonitorOps::with_defaults(const AppHandle& app) const {
  // Works on a copy and touches empty members only, so operations given by the caller stay in
  // place.
  HealthMonitorOps o = *this;
  // The lambdas below capture this shared pointer by value, which keeps the run state alive for as
  // long as any of them exists.
  const auto runtime = platform::runtime_state(app);
  // Builds a new client at every call. A failure to build one is returned as an error, which
  // probe_engine handles like a failed ping.
  if (!o.engine) o.engine = [runtime]() -> Result<std::shared_ptr<EngineProbe>> {
    auto client = platform::docker_client(*runtime);
    if (!client) return err(client.error());
    return std::shared_ptr<EngineProbe>(std::make_shared<DockerEngineProbe>(std::move(client).value()));
  };
  if (!o.distro_state)
    o.distro_state = [runtime] { return platform::check_distro_stuck_uninstalling(runtime->uninstalling_timer()); };
  if (!o.derive_phase) o.derive_phase = [runtime] { return services::derive_container_phase(*runtime); };
  if (!o.set_phase) o.set_phase = [](const AppHandle& app, const services::DerivedPhase& d) {
    services::set_phase_and_emit(app, d.phase, d.orchestrator_status, d.sandbox_status, d.error_detail);
  };
  if (!o.compose_up) o.compose_up = [](const AppHandle& app) { compose_up_wsl(app); };
  if (!o.run_wsl) o.run_wsl = [](const std::vector<std::string>& args) { return wsl::run_wsl(args); };
  if (!o.shutdown_wsl) o.shutdown_wsl = [] { (void)wsl::shutdown_wsl(); };
  if (!o.stop_stale_dockerd) o.stop_stale_dockerd = [] { return local_runtime::windows::stop_stale_dockerd(); };
  if (!o.cleanup_stale_containerd) o.cleanup_stale_containerd = [] { local_runtime::windows::cleanup_stale_containerd(); };
  if (!o.start_and_track_dockerd) o.start_and_track_dockerd = [runtime]() -> Result<RestartedDockerd> {
    auto started = local_runtime::windows::start_dockerd_with_port(*runtime);
    if (!started) return err(started.error());
    RestartedDockerd out;
    out.port = started->port;
    // The id is read here because the child is moved away just below. An id of 0 or less leaves
    // the pid empty, and the restart log then shows None.
    if (started->child.id() > 0) out.pid = static_cast<std::uint32_t>(started->child.id());
    // No exit watcher for this dockerd: if it ends, a later cycle's ping fails and the monitor restarts it.
    (void)runtime->track_started_dockerd(std::move(started->child));
    return out;
  };
  if (!o.spawn_docker_watcher) o.spawn_docker_watcher = [](const AppHandle& app) {
    services::spawn_docker_watcher(app);
  };
  if (!o.check_import_disk_space) o.check_import_disk_space = [] { return local_runtime::windows::check_import_disk_space(); };
  if (!o.reset_vm_state) o.reset_vm_state = [runtime] { local_runtime::windows::reset_vm_state(*runtime); };
  if (!o.start_vm_setup) o.start_vm_setup = [](const AppHandle& app) { return local_runtime::windows::start_vm_setup(app); };
  return o;
}

// runtime_ is initialised from app_ rather than from the parameter, which has been moved from by
// then; this relies on app_ being declared first in the class.
HealthMonitor::HealthMonitor(AppHandle app, HealthMonitorOptions options)
    : app_(std::move(app)), runtime_(platform::runtime_state(app_)), options_(std::move(options)) {
  // Has to be settled before the runtime_expected default below, which captures the pointer by
  // value.
  if (!options_.lifecycle) options_.lifecycle = services::vm_lifecycle(app_).get();  // app_ keeps it
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // with_defaults does not fill this member or runtime_expected, so both are set here when the
  // caller left them empty.
  if (!options_.ops.wait_until_ready) {
    auto platform = platform::shared_platform(app_);
    options_.ops.wait_until_ready = [platform](std::uint64_t limit) { return platform->wait_until_ready(limit); };
  }
  if (!options_.ops.runtime_expected) {
    options_.ops.runtime_expected = [app = app_, lifecycle = options_.lifecycle] {
      // Any lifecycle operation in progress makes the answer false, so an orchestrator that is
      // merely still being set up is not taken for a stuck one.
      if (!services::is_project_open(app) || lifecycle->current_phase() != services::VmPhase::Idle) return false;
      auto complete = utils::env_file_is_complete(utils::env_file_path());
      // An environment file that cannot be read counts as incomplete, so a read error does not
      // lead to a compose-up.
      return complete.ok() && complete.value();
    };
  }
  options_.ops = options_.ops.with_defaults(app_);
  state_.poll_interval = options_.poll_interval;
  // A request made before this monitor existed is recorded as already seen. Without this, the
  // first cycle of a new monitor would take it for a fresh one and refuse its repairs.
  last_stop_request_seen_ = options_.lifecycle->health_monitor_stop_requested();
}

bool HealthMonitor::tick() {
  // The wait comes first, so a new monitor lets one poll interval pass before it looks at
  // anything.
  options_.sleep(state_.poll_interval);
  state_.cycle += 1;
  if (run_cycle() == Cycle::Continue) return true;
  stop();
  return false;
}

// Gives back the claim in the run state; tick() calls it once a cycle has asked to stop.
void HealthMonitor::stop() {
  runtime_->release_health_monitor();
  VLOG_INFO(kLogTarget, "[Windows] Health monitor stopped");
}

bool HealthMonitor::repair_may_continue() const {
  // The stop request is never withdrawn: only one made since the previous wake-up tells this cycle to stop.
  if (!stop_request_seen_before_cycle_ && options_.lifecycle->health_monitor_stop_requested()) return false;
  if (runtime_->distro_closed()) return false;
  return options_.lifecycle->current_phase() != services::VmPhase::ShuttingDown;
}

HealthMonitor::Cycle HealthMonitor::run_cycle() {
  // The flags move along by one wake-up. A request made during cycle 4 stops repairs in cycle 4
  // and, as this flag is still false there, in cycle 5; from cycle 6 on it counts as old. Swapping
  // the two assignments would make a request look old one cycle early.
  stop_request_seen_before_cycle_ = last_stop_request_seen_;
  last_stop_request_seen_ = options_.lifecycle->health_monitor_stop_requested();

  // The stop checks come before any probe, because an engine that was shut down on purpose would
  // otherwise look broken and be restarted.
  if (!runtime_->vm_running()) {
    VLOG_INFO(kLogTarget, "[Windows] Health monitor: VM_RUNNING is false, stopping");
    return Cycle::Stop;
  }
  if (runtime_->distro_closed()) {
    VLOG_INFO(kLogTarget, "[Windows] Health monitor: the local runtime is being stopped, stopping");
    return Cycle::Stop;
  }
  // An error here ends the monitor for good: the runtime is marked stopped and the interface is
  // told, since no dockerd restart can help a distribution in that state.
  auto distro = options_.ops.distro_state();
  if (!distro) {
    VLOG_ERROR(kLogTarget, "[Windows] Health monitor: {}", distro.error());
    runtime_->mark_vm_stopped();
    tm::emit_event("vm_startup_error", {tm::attr("cause", "wsl_stuck_uninstalling")},
                   tm::EventResult::error("wsl_stuck_uninstalling"));
    ipc_emit(app_, "vm-startup-error", services::ExitErrorPayload{std::nullopt, distro.error()});
    return Cycle::Stop;
  }

  bool restart_now = false;
  probe_engine(restart_now);
  // There are two ways into the restart: the engine did not answer, or it answered but containerd
  // has been missing for the second reading running. In the second case ping_ok is still true.
  if (restart_now || !state_.ping_ok) {
    restart_docker_engine();
  } else {
    healthy_cycle();
  }
  // Both are dropped so that the next cycle starts with a new connection and a new phase, never
  // with leftovers from this one.
  engine_.reset();
  derived_ = {};
  return Cycle::Continue;
}

// Sets restart_now only after an answered ping. On the two failure paths the containerd reading is
// emptied and its count cleared, so two bad readings on either side of a failed ping do not add
// up.
void HealthMonitor::probe_engine(bool& restart_now) {
  auto engine = options_.ops.engine();
  if (!engine || !engine.value()) {
    state_.ping_ok = false;
    state_.containerd_ok = std::nullopt;
    state_.containerd_unreachable_count = 0;
    return;
  }
  engine_ = std::move(engine).value();
  if (!engine_->ping(options_.ping_limit)) {
    state_.ping_ok = false;
    state_.containerd_ok = std::nullopt;
    state_.containerd_unreachable_count = 0;
    return;
  }
  state_.ping_ok = true;
  restart_now = observe_containerd(state_, engine_->containerd_ready());
}

// Also runs on the first bad containerd reading, because the ping was answered and one reading is
// not yet a confirmation.
void HealthMonitor::healthy_cycle() {
  // An engine that answers speaks against a corrupted filesystem, so earlier matches must not
  // count towards a rebuild later on.
  state_.corruption_confirmations = 0;
  // Has to be read before set_phase publishes the new phase, or the fall could not be seen. By the
  // second poll the previous phase is normally docker_ready itself, and the error detail or
  // runtime_expected then has to keep the regression standing.
  state_.prev_phase = services::current_container_phase(*runtime_);
  derived_ = options_.ops.derive_phase();
  state_.derived_phase = derived_.phase;
  state_.regression_detected =
      is_container_regression(state_.prev_phase, state_.derived_phase, derived_.error_detail, options_.ops.runtime_expected);
  // Worked out from the count before this poll is added: 0 gives "regression_observe" and 1 gives
  // "compose_up". That agrees with the code below as long as kRegressionPolls is 2.
  const char* action = !state_.regression_detected ? "rederive"
                       : state_.regression_polls == 0 ? "regression_observe"
                                                      : "compose_up";
  VLOG_INFO(kLogTarget,
            "[DockerMonitor] heartbeat cycle={} platform=windows ping_ok=true containerd_ok={} prev_phase={} "
            "derived_phase={} orch_status={} sandbox_status={} error_detail={} regression_polls={}/{} action={}",
            state_.cycle, text::optional_form(state_.containerd_ok), phase_name(state_.prev_phase),
            phase_name(state_.derived_phase), text::debug_optional_text(derived_.orchestrator_status),
            text::debug_optional_text(derived_.sandbox_status), text::debug_optional_text(derived_.error_detail),
            state_.regression_polls, kRegressionPolls, action);
  options_.ops.set_phase(app_, derived_);

  if (!state_.regression_detected) {
    // Cleared by a healthy cycle without a regression. A cycle that goes to the restart leaves the
    // count alone, so a regression poll before it still counts after it.
    state_.regression_polls = 0;
    return;
  }
  state_.regression_polls = saturating_increment(state_.regression_polls);
  VLOG_WARN(kLogTarget, "[DockerMonitor] Container regression detected on Windows ({} -> {}), poll {}/{}",
            phase_name(state_.prev_phase), phase_name(state_.derived_phase), state_.regression_polls, kRegressionPolls);
  if (state_.regression_polls < kRegressionPolls) return;

  tm::emit_event("mount_auto_recovery",
                 {tm::attr("cause", regression_cause(state_.prev_phase, state_.derived_phase, derived_.error_detail)),
                  tm::attr("platform", "windows")},
                 tm::EventResult::ok());
  // compose_up_wsl takes the lifecycle guard itself and skips while another operation holds it.
  options_.ops.compose_up(app_);
  // Cleared whether or not the compose-up did anything, so the next attempt comes two regression
  // polls later instead of at every cycle.
  state_.regression_polls = 0;
}

// Clears out the old dockerd and containerd, starts a new dockerd and waits for it. Each early
// return leaves the matter to the next cycle, whose ping fails again if the engine is still down.
void HealthMonitor::restart_docker_engine() {
  VLOG_WARN(kLogTarget, "[Windows] Health monitor: Docker is unresponsive, attempting recovery");
  // Held while dockerd is replaced, so a close, a set-up or a start-over that holds the lifecycle first is
  // never undone by a restart.
  auto begun = options_.lifecycle->try_begin_operation(services::VmPhase::Recovery);
  if (!begun) {
    VLOG_INFO(kLogTarget, "[DockerMonitor] Skipping dockerd restart — {}", begun.busy().message());
    return;
  }
  // Kept in an optional so that it can be dropped before the function ends, ahead of the ready
  // wait and of the corruption probe.
  std::optional<services::VmOperationGuard> guard(std::move(begun).take_guard());
  if (!repair_may_continue()) {
    VLOG_INFO(kLogTarget, "[DockerMonitor] Skipping dockerd restart — the local runtime is being stopped");
    return;
  }

  // Serves as a test of the WSL service itself; the list is not used. Both a command that could
  // not be run and an output that reports a service error lead to the full shutdown.
  auto listed = options_.ops.run_wsl({"--list", "--running", "--quiet"});
  if (!listed || wsl::is_wsl_service_error(*listed)) {
    VLOG_WARN(kLogTarget, "[Windows] Health monitor: WSL service error detected, running wsl --shutdown");
    options_.ops.shutdown_wsl();
    options_.sleep(options_.shutdown_settle);
  }

  // Marked before the kill below, so that the coming exit of dockerd is already expected when it
  // happens.
  runtime_->expect_dockerd_stop();
  {
    // A command inside the distribution starts it again once it is down.
    const auto use = runtime_->use_distro();
    // The use is limited to this block, so it is not held during the settle sleep that follows.
    if (!use) {
      VLOG_INFO(kLogTarget, "[DockerMonitor] Skipping dockerd restart — the local runtime is being stopped");
      return;
    }
    (void)options_.ops.run_wsl({"-d", wsl::kDistroName, "--", "bash", "-lc",
                                std::string("pkill -x dockerd || true; ") + local_runtime::windows::kContainerdCleanupText});
  }
  options_.sleep(options_.kill_settle);

  // A failed reap is only logged, because the start below shows whether the leftovers really stand
  // in the way.
  if (auto reaped = options_.ops.stop_stale_dockerd(); !reaped) {
    VLOG_WARN(kLogTarget, "[Windows] Health monitor: stale dockerd reap failed (continuing): {}",
              reaped.error().display());
  }
  options_.ops.cleanup_stale_containerd();

  // Asked a second time because the commands and sleeps above take seconds, in which a close or a
  // start-over may have begun.
  if (!repair_may_continue()) {
    VLOG_INFO(kLogTarget, "[DockerMonitor] Not starting dockerd — the local runtime is being stopped");
    return;
  }
  auto started = options_.ops.start_and_track_dockerd();
  if (!started) {
    VLOG_ERROR(kLogTarget, "[Windows] Health monitor: Failed to restart dockerd: {}", started.error());
    // The probe may go on to recover_corrupted_distro, which begins its own Recovery operation;
    // with this guard still held it would find the lifecycle busy and skip the rebuild.
    guard.reset();
    probe_distro_corruption();
    return;
  }
  runtime_->adopt_restarted_dockerd();
  VLOG_INFO(kLogTarget, "[Windows] Health monitor: dockerd restarted (PID: {}) on port {}",
            text::optional_form(started->pid), started->port);
  // Released before the long readiness wait, so that a close arriving meanwhile gets the lifecycle.
  guard.reset();

  auto ready = options_.ops.wait_until_ready(options_.ready_limit_secs);
  if (!ready) {
    VLOG_WARN(kLogTarget, "[Windows] Health monitor: Docker still not ready after recovery: {}",
              ready.error().display());
    probe_distro_corruption();
    return;
  }
  // The guard was free during the wait, so a close may have begun and ended in the meantime. The
  // phase can then be idle again, and vm_running() is what still shows it.
  if (!runtime_->vm_running() || !repair_may_continue()) {
    VLOG_INFO(kLogTarget, "[DockerMonitor] dockerd answers again, but the local runtime is being stopped");
    return;
  }
  VLOG_INFO(kLogTarget, "[Windows] Health monitor: Docker recovered successfully");
  options_.ops.spawn_docker_watcher(app_);
  // A working engine ends the run of corruption matches, as it does in a healthy cycle.
  state_.corruption_confirmations = 0;
  // The phase seen while the engine was away (docker_unavailable) would otherwise stand until the next cycle.
  options_.ops.set_phase(app_, options_.ops.derive_phase());
}

void HealthMonitor::probe_distro_corruption() {
  std::optional<platform::RuntimeState::DistroUse> use = runtime_->use_distro();
  if (!use) return;
  // The command does nothing by itself, so a failure says something about starting a process in
  // the distribution and not about dockerd.
  auto probe = options_.ops.run_wsl({"-d", wsl::kDistroName, "--", "true"});
  // Ended before the result is judged, so the rebuild below does not run while this use is held.
  use.reset();
  // A command that could not be run at all counts as no match and so resets the confirmations.
  const bool signature = probe && wsl::is_wsl_corruption_signature(*probe);
  if (!observe_corruption_probe(state_, signature)) return;
  recover_corrupted_distro();
  // Cleared after a rebuild that worked, failed or was skipped alike, so another attempt needs two
  // new matches.
  state_.corruption_confirmations = 0;
}

void HealthMonitor::recover_corrupted_distro() {
  auto begun = options_.lifecycle->try_begin_operation(services::VmPhase::Recovery);
  if (!begun) {
    VLOG_INFO(kLogTarget, "[DockerMonitor] Skipping distro rebuild — {}", begun.busy().message());
    return;
  }
  services::VmOperationGuard guard = std::move(begun).take_guard();
  if (!repair_may_continue()) {
    VLOG_INFO(kLogTarget, "[DockerMonitor] Skipping distro rebuild — the local runtime is being stopped");
    return;
  }

  VLOG_ERROR(kLogTarget,
             "[Windows] Health monitor: WSL filesystem corruption confirmed. Unregistering and reimporting varnex-vm.");
  tm::emit_event("wsl_corruption_recovery_started", {tm::attr("trigger", "health_monitor")}, tm::EventResult::ok());
  services::emit_container_error_detail(
      app_, "Local VM filesystem corrupted — repairing automatically. This takes ~1 minute.");

  // Must come before the unregister, which deletes the distribution's filesystem: without room for
  // the import there would be nothing to put in its place.
  if (auto space = options_.ops.check_import_disk_space(); !space) {
    VLOG_ERROR(kLogTarget,
               "[Windows] Health monitor: corruption detected but the distro cannot be rebuilt: {}. Leaving the "
               "existing distro registered rather than destroying an unrecoverable VM.",
               space.error());
    tm::emit_event("wsl_corruption_recovery_completed", {tm::attr("error", space.error())},
                   tm::EventResult::error("insufficient_disk_space"));
    services::emit_container_error_detail(app_, fmt::format("Local VM repair needs more disk space. {}", space.error()));
    return;
  }

  // The run state is reset before the distribution is taken away. The results of terminate and
  // unregister are ignored, and the set-up below decides whether the repair worked.
  options_.ops.reset_vm_state();
  (void)options_.ops.run_wsl({"--terminate", wsl::kDistroName});
  (void)options_.ops.run_wsl({"--unregister", wsl::kDistroName});

  auto rebuilt = options_.ops.start_vm_setup(app_);
  if (rebuilt) {
    VLOG_INFO(kLogTarget, "[Windows] Health monitor: WSL distro reimported and dockerd restarted successfully");
    tm::emit_event("wsl_corruption_recovery_completed", {}, tm::EventResult::ok());
    options_.ops.spawn_docker_watcher(app_);
    return;
  }
  VLOG_ERROR(kLogTarget, "[Windows] Health monitor: WSL corruption recovery failed: {}", rebuilt.error());
  tm::emit_event("wsl_corruption_recovery_completed", {tm::attr("error", rebuilt.error())},
                 tm::EventResult::error("recovery_failed"));
  ipc_emit(app_, "vm-startup-error",
           services::ExitErrorPayload{std::nullopt, fmt::format("Automatic VM repair failed: {}", rebuilt.error())});
}

// Blocks its thread until tick() returns false, and by then the claim has been released.
void run_health_monitor(const AppHandle& app, HealthMonitorOptions options) {
  HealthMonitor monitor(app, std::move(options));
  while (monitor.tick()) {
  }
}

void run_health_monitor(const AppHandle& app) { run_health_monitor(app, HealthMonitorOptions{}); }

}  // namespace varnex::desktop::local_runtime::windows
