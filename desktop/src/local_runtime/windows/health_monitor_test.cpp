/*
 * Tests the monitor at two levels: the judgement and counter functions on plain values, then whole
 * cycles through tick() with a scripted engine and runtime. The MonitorTest fixture builds options
 * whose operations read its fields at call time and record what was asked of them, so a test can
 * change the script between two ticks. Sleeps are recorded instead of waited for, which lets
 * 30-second polls run at once. The last test goes through spawn_health_monitor and replaces just
 * the sleep.
 */
#include "desktop/src/local_runtime/windows/health_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "common/log/log.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;
using wsl::CommandOutput;
using wsl::PlatformError;
using wsl::PlatformResult;
using namespace std::chrono_literals;

// Sample of WSL error output that the real signature check has to recognise; the tests hand it
// over as the stderr of a failed probe.
constexpr const char* kCorruptionText =
    "<3>WSL (1) ERROR: CreateProcessCommon:807: UtilInitGroups: getpwnam(root) failed 5\n";

// The error text goes to stderr and stdout stays empty, so the corruption tests depend on the
// signature being looked for in stderr.
CommandOutput output(int code, std::string err = {}) {
  CommandOutput out;
  out.status = static_cast<std::uint32_t>(code);
  out.stderr = std::move(err);
  return out;
}

TEST(RegressionTest, JudgementAndCauseTable) {
  using P = platform::ContainerPhase;
  // Contains the phrase that the judgement searches for, so it makes a regression even where the
  // previous phase was docker_ready or docker_unavailable.
  const std::optional<std::string> exited = "Orchestrator container exited (code: 1)";
  struct Case {
    P prev, derived;
    std::optional<std::string> detail;
    bool runtime_expected;
    bool regression;
    // Compared in the loop only for rows where regression is true, since a cause is recorded only
    // when a compose-up is due.
    const char* cause;
  } cases[] = {
      {P::OrchestratorHealthy, P::DockerReady, std::nullopt, false, true, "regression"},
      {P::OrchestratorStarting, P::DockerReady, std::nullopt, false, true, "regression"},
      {P::SandboxReady, P::DockerReady, std::nullopt, false, true, "regression"},
      {P::DockerReady, P::DockerReady, exited, false, true, "regression"},
      {P::DockerUnavailable, P::DockerReady, exited, false, true, "regression"},
      // Never up in this run: only when a project is open, the VM idle and the environment complete.
      {P::DockerReady, P::DockerReady, std::nullopt, true, true, "orch_stuck_created"},
      {P::DockerReady, P::DockerReady, std::nullopt, false, false, "orch_stuck_created"},
      // Only a derived docker_ready is a regression.
      {P::SandboxReady, P::DockerUnavailable, exited, true, false, "orch_stuck_created"},
      {P::SandboxReady, P::OrchestratorStarting, exited, true, false, "orch_stuck_created"},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} -> {}", container_phase_name(c.prev), container_phase_name(c.derived));
    // The callback returns the row's value, so the rows with a fallen phase and runtime_expected
    // false show that the phase alone is enough.
    EXPECT_EQ(is_container_regression(c.prev, c.derived, c.detail, [&] { return c.runtime_expected; }), c.regression)
        << name;
    if (c.regression) {
      EXPECT_EQ(regression_cause(c.prev, c.derived, c.detail), c.cause) << name;
    }
  }
}

