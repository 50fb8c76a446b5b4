// The sleep observer against the logind stand-in on a private bus: its notices reach the web interface through
// the bridge, a non-owner's signal is ignored; a missing or silent bus gives the failure statuses; a second
// start of the program's observer is refused.
#include "desktop/src/power_observer/observer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/logind_standin.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "desktop/src/power/testing/counting_facility.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::power_observer {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::LogindStandin;
using testing_support::ScopedEnv;

// Replaces the bridge's calls into the rest of the program with fixed answers and counts the
// post-resume hooks. The counter is shared, so a hook that runs late still has something valid to
// count on.
ObserverOptions quiet_bridge(std::shared_ptr<std::atomic<int>> hooks) {
  ObserverOptions o;
  o.bridge.vm_phase_name = [](const AppHandle&) { return std::string("Idle"); };
  o.bridge.container_phase_name = [](const AppHandle&) { return std::string("docker_unavailable"); };
  o.bridge.refresh_power_context = [] {};
  o.bridge.start_post_resume_hooks = [hooks](const AppHandle&, std::optional<std::uint64_t>) { ++*hooks; };
  // The waits become 200, 400, 800 and then 1000 ms, since the fourth would be 1600 and is capped.
  // The reconnect part of the test is quicker for it.
  o.resubscribe_first = 200ms;
  o.resubscribe_cap = 1s;
  return o;
}

TEST(PowerObserver, StatusTexts) {
  EXPECT_EQ(observer_status_debug(ObserverStatus::registered()), "Registered");
  EXPECT_EQ(observer_status_debug(ObserverStatus::failed(kBootTimeout)), "Failed(\"boot_timeout\")");
  // A status made with no arguments is Skipped, which is also what start_power_observer's local
  // variable holds before a result is assigned.
  EXPECT_EQ(observer_status_debug(ObserverStatus{}), "Skipped");
  EXPECT_EQ(observer_status_debug(std::optional<ObserverStatus>(ObserverStatus::registered())), "Some(Registered)");
  EXPECT_EQ(observer_status_debug(std::optional<ObserverStatus>()), "None");
  EXPECT_EQ(power_event_for_prepare_for_sleep(true), PowerEvent::Suspending);
  EXPECT_EQ(power_event_for_prepare_for_sleep(false), PowerEvent::ResumedAutomatic);
}

