// Sleep and wake against the real thing: the logind stand-in on a private bus (its locks and PrepareForSleep),
// the wsl.exe stand-in with `varnex-vm` running a real dockerd and the test archive's `docker-desktop`, the
// container watcher, the observer with its bridge, the VM lifecycle hook and the health monitor.
#include <gtest/gtest.h>

#include <atomic>

#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "common/testing/logind_standin.h"
#include "common/testing/scoped_env.h"
#include "desktop/src/commands/power.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/local_runtime/windows/health_monitor.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/power/actor.h"
#include "desktop/src/power_observer/lifecycle_hook.h"
#include "desktop/src/power_observer/observer.h"
#include "desktop/src/power/recovery.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::power_observer {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using testing_support::eventually;
namespace fs = std::filesystem;

class SleepWakeRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  void SetUp() override {
    if (auto why = testing_support::LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
    EngineRuntimeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    logind_ = std::make_unique<testing_support::LogindStandin>();
    ASSERT_TRUE(logind_->ready());
    bus_ = std::make_unique<testing_support::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", logind_->address());
    auto spawned = power::spawn_power_actor();
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    actor_ = std::move(spawned).value();
  }

  void TearDown() override {
    if (channel_) channel_->close();
    if (hook_.valid()) {
      hook_.request_stop();
      EXPECT_TRUE(hook_.wait_for(10s));
    }
    stop_monitor();
    (void)services::stop_docker_watcher(runtime(), 20s);
    commands::frontend_handles(rec_.app).release_window("main");
    if (actor_) power::shutdown_and_join(*actor_, 2s);
    (void)wsl::run_wsl({"--unregister", power::kDockerDesktopDistro});
    logind_.reset();
    bus_.reset();
    log::set_level(log::Level::Info);
    EngineRuntimeFixture::TearDown();
  }

  void import_docker_desktop() {
    auto o = wsl::run_wsl({"--import", power::kDockerDesktopDistro, (base_ / "install" / "docker-desktop").string(),
                                (images() / "docker-desktop.tar").string()});
    ASSERT_TRUE(o.ok()) << o.error().display();
    ASSERT_EQ(o->exit_code(), 0) << o->stderr;
  }
  std::string hwclock_calls() const {
    return platform::testing::read_text(state_dir() / "distros" / power::kDockerDesktopDistro / "rootfs" / "var" / "lib" /
                                       "hwclock-standin" / "calls");
  }

  void in_distro(const std::string& script) {
    auto ran = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-c", script});
    ASSERT_TRUE(ran.ok()) << ran.error().display();
  }

  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }
  bool wait_for_line(std::string_view text, std::size_t times = 1, std::chrono::seconds limit = 120s) {
    return eventually([&] { return count(text) >= times; }, limit, 100ms);
  }

  void stop_monitor() {
    if (!monitor_started_) return;
    lifecycle_.request_health_monitor_stop();
    EXPECT_TRUE(eventually(
        [&] {
          if (!runtime().health_monitor_spawned()) return true;
          runtime().mark_vm_stopped();
          return false;
        },
        120s, 100ms));
    monitor_started_ = false;
  }

  std::unique_ptr<testing_support::LogindStandin> logind_;
  std::unique_ptr<testing_support::ScopedEnv> bus_;
  std::optional<power::PowerActorHandle> actor_;
  std::shared_ptr<PowerEventChannel> channel_;
  tasks::TaskHandle hook_;
  services::VmLifecycle lifecycle_;
  bool monitor_started_ = false;
};