// Each row feeds its readings to one state in order and compares the answer after every reading,
// then the count that is left at the end.
TEST(CountersTest, ContainerdConfirmationsTable) {
  struct Case {
    const char* name;
    std::vector<std::optional<bool>> readings;
    std::vector<bool> restarts;  // per reading
    std::uint32_t count_after;
  } cases[] = {
      {"missing then present", {false, true}, {false, false}, 0},
      {"missing twice", {false, false}, {false, true}, 0},
      {"no answer resets", {false, std::nullopt, false}, {false, false, false}, 1},
      {"four missing restart twice", {false, false, false, false}, {false, true, false, true}, 0},
  };
  for (const auto& c : cases) {
    // A capture for each row keeps the warnings of one row apart from those of the next.
    log::ScopedCapture cap;
    HealthMonitorState state;
    for (std::size_t i = 0; i < c.readings.size(); ++i)
      EXPECT_EQ(observe_containerd(state, c.readings[i]), c.restarts[i]) << c.name << " reading " << i;
    // A confirmed run ends at 0 and not at 2, because the count is cleared when the restart is
    // ordered.
    EXPECT_EQ(state.containerd_unreachable_count, c.count_after) << c.name;
    EXPECT_EQ(state.containerd_ok, c.readings.back()) << c.name;
  }
  log::ScopedCapture cap;
  // A fresh state makes the next reading the first one, which the expected "1/2" depends on.
  HealthMonitorState state;
  (void)observe_containerd(state, false);
  EXPECT_TRUE(cap.sink().contains(
      "[Windows] Health monitor: dockerd is up but containerd is unreachable (confirmation 1/2) — /version returned "
      "no containerd component"));
  EXPECT_TRUE(observe_containerd(state, false));
  EXPECT_TRUE(cap.sink().contains("containerd confirmed unreachable after 2 consecutive probes — forcing dockerd restart"));
  EXPECT_TRUE(cap.sink().contains(
      "[event] vm_containerd_unreachable result=fail reason=containerd_unreachable platform=windows"));
}

TEST(CountersTest, CorruptionConfirmationsAndSaturation) {
  // The line about the reset counter is written at debug level and would be missing from the
  // capture otherwise. The level is put back at the end because it is shared with the other tests.
  log::set_level(log::Level::Debug);
  log::ScopedCapture cap;
  HealthMonitorState state;
  EXPECT_FALSE(observe_corruption_probe(state, true));
  EXPECT_TRUE(cap.sink().contains("WSL filesystem corruption signature detected (confirmation 1/2)"));
  EXPECT_FALSE(observe_corruption_probe(state, false));
  EXPECT_TRUE(cap.sink().contains("corruption probe did not match; resetting confirmation counter from 1"));
  // After the reset this match counts as the first again; if the earlier one still counted, the
  // answer here would be true.
  EXPECT_FALSE(observe_corruption_probe(state, true));
  EXPECT_TRUE(observe_corruption_probe(state, true));

  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // Jumps straight to the largest value, which the test could not reach by counting. One more
  // match must neither wrap to 0 nor stop reporting that a rebuild is due.
  state.corruption_confirmations = max;
  EXPECT_TRUE(observe_corruption_probe(state, true));
  EXPECT_EQ(state.corruption_confirmations, max);
  EXPECT_EQ(saturating_increment(max), max);
  EXPECT_EQ(saturating_increment(0), 1u);
  log::set_level(log::Level::Info);
}

// ---- whole cycles with a scripted engine and runtime ------------------------------------------------------

struct ScriptedEngine : EngineProbe {
  // Both fields are read at every call, so a test can let the engine fail or recover between two
  // ticks without building a new one.
  bool ping_ok = true;
  std::optional<bool> containerd = true;
  Status ping(std::chrono::milliseconds) override { return ping_ok ? Status() : Status(err("connect refused")); }
  std::optional<bool> containerd_ready() override { return containerd; }
};