TEST(PowerObserver, LogindNoticesReachTheWebInterfaceAndStrangersAreIgnored) {
  if (auto why = LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Has to exist before the observer starts, or the start's own lines would be missed.
  log::ScopedCapture capture;
  auto logind = std::make_unique<LogindStandin>();
  ASSERT_TRUE(logind->ready());
  // Set before the start because the observer's thread opens the connection, and kept to the end
  // of the test because subscribing again needs the same address.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind->address());
  auto facility = std::make_shared<power::testing::CountingFacility>();
  auto actor = power::testing::spawn_counting_actor(facility);
  utils::testing::RecordingApp rec;
  auto hooks = std::make_shared<std::atomic<int>>(0);
  auto channel = std::make_shared<PowerEventChannel>();

  // Returns only after the observer has answered, so the subscription is in place before the first
  // signal goes out.
  EXPECT_EQ(start_observer_on(rec.app, actor, channel, quiet_bridge(hooks)), ObserverStatus::registered());
  // The thread answers first and logs after.
  const std::string registered_line =
      "[power.observer.windows] hidden window created + registered for suspend/resume";
  EXPECT_TRUE(eventually([&] { return capture.sink().contains(registered_line); }, 20s));
  // Needs no waiting, unlike the line above: report runs on the calling thread before
  // start_observer_on returns.
  EXPECT_TRUE(capture.sink().contains("[power.observer] platform=windows outcome=Registered"));
  EXPECT_TRUE(capture.sink().contains("[event] power_observer_registered result=ok platform=windows"));

  // A connection that does not own login1 says the machine goes to sleep: nothing happens.
  ASSERT_TRUE(logind->emit_prepare_for_sleep_as_stranger(true));
  // Waiting for the warning makes sure the stranger's signal has been handled before the real one
  // is sent, so the count further down covers it.
  EXPECT_TRUE(eventually([&] { return capture.sink().contains("ignored PrepareForSleep from"); }, 20s));
  ASSERT_TRUE(logind->emit_prepare_for_sleep(true));
  ASSERT_TRUE(rec.webview->wait_for(kSystemSuspendingEvent, 20s));
  ASSERT_TRUE(logind->emit_prepare_for_sleep(false));
  ASSERT_TRUE(rec.webview->wait_for(kSystemResumedEvent, 20s));
  // Counted only after the resume event has arrived, when both earlier signals have had their
  // turn; a second event here could only come from the stranger.
  EXPECT_EQ(rec.webview->count(kSystemSuspendingEvent), 1u) << "the stranger's signal made no event";
  EXPECT_EQ(rec.webview->last_payload(kSystemResumedEvent)->at("wake_reason"), "automatic");
  // Only the type is checked, since the time between the two signals depends on the machine.
  EXPECT_TRUE(rec.webview->last_payload(kSystemResumedEvent)->at("suspended_ms").is_number());
  EXPECT_TRUE(eventually([&] { return hooks->load() == 1; }, 20s));

  // The bus goes away: the observer's pump ends, and once the bus is back it subscribes again and its notices
  // reach the interface as before.
  logind->stop_bus();
  // The result is -1 and not 0, which is what sends the observer on to subscribe again instead of
  // ending its thread.
  EXPECT_TRUE(eventually([&] { return capture.sink().contains("pump exiting (GetMessageW returned -1)"); }, 20s));
  ASSERT_TRUE(logind->restart_bus());
  // The next signal must wait for this line: the bus does not keep signals for a client that has
  // not subscribed yet, so an earlier one would be lost.
  EXPECT_TRUE(eventually([&] { return capture.sink().contains("resubscribed for suspend/resume after"); }, 30s));
  ASSERT_TRUE(logind->emit_prepare_for_sleep(true));
  // The total is two because the event from before the bus went away is still counted.
  EXPECT_TRUE(eventually([&] { return rec.webview->count(kSystemSuspendingEvent) == 2; }, 20s));
  // Closing the channel ends the bridge, and waiting for its last line keeps it from outliving the
  // recording app and the log capture.
  channel->close();
  EXPECT_TRUE(eventually([&] { return capture.sink().contains("event bridge ended"); }, 20s));
}

TEST(PowerObserver, NoSystemBusIsARegistrationFailure) {
  log::ScopedCapture capture;
  testing_support::TempDir dir;
  // Nothing creates this path in the fresh directory, so connecting fails at once and the result
  // is the connection failure, not a boot timeout.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  utils::testing::RecordingApp rec;
  auto channel = std::make_shared<PowerEventChannel>();
  // An empty actor handle is enough, because only the bridge would use it and a failed start never
  // gets that far.
  EXPECT_EQ(start_observer_on(rec.app, power::PowerActorHandle(), channel), ObserverStatus::failed(kRegisterClassFailed));
  EXPECT_TRUE(capture.sink().contains("[power.observer] platform=windows outcome=Failed(\"register_class_failed\")"));
  EXPECT_TRUE(capture.sink().contains(
      "[event] power_observer_degraded result=fail reason=primary_failed platform=windows reason=register_class_failed"));
  EXPECT_TRUE(channel->closed()) << "no bridge reads the channel";
}

TEST(PowerObserver, ASilentBusIsABootTimeout) {
  log::ScopedCapture capture;
  testing_support::TempDir dir;
  // A socket that takes connections and never says a word.
  const auto path = dir.path() / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept, so the observer connects
  // and then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path.string());

  ObserverOptions options;
  // Turns the default order round, where a bus call (1500 ms) ends before the boot limit (2000
  // ms). Here the starter gives up after 300 ms while the thread may wait up to 3 s for the bus.
  options.boot_limit = 300ms;
  options.bus_call_limit = 3s;
  utils::testing::RecordingApp rec;
  auto channel = std::make_shared<PowerEventChannel>();
  EXPECT_EQ(start_observer_on(rec.app, power::PowerActorHandle(), channel, options), ObserverStatus::failed(kBootTimeout));
  // Can be checked straight away, as start_observer_on closes the channel itself before it
  // returns.
  EXPECT_TRUE(channel->closed()) << "a late observer's notices go nowhere";
  // Closing the listener resets the waiting connection, so the late thread fails and ends.
  ::close(listener);
  // Shows that the thread really ran on after the timeout; its own answer then has no reader.
  // Waiting here also keeps the log capture and the bus address in place until it has failed.
  EXPECT_TRUE(
      eventually([&] { return capture.sink().contains("[power.observer.windows] system bus unreachable"); }, 30s));
}

// Works on the process-wide cells, which nothing resets, so the steps depend on their order and on
// no earlier test in the same process having called start_power_observer.
TEST(PowerObserver, TheProgramStartsOneObserver) {
  log::ScopedCapture capture;
  testing_support::TempDir dir;
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  utils::testing::RecordingApp rec;
  log_observer_health();
  EXPECT_TRUE(capture.sink().contains(
      "[power.observer.health] platform=windows primary_outcome=None fallback=docker_watcher_heartbeat"));
  // Fails for want of a bus but still fills both cells, which is why the next start is refused
  // although no observer is running.
  start_power_observer(rec.app, power::PowerActorHandle());
  const auto tx = event_tx();
  ASSERT_TRUE(tx);
  // Stopped at the channel cell before the bus is tried, so the reason is "already_spawned" and
  // not "register_class_failed" again.
  start_power_observer(rec.app, power::PowerActorHandle());
  EXPECT_TRUE(capture.sink().contains(
      "[power.observer.windows] EVENT_TX already set — observer spawned twice? Ignoring."));
  EXPECT_TRUE(capture.sink().contains(
      "[event] power_observer_degraded result=fail reason=primary_failed platform=windows reason=already_spawned"));
  // Compares the pointers, so it would also notice a new channel put in place of the first.
  EXPECT_EQ(event_tx(), tx) << "the first sender stays";
  // The refusal went to the log and the telemetry only; the stored status is still that of the
  // first start.
  EXPECT_EQ(observer_status(), ObserverStatus::failed(kRegisterClassFailed)) << "the first status stays";
  // The same call that printed None at the top now shows the stored failure, wrapped in Some.
  log_observer_health();
  EXPECT_TRUE(capture.sink().contains("primary_outcome=Some(Failed(\"register_class_failed\"))"));
}

}  // namespace
}  // namespace varnex::desktop::power_observer