// A page holds the machine awake; logind says it goes to sleep; the distribution's processes stop; 90 s later
// (on the bridge's sleep clock) it wakes: the web interface hears both, the runtime's state is logged, Docker
// Desktop's clock is set once, the watcher's own clock-jump call for the same wake is de-duplicated, and the
// watcher finds its engine again.
TEST_F(SleepWakeRuntimeTest, ASleepIsReportedAndTheWakeRepaired) {
  import_docker_desktop();
  if (HasFatalFailure()) return;
  log::set_level(log::Level::Debug);  // the de-duplication line is a debug line
  auto recovery = std::make_shared<power::PostResumeRecovery>();
  auto wall_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto sleep_offset = std::make_shared<std::atomic<std::uint64_t>>(0);

  services::WatcherOptions watcher;
  watcher.heartbeat_period = 1s;
  watcher.ping_limit = 1s;
  watcher.initial_backoff = 300ms;
  watcher.max_backoff = 1s;
  watcher.wall_now = [wall_offset] { return std::chrono::system_clock::now() + std::chrono::milliseconds(wall_offset->load()); };
  watcher.run_post_resume_hooks = [recovery](const AppHandle&, std::uint64_t ms) { recovery->run(ms); };
  services::spawn_docker_watcher(rec_.app, watcher);
  ASSERT_TRUE(wait_for_line("[DockerWatcher] heartbeat cycle="));
  const platform::ContainerPhase awake_phase = services::current_container_phase(runtime());

  ObserverOptions options;
  options.bridge.sleep_clock = [sleep_offset] { return power::sleep_clock_ms() + sleep_offset->load(); };
  options.bridge.start_post_resume_hooks = [recovery](const AppHandle&, std::optional<std::uint64_t> ms) {
    tasks::spawn("power-post-resume", [recovery, ms](std::stop_token) { recovery->run(ms); });
  };
  channel_ = std::make_shared<PowerEventChannel>();
  ASSERT_EQ(start_observer_on(rec_.app, *actor_, channel_, options), ObserverStatus::registered());

  // The page holds the machine awake as the web interface does, through the command.
  rec_.app.state().manage(std::make_shared<power::PowerActorHandle>(*actor_));
  const auto page = commands::testing::call_command(rec_.app, "keep_awake_acquire",
                                                    {{"reasonKind", "chat"}, {"detail", "chat 42"}});
  ASSERT_TRUE(page.ok) << page.error_text();
  // The actor takes the lock on its own thread: on a busy machine the call may still be on its way.
  ASSERT_TRUE(logind_->wait_for([](const testing_support::LogindStandin& s) { return s.held_locks() == 1; }))
      << logind_->held_locks();
  const auto held = actor_->snapshot();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(cap_.sink().contains(fmt::format("[keep_awake_acquire] result=ok frontend_handle={} internal_handle={} "
                                               "reason=Varnex: Active chat run",
                                               page.value.get<std::string>(), held[0].handle)));

  ASSERT_TRUE(logind_->emit_prepare_for_sleep(true));
  ASSERT_TRUE(rec_.webview->wait_for(kSystemSuspendingEvent, 30s));
  const auto suspending = *rec_.webview->last_payload(kSystemSuspendingEvent);
  ASSERT_EQ(suspending["in_flight_assertions"].size(), 1u);
  EXPECT_EQ(suspending["in_flight_assertions"][0]["handle"], held[0].handle);
  EXPECT_EQ(suspending["in_flight_assertions"][0]["reason"], "Varnex: Active chat run");
  EXPECT_EQ(suspending["in_flight_assertions"][0]["custom_detail"], "chat 42");
  EXPECT_TRUE(cap_.sink().contains("[power.system-suspending] held_assertion handle="));

  // Asleep: the distribution's engine stands still and the watcher loses it.
  in_distro("pkill -STOP -x dockerd");
  ASSERT_TRUE(wait_for_line("[DockerWatcher] Heartbeat ping timed out (>5s) - forcing reconnect"));
  sleep_offset->fetch_add(90'000);
  in_distro("pkill -CONT -x dockerd");
  // The engine answers again: the watcher reconnects and the phase comes back.
  ASSERT_TRUE(wait_for_line("[DockerWatcher] Connected to Docker event stream", 2));
  ASSERT_TRUE(eventually([&] { return services::current_container_phase(runtime()) == awake_phase; }, 60s));

  ASSERT_TRUE(logind_->emit_prepare_for_sleep(false));
  ASSERT_TRUE(rec_.webview->wait_for(kSystemResumedEvent, 30s));
  // The watcher's heartbeat sees the same wake as a clock jump a moment later.
  wall_offset->fetch_add(90'000);
  const auto resumed = *rec_.webview->last_payload(kSystemResumedEvent);
  EXPECT_EQ(resumed["wake_reason"], "automatic");
  const auto slept = resumed["suspended_ms"].get<std::uint64_t>();
  EXPECT_GE(slept, 90'000u);
  EXPECT_LT(slept, 90'000u + 120'000u) << "plus only the test's own time between the two notices";
  EXPECT_TRUE(cap_.sink().contains("[power.post_resume_state] suspended_ms=Some("));
  EXPECT_TRUE(cap_.sink().contains(fmt::format("vm_phase=Idle container_phase={}", container_phase_name(awake_phase))));
  EXPECT_TRUE(cap_.sink().contains("assertions=1 webview_present=false")) << "no window registered in the test app";

  ASSERT_TRUE(wait_for_line("[power.recovery.wsl2] hwclock -s in docker-desktop ok (elapsed_ms="));
  EXPECT_TRUE(cap_.sink().contains("[event] power_post_resume_hook result=ok hook=wsl2_hwclock"));
  ASSERT_TRUE(wait_for_line("[DockerWatcher] clock-skew detected suspended_ms="));
  ASSERT_TRUE(wait_for_line("[power.recovery] deduped (last_ms="));
  EXPECT_EQ(hwclock_calls(), "-s\n") << "one fix-up for one wake";
  EXPECT_EQ(count("[power.recovery] starting post-resume hooks"), 1u);

  // The page lets go: its lock ends.
  ASSERT_TRUE(commands::testing::call_command(rec_.app, "keep_awake_release", {{"handle", page.value}}).ok);
  EXPECT_TRUE(logind_->wait_for([](const testing_support::LogindStandin& s) { return s.held_locks() == 0; }))
      << logind_->held_locks();
}

// A health-monitor repair of an unresponsive engine runs as a Recovery operation: the hook takes one logind lock
// for it and gives it back when the repair ends.
TEST_F(SleepWakeRuntimeTest, AHealthMonitorRepairHoldsOneRecoveryLock) {
  LifecycleHookOptions hook;
  hook.current_phase = [this] { return lifecycle_.current_phase(); };
  hook.poll_interval = 50ms;
  hook_ = start_vm_lifecycle_hook(rec_.app, *actor_, hook);

  local_runtime::windows::HealthMonitorOptions monitor;
  monitor.poll_interval = 1s;
  monitor.ready_limit_secs = 15;
  monitor.lifecycle = &lifecycle_;
  local_runtime::windows::spawn_health_monitor(rec_.app, [monitor](AppHandle app) {
    local_runtime::windows::run_health_monitor(app, monitor);
  });
  monitor_started_ = true;

  in_distro("pkill -STOP -x dockerd");
  ASSERT_TRUE(wait_for_line("[Windows] Health monitor: Docker recovered successfully", 1, 240s));
  ASSERT_TRUE(wait_for_line("[power.vm_lifecycle_hook] phase=Recovery action=release", 1, 30s));
  const auto recovering = [](const testing_support::LogindStandin& s) {
    std::size_t n = 0;
    for (const auto& e : s.events("inhibit")) n += e.value("why", "") == "Varnex: Recovering Docker VM";
    return n;
  };
  EXPECT_EQ(recovering(*logind_), 1u);
  EXPECT_TRUE(logind_->wait_for([](const testing_support::LogindStandin& s) { return s.held_locks() == 0; }))
      << "the lock ends with the repair";
  EXPECT_TRUE(cap_.sink().contains("[power.vm_lifecycle_hook] phase transition Idle → Recovery"));
}

}  // namespace
}  // namespace varnex::desktop::power_observer