// Holds one scripted runtime for whole cycles. By default everything works: the engine answers,
// containerd is there, the orchestrator is healthy and each repair succeeds. A test changes just
// the fields it is about.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(rec_); }
  // The run state a monitor starts from: the runtime up and the monitor's claim taken. The operations below act
  // on the state of the app prepared last.
  void prepare(platform::testing::RuntimeApp& app) {
    // The table tests prepare a new app for each case, and the scripted operations follow this
    // pointer, so they act on the same run state as the monitor under test.
    current_ = app.runtime;
    current_->mark_vm_running();
    (void)current_->claim_health_monitor();
  }

  // The lambdas capture the fixture, so the options must not outlive it.
  HealthMonitorOptions options() {
    HealthMonitorOptions o;
    // A lifecycle of the fixture's own keeps guards and stop requests out of the process-wide one.
    o.lifecycle = &lifecycle_;
    // Records the length and returns at once. The order of the lengths shows which waits a cycle
    // went through, and on_sleep_ lets a test act in the middle of one.
    o.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
      if (on_sleep_) on_sleep_(d);
    };
    auto& ops = o.ops;
    ops.engine = [this]() -> Result<std::shared_ptr<EngineProbe>> { return std::shared_ptr<EngineProbe>(engine_); };
    ops.distro_state = [this]() -> Result<std::optional<platform::DistroState>> {
      if (distro_error_) return err(*distro_error_);
      return std::optional<platform::DistroState>(platform::DistroState::from_word("Running"));
    };
    ops.derive_phase = [this] { return derived_; };
    ops.set_phase = [this](const AppHandle&, const services::DerivedPhase& d) {
      phases_set_.push_back(d.phase);
      // Stores the phase in the run state as well, because the next cycle reads its previous phase
      // from there.
      current_->set_container_phase(d.phase);
    };
    // Switched off here, so a regression in these tests has to come from the previous phase or
    // from the error detail.
    ops.runtime_expected = [] { return false; };
    // Records the cycle number instead of counting calls, which lets a test state exactly when a
    // compose-up was due.
    ops.compose_up = [this](const AppHandle&) { composes_.push_back(cycle_now()); };
    ops.run_wsl = [this](const std::vector<std::string>& args) -> PlatformResult<CommandOutput> {
      wsl_runs_.push_back(fmt::format("{}", fmt::join(args, " ")));
      // The corruption probe is recognised by its complete argument list; the other commands run
      // in the distribution succeed with empty output.
      if (args == std::vector<std::string>{"-d", "varnex-vm", "--", "true"}) return probe_output_;
      // A failed listing stands for a broken WSL service and drives the monitor into the full
      // shutdown.
      if (args[0] == "--list" && list_fails_) return PlatformError::vm("wsl.exe failed: gone");
      return output(0);
    };
    ops.shutdown_wsl = [this] { wsl_runs_.push_back("--shutdown"); };
    ops.stop_stale_dockerd = [] { return wsl::PlatformStatus(); };
    ops.cleanup_stale_containerd = [] {};
    // Counts attempts, including those that fail, so dockerd_starts_ does not mean that dockerd
    // came up.
    ops.start_and_track_dockerd = [this]() -> Result<RestartedDockerd> {
      ++dockerd_starts_;
      if (!start_ok_) return err("dockerd would not start");
      return RestartedDockerd{4242, 41000};
    };
    ops.wait_until_ready = [this](std::uint64_t) {
      return ready_ok_ ? wsl::PlatformStatus() : wsl::PlatformStatus(PlatformError::message("not ready"));
    };
    ops.spawn_docker_watcher = [this](const AppHandle&) { ++watchers_; };
    ops.check_import_disk_space = [this] { return disk_ok_ ? Status() : Status(err("Insufficient disk space")); };
    // Together with start_vm_setup below, this moves the running flag as a rebuild would: down at
    // the reset, up again only if the set-up succeeds.
    ops.reset_vm_state = [this] { current_->mark_vm_stopped(); };
    ops.start_vm_setup = [this](const AppHandle&) {
      ++rebuilds_;
      if (rebuild_ok_) current_->mark_vm_running();
      else current_->mark_vm_stopped();
      return rebuild_ok_ ? Status() : Status(err("import failed"));
    };
    return o;
  }

  // Gives 0 when there is no monitor_, as in the table tests that create a local monitor.
  std::uint64_t cycle_now() const { return monitor_ ? monitor_->state().cycle : 0; }

  // Runs `cycles` ticks of one monitor; false when it stopped.
  bool run(int cycles) {
    // A new monitor is built at every call, so its counters begin at zero. Tests that need a
    // further cycle with the same counters call monitor_->tick() directly.
    monitor_ = std::make_unique<HealthMonitor>(rec_.app, options());
    for (int i = 0; i < cycles; ++i)
      if (!monitor_->tick()) return false;
    return true;
  }

  // Compares the complete command line, so an expected text that is only part of a command counts
  // as 0.
  std::size_t count_wsl(std::string_view args) const {
    return static_cast<std::size_t>(std::count(wsl_runs_.begin(), wsl_runs_.end(), std::string(args)));
  }

  services::VmLifecycle lifecycle_;
  platform::testing::RuntimeApp rec_;
  std::shared_ptr<platform::RuntimeState> current_;
  log::ScopedCapture cap_;
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::optional<std::string> distro_error_;
  services::DerivedPhase derived_{platform::ContainerPhase::OrchestratorHealthy, "Up (healthy)", std::nullopt, std::nullopt};
  std::vector<platform::ContainerPhase> phases_set_;
  std::vector<std::uint64_t> composes_;
  std::vector<std::string> wsl_runs_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
  PlatformResult<CommandOutput> probe_output_ = output(0);
  bool list_fails_ = false, start_ok_ = true, ready_ok_ = true, disk_ok_ = true, rebuild_ok_ = true;
  int dockerd_starts_ = 0, watchers_ = 0, rebuilds_ = 0;
  // Declared last and so destroyed first, while the lifecycle and the fields its operations refer
  // to still exist.
  std::unique_ptr<HealthMonitor> monitor_;
};

TEST_F(MonitorTest, VmNotRunningAtFirstWakeStopsWithoutProbe) {
  // Undoes the running mark that SetUp made, so the very first check of the cycle ends the
  // monitor.
  current_->mark_vm_stopped();
  EXPECT_FALSE(run(1));
  EXPECT_TRUE(cap_.sink().contains("[Windows] Health monitor: VM_RUNNING is false, stopping"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] Health monitor stopped"));
  EXPECT_FALSE(current_->health_monitor_spawned());
  EXPECT_FALSE(cap_.sink().contains("heartbeat"));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{30s});  // the first cycle comes after the first sleep
}

TEST_F(MonitorTest, StuckUninstallingStopsAfterOneError) {
  distro_error_ = "WSL distro 'varnex-vm' has been stuck in 'Uninstalling' state for over 5 minutes.";
  // Three ticks are offered, but the first already returns false; the single error event below
  // shows that nothing is reported twice.
  EXPECT_FALSE(run(3));
  EXPECT_FALSE(current_->vm_running());
  EXPECT_FALSE(current_->health_monitor_spawned());
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 1u);
  EXPECT_EQ(rec_.webview->last_payload("vm-startup-error")->at("error_message"), *distro_error_);
  EXPECT_TRUE(cap_.sink().contains(
      "[event] vm_startup_error result=fail reason=wsl_stuck_uninstalling cause=wsl_stuck_uninstalling"));
}

TEST_F(MonitorTest, HealthyCycleWritesHeartbeatAndRederives) {
  // Set to the same phase as the scripted derived one, so nothing has fallen and the action has to
  // be "rederive".
  current_->set_container_phase(platform::ContainerPhase::OrchestratorHealthy);
  EXPECT_TRUE(run(1));
  EXPECT_TRUE(cap_.sink().contains(
      "[DockerMonitor] heartbeat cycle=1 platform=windows ping_ok=true containerd_ok=Some(true) "
      "prev_phase=orchestrator_healthy derived_phase=orchestrator_healthy orch_status=Some(\"Up (healthy)\") "
      "sandbox_status=None error_detail=None regression_polls=0/2 action=rederive"));
  EXPECT_EQ(phases_set_, std::vector<platform::ContainerPhase>{platform::ContainerPhase::OrchestratorHealthy});
}

// A compose-up runs at every second consecutive regression cycle, and a healthy cycle resets the count.
TEST_F(MonitorTest, RegressionNeedsTwoPolls) {
  current_->set_container_phase(platform::ContainerPhase::OrchestratorHealthy);
  derived_ = {platform::ContainerPhase::DockerReady, "Exited (1)", std::nullopt, "Orchestrator container exited (code: 1)"};
  monitor_ = std::make_unique<HealthMonitor>(rec_.app, options());
  // The first cycle raises the count to 1 and the second to 2, which runs the compose-up and
  // clears it. Six cycles therefore give compose-ups at 2, 4 and 6.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(monitor_->tick());
  EXPECT_EQ(composes_, (std::vector<std::uint64_t>{2, 4, 6}));
  // Such a line appears for the first cycle alone. From the second on the previous phase is
  // docker_ready, and the exit detail is what keeps the regression going.
  EXPECT_TRUE(cap_.sink().contains(
      "[DockerMonitor] Container regression detected on Windows (orchestrator_healthy -> docker_ready), poll 1/2"));
  // The heartbeat is written before the poll is counted, so the cycle that runs the compose-up
  // still shows 1/2.
  EXPECT_TRUE(cap_.sink().contains("regression_polls=1/2 action=compose_up"));
  EXPECT_TRUE(cap_.sink().contains("[event] mount_auto_recovery result=ok cause=regression platform=windows"));

  // One regression cycle, then a healthy one: no recovery, polls back to 0.
  composes_.clear();
  // Cycle 7 is the first poll of a new pair, because cycle 6 cleared the count.
  ASSERT_TRUE(monitor_->tick());
  EXPECT_EQ(monitor_->state().regression_polls, 1u);
  derived_ = {platform::ContainerPhase::OrchestratorHealthy, "Up", std::nullopt, std::nullopt};
  ASSERT_TRUE(monitor_->tick());
  EXPECT_EQ(monitor_->state().regression_polls, 0u);
  EXPECT_TRUE(composes_.empty());
}

TEST_F(MonitorTest, FailedPingRestartsDockerdInTheSameCycle) {
  engine_->ping_ok = false;
  current_->set_container_phase(platform::ContainerPhase::DockerUnavailable);
  // This is what the engine reports once it is back; the test expects it to be published within
  // the same cycle.
  derived_ = {platform::ContainerPhase::DockerReady, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(run(1));
  EXPECT_FALSE(cap_.sink().contains("heartbeat"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] Health monitor: Docker is unresponsive, attempting recovery"));
  // The complete shell text is compared, which fixes the order: dockerd is killed first, then
  // containerd and its shims, and the socket files go only if no containerd is left.
  EXPECT_EQ(count_wsl("-d varnex-vm -- bash -lc pkill -x dockerd || true; pkill -x containerd 2>/dev/null || true; "
                      "pkill -x containerd-shim 2>/dev/null || true; pgrep -x containerd >/dev/null 2>&1 || rm -rf "
                      "/run/containerd/containerd.sock /run/containerd/containerd.sock.ttrpc"),
            1u);
  EXPECT_EQ(count_wsl("--shutdown"), 0u);
  // The poll interval and then the settle time after the kill. The 3 seconds of a WSL shutdown are
  // absent because the listing worked.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{30s, 2s}));
  EXPECT_EQ(dockerd_starts_, 1);
  EXPECT_TRUE(cap_.sink().contains("[Windows] Health monitor: dockerd restarted (PID: Some(4242)) on port 41000"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] Health monitor: Docker recovered successfully"));
  EXPECT_TRUE(current_->vm_running());
  EXPECT_TRUE(current_->dockerd_owned_by_app());
  // The restart marks the stop as expected, and a successful one must leave that mark cleared, or
  // a later real exit would pass for a planned one.
  EXPECT_FALSE(current_->dockerd_stop_expected());
  EXPECT_EQ(watchers_, 1);
  // The phase is derived again at once instead of staying docker_unavailable until the next cycle.
  EXPECT_EQ(phases_set_, std::vector<platform::ContainerPhase>{platform::ContainerPhase::DockerReady});
  // Shows that the restart gave its guard back; a guard left held would block any later operation.
  EXPECT_EQ(lifecycle_.current_phase(), services::VmPhase::Idle);
}

TEST_F(MonitorTest, WslServiceErrorShutsWslDownFirst) {
  list_fails_ = true;
  engine_->ping_ok = false;
  EXPECT_TRUE(run(1));
  EXPECT_TRUE(cap_.sink().contains("[Windows] Health monitor: WSL service error detected, running wsl --shutdown"));
  EXPECT_EQ(count_wsl("--shutdown"), 1u);
  // The 3-second settle comes between the poll and the kill, so the shutdown happens before the
  // old dockerd is dealt with.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{30s, 3s, 2s}));
}

TEST_F(MonitorTest, ContainerdUnreachableTwiceForcesRestart) {
  engine_->containerd = false;
  // The first bad reading still gives a healthy cycle with a heartbeat and no restart, although
  // the ping was answered and containerd was not there.
  EXPECT_TRUE(run(1));
  EXPECT_EQ(dockerd_starts_, 0);
  EXPECT_TRUE(cap_.sink().contains("containerd_ok=Some(false)"));
  ASSERT_TRUE(monitor_->tick());
  EXPECT_EQ(dockerd_starts_, 1);
  EXPECT_EQ(monitor_->state().containerd_unreachable_count, 0u);
}

TEST_F(MonitorTest, ContainerdWithoutAnswerIsNoRestart) {
  engine_->containerd = std::nullopt;
  // Three cycles are one more than the two confirmations needed, so a missing answer that counted
  // as a bad reading would have caused a restart by now.
  EXPECT_TRUE(run(3));
  EXPECT_EQ(dockerd_starts_, 0);
  EXPECT_TRUE(cap_.sink().contains("containerd_ok=None"));
}

// Two consecutive failing cycles with the corruption signature: exactly one rebuild, counter back to 0.
TEST_F(MonitorTest, CorruptionConfirmedTwiceRebuildsOnce) {
  engine_->ping_ok = false;
  // A dockerd that does not start takes the restart straight to the corruption probe, without the
  // ready wait.
  start_ok_ = false;
  probe_output_ = output(1, kCorruptionText);
  EXPECT_TRUE(run(1));
  // One match gives only a count of 1; a rebuild destroys the old distribution and must not follow
  // from a single failure.
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(monitor_->state().corruption_confirmations, 1u);
  EXPECT_TRUE(current_->dockerd_stop_expected());  // stays set after a failed start
  ASSERT_TRUE(monitor_->tick());
  // This rebuild also shows that the restart dropped its lifecycle guard before probing; otherwise
  // the recovery would have been skipped as busy.
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(monitor_->state().corruption_confirmations, 0u);
  EXPECT_EQ(count_wsl("--terminate varnex-vm"), 1u);
  EXPECT_EQ(count_wsl("--unregister varnex-vm"), 1u);
  EXPECT_TRUE(cap_.sink().contains("[event] wsl_corruption_recovery_started result=ok trigger=health_monitor"));
  EXPECT_TRUE(cap_.sink().contains("[event] wsl_corruption_recovery_completed result=ok"));
  EXPECT_TRUE(cap_.sink().contains("WSL distro reimported and dockerd restarted successfully"));
  // The one watcher comes from the rebuild, as both restarts failed before they could start one.
  EXPECT_EQ(watchers_, 1);
  auto status = rec_.webview->payloads_of("container-status-changed");
  ASSERT_FALSE(status.empty());
  // The first status message has to be the repair notice, so that the user learns of the rebuild
  // before it begins.
  EXPECT_EQ(status.front().at("error_detail"),
            "Local VM filesystem corrupted — repairing automatically. This takes ~1 minute.");
}

TEST_F(MonitorTest, CorruptionOutcomesTable) {
  struct Case {
    const char* name;
    // Picks which of the two ways leads to the probe: true lets dockerd start but not get ready,
    // false makes the start itself fail.
    bool ready_fails_instead;  // dockerd starts but never answers
    bool disk_ok;
    bool rebuild_ok;
    int rebuilds;
    const char* line;
  } cases[] = {
      {"not ready after restart", true, true, true, 1, "Docker still not ready after recovery: not ready"},
      {"no disk space", false, false, true, 0,
       "corruption detected but the distro cannot be rebuilt: Insufficient disk space. Leaving the existing distro "
       "registered"},
      {"rebuild fails", false, true, false, 1, "[Windows] Health monitor: WSL corruption recovery failed: import failed"},
  };
  for (const auto& c : cases) {
    platform::testing::RuntimeApp rec;
    // Points the scripted operations at this case's app; without it they would still change the
    // run state of the previous one.
    prepare(rec);
    log::ScopedCapture cap;
    engine_->ping_ok = false;
    start_ok_ = c.ready_fails_instead;
    ready_ok_ = !c.ready_fails_instead;
    disk_ok_ = c.disk_ok;
    rebuild_ok_ = c.rebuild_ok;
    rebuilds_ = 0;
    wsl_runs_.clear();
    probe_output_ = output(1, kCorruptionText);
    HealthMonitor monitor(rec.app, options());
    // The first tick gives the first match. The second tick confirms it and produces the outcome
    // that the row describes.
    ASSERT_TRUE(monitor.tick()) << c.name;
    current_->mark_vm_running();
    (void)monitor.tick();
    EXPECT_EQ(rebuilds_, c.rebuilds) << c.name;
    EXPECT_TRUE(cap.sink().contains(c.line)) << c.name;
    // The count goes back to 0 even when the rebuild was refused for lack of space or failed, so
    // the next attempt needs two new matches.
    EXPECT_EQ(monitor.state().corruption_confirmations, 0u) << c.name;
    if (!c.disk_ok) {
      // With too little space the old distribution has to stay registered, because it could not be
      // imported again.
      EXPECT_EQ(count_wsl("--unregister varnex-vm"), 0u) << c.name;
      EXPECT_TRUE(cap.sink().contains(
          "[event] wsl_corruption_recovery_completed result=fail reason=insufficient_disk_space error=Insufficient disk "
          "space"))
          << c.name;
    }
    if (!c.rebuild_ok) {
      ASSERT_TRUE(rec.webview->last_payload("vm-startup-error")) << c.name;
      EXPECT_EQ(rec.webview->last_payload("vm-startup-error")->at("error_message"),
                "Automatic VM repair failed: import failed")
          << c.name;
    }
  }
}

TEST_F(MonitorTest, ProbeWithoutSignatureResetsConfirmations) {
  engine_->ping_ok = false;
  start_ok_ = false;
  probe_output_ = output(1, kCorruptionText);
  EXPECT_TRUE(run(1));
  // A failed probe with other text is not corruption. The count goes 1, 0, 1 over the three
  // cycles, so it never reaches the 2 that a rebuild needs.
  probe_output_ = output(1, "some other failure");
  ASSERT_TRUE(monitor_->tick());
  probe_output_ = output(1, kCorruptionText);
  ASSERT_TRUE(monitor_->tick());
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(monitor_->state().corruption_confirmations, 1u);
}

// A repair must not undo what another lifecycle operation (a close, a set-up) is doing.
TEST_F(MonitorTest, RepairsSkipWhileTheLifecycleIsBusy) {
  engine_->ping_ok = false;
  // The guard lives in held until the test ends, so the lifecycle is busy during both cycles.
  auto held = lifecycle_.try_begin_operation(services::VmPhase::ShuttingDown);
  ASSERT_TRUE(held);
  EXPECT_TRUE(run(2));
  // Not even the listing runs, which shows that the guard is asked for before the first WSL
  // command.
  EXPECT_TRUE(wsl_runs_.empty());
  EXPECT_EQ(dockerd_starts_, 0);
  EXPECT_TRUE(cap_.sink().contains(
      "[DockerMonitor] Skipping dockerd restart — VM is busy (ShuttingDown) — cannot start Recovery operation"));
  // The mark is made after the guard is taken, so a skipped restart must leave it unset.
  EXPECT_FALSE(current_->dockerd_stop_expected());
}

// A stop request (start-over, relaunch) or a close that begins while a restart waits: no dockerd comes up.
TEST_F(MonitorTest, StopDuringRestartBringsNothingUp) {
  struct Case {
    const char* name;
    bool request_stop;
    bool close_after_start;
  } cases[] = {{"stop requested during the settle", true, false}, {"runtime cleared during the ready wait", false, true}};
  for (const auto& c : cases) {
    // A lifecycle for each case, since a stop request is not withdrawn and would carry over into
    // the next one.
    services::VmLifecycle lifecycle;
    platform::testing::RuntimeApp rec;
    log::ScopedCapture cap;
    prepare(rec);
    engine_->ping_ok = false;
    dockerd_starts_ = 0;
    watchers_ = 0;
    auto o = options();
    o.lifecycle = &lifecycle;
    o.sleep = [&](std::chrono::milliseconds d) {
      // The 2-second sleep is the settle after the kill, so the request arrives once the old
      // dockerd is gone and just before the check that precedes the start.
      if (d == 2s && c.request_stop) lifecycle.request_health_monitor_stop();
    };
    if (c.close_after_start) {
      o.ops.wait_until_ready = [this](std::uint64_t) {
        current_->mark_vm_stopped();  // the close's clean-up ran meanwhile
        return wsl::PlatformStatus();
      };
    }
    HealthMonitor monitor(rec.app, o);
    (void)monitor.tick();
    // In the second case dockerd had already been started when the runtime was cleared; what must
    // not follow is the success message and a new watcher.
    EXPECT_EQ(dockerd_starts_, c.request_stop ? 0 : 1) << c.name;
    EXPECT_FALSE(cap.sink().contains("Docker recovered successfully")) << c.name;
    EXPECT_EQ(watchers_, 0) << c.name;
    EXPECT_EQ(lifecycle.current_phase(), services::VmPhase::Idle) << c.name;
  }
}

// The stop request is never withdrawn: a monitor started after it (a new set-up after a start-over) still repairs.
TEST_F(MonitorTest, OldStopRequestDoesNotBlockALaterMonitor) {
  // Made before run() creates the monitor, whose constructor records it as seen. The repair checks
  // then pass although the request still stands.
  lifecycle_.request_health_monitor_stop();
  engine_->ping_ok = false;
  EXPECT_TRUE(run(1));
  EXPECT_EQ(dockerd_starts_, 1);
  EXPECT_TRUE(cap_.sink().contains("Docker recovered successfully"));
}

// A reset from scratch asks the running monitor to stop and never withdraws the request; the monitor of the new
// set-up still brings back an orchestrator that stopped behind the program's back.
TEST_F(MonitorTest, OrchestratorIsBroughtBackAfterAResetsStopRequest) {
  lifecycle_.request_health_monitor_stop();
  current_->set_container_phase(platform::ContainerPhase::OrchestratorHealthy);
  derived_ = {platform::ContainerPhase::DockerReady, "Exited (137)", std::nullopt, "Orchestrator container exited (code: 137)"};
  EXPECT_TRUE(run(2));
  // Two polls are needed as usual, so the compose-up belongs to cycle 2; the standing request
  // neither blocks nor delays it.
  EXPECT_EQ(composes_, std::vector<std::uint64_t>{2});
  EXPECT_TRUE(cap_.sink().contains("[event] mount_auto_recovery result=ok cause=regression platform=windows"));
}

// Covers the way in through spawn_health_monitor, with a body that replaces the sleep and keeps
// the default operations. The fixture's prepare() is not used, so nothing here marks the runtime
// as running.
TEST(HealthMonitorStartTest, SpawnRunsTheMonitorUntilTheRuntimeStops) {
  platform::testing::RuntimeApp rec;
  log::ScopedCapture cap;
  std::promise<void> ended;
  auto done = ended.get_future();
  local_runtime::windows::spawn_health_monitor(rec.app, [&](AppHandle app) {
    HealthMonitorOptions o;
    // Without this the first cycle would come after the 30-second poll interval, well past the 10
    // seconds allowed below.
    o.sleep = [](std::chrono::milliseconds) {};
    run_health_monitor(app, o);
    // Set after run_health_monitor has returned, so the claim is already released when the future
    // becomes ready and the checks below do not race with it.
    ended.set_value();
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(rec.runtime->health_monitor_spawned());
  EXPECT_TRUE(cap.sink().contains("[Windows] Health monitor stopped"));
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
