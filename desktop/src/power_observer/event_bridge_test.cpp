// The event bridge: what a sleep and a wake tell the log, telemetry and the web interface, measured on an
// injected sleep clock, with a real power actor on the counting facility.
#include "desktop/src/power_observer/event_bridge.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/power/recovery.h"
#include "desktop/src/power/testing/counting_facility.h"
#include "desktop/src/services/docker_watcher.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::power_observer {
namespace {

using utils::AppHandle;

// Checks both sides of every bucket boundary, since the limits are exclusive: 59'999 is still
// "lt_1min" and 60'000 is already "lt_5min". The absent value and 0 are separate cases.
TEST(PowerEventBridge, SleepBuckets) {
  struct Case {
    std::optional<std::uint64_t> ms;
    const char* bucket;
  };
  const std::vector<Case> cases = {{std::nullopt, "unknown"}, {0, "lt_1min"},          {59'999, "lt_1min"},
                                   {60'000, "lt_5min"},        {299'999, "lt_5min"},   {300'000, "lt_1h"},
                                   {3'599'999, "lt_1h"},       {3'600'000, "lt_4h"},   {14'399'999, "lt_4h"},
                                   {14'400'000, "ge_4h"}};
  // The message names the failing duration, as the bucket alone would not tell which of two
  // neighbouring cases broke.
  for (const auto& c : cases)
    EXPECT_EQ(suspended_bucket(c.ms), c.bucket) << (c.ms ? std::to_string(*c.ms) : "none");
  EXPECT_EQ(wake_reason(PowerEvent::ResumedAutomatic), "automatic");
  EXPECT_EQ(wake_reason(PowerEvent::ResumedByUser), "user");
}

// Joins a real actor to a recording app and a clock moved by hand, so a test can sleep for any
// time without waiting. The bridge runs on the test's own thread, which lets results be checked
// straight after handle().
struct BridgeFixture : ::testing::Test {
  std::shared_ptr<power::testing::CountingFacility> facility = std::make_shared<power::testing::CountingFacility>();
  power::PowerActorHandle actor = power::testing::spawn_counting_actor(facility);
  utils::testing::RecordingApp rec;
  // Shared with the sleep_clock function made in options(). Adding to it between a suspend and a
  // wake is what stands for time asleep.
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::vector<std::optional<std::uint64_t>> hooks;  // one entry per started repair
  log::ScopedCapture capture;

  BridgeOptions options() {
    BridgeOptions o;
    o.sleep_clock = [c = clock] { return c->load(); };
    o.vm_phase_name = [](const AppHandle&) { return std::string("Idle"); };
    o.container_phase_name = [](const AppHandle&) { return std::string("sandbox_ready"); };
    o.refresh_power_context = [] {};
    // The real default, so the tests exercise the lookup of a registered WebViewPresence and its
    // absence.
    o.webview_present = default_bridge_options().webview_present;
    // Records the duration in place of starting repairs. It captures the fixture, so a bridge with
    // these options must not be used after the fixture is gone.
    o.start_post_resume_hooks = [this](const AppHandle&, std::optional<std::uint64_t> ms) { hooks.push_back(ms); };
    return o;
  }
};

// Follows one sleep through the payload, log and telemetry, then reports two wakes for it to show
// that only the first one carries the duration.
TEST_F(BridgeFixture, SleepListsTheHeldAssertionsAndAWakeMeasuresTheSleep) {
  // Both guards stay in scope to the end of the test, so the same two assertions are still counted
  // after the wake.
  auto pull = actor.acquire(power::AcquireReason::ImagePull, std::string("orchestrator:1.2"));
  auto setup = actor.acquire(power::AcquireReason::VmSetup);
  ASSERT_TRUE(pull.ok() && setup.ok());
  // Registered before the wake, because the state line looks the presence up when it is written;
  // this gives webview_present=true.
  rec.app.state().manage(std::make_shared<WebViewPresence>(WebViewPresence{[] { return true; }}));
  PowerEventBridge bridge(rec.app, actor, options());

  bridge.handle(PowerEvent::Suspending);
  auto suspending = rec.webview->last_payload(kSystemSuspendingEvent);
  ASSERT_TRUE(suspending);
  const auto& deliveries = rec.webview->deliveries();
  // rfind from position 0 is a prefix test. The comparison stops at when_unix_ms, whose value
  // comes from the real wall clock.
  EXPECT_EQ(deliveries.back().text.rfind(R"({"platform":"windows","when_unix_ms":)", 0), 0u) << deliveries.back().text;
  const auto& held = (*suspending)["in_flight_assertions"];
  ASSERT_EQ(held.size(), 2u);
  // In the actor's order; found here by handle.
  const auto& pulled = held[0]["handle"] == pull->handle() ? held[0] : held[1];
  // The entry that is not the image pull must be the VM setup, as the list was just checked to
  // hold exactly two.
  const auto& set_up = held[0]["handle"] == pull->handle() ? held[1] : held[0];
  EXPECT_EQ(pulled["reason"], "Varnex: Pulling Docker image");
  EXPECT_EQ(pulled["custom_detail"], "orchestrator:1.2");
  EXPECT_EQ(set_up["reason"], "Varnex: Lima VM setup");
  EXPECT_EQ(set_up["handle"], setup->handle());
  EXPECT_TRUE(set_up["custom_detail"].is_null());
  // Searches the raw text, since looking a member up in the parsed payload says nothing about its
  // position.
  EXPECT_NE(deliveries.back().text.find(R"("in_flight_assertions":[{"handle":)"), std::string::npos);
  // An assertion acquired without a detail must still carry the key, with null, between reason and
  // age_ms.
  EXPECT_NE(deliveries.back().text.find(R"("reason":"Varnex: Lima VM setup","custom_detail":null,"age_ms":)"),
            std::string::npos);
  EXPECT_TRUE(capture.sink().contains("[power.system-suspending] platform=windows when_unix_ms="));
  EXPECT_TRUE(capture.sink().contains("in_flight_count=2"));
  EXPECT_TRUE(capture.sink().contains(fmt::format(
      "[power.system-suspending] held_assertion handle={} reason=Varnex: Pulling Docker image age_ms=", pull->handle())));
  EXPECT_TRUE(capture.sink().contains("detail=Some(\"orchestrator:1.2\")"));
  EXPECT_TRUE(capture.sink().contains("[event] power_system_suspending result=ok platform=windows in_flight_count=2"));

  // 90 seconds asleep, reported first as an automatic wake, then once more as the user's.
  clock->fetch_add(90'000);
  // The suspend read 1'000'000 and this wake reads 1'090'000, so 90'000 is reported, in bucket
  // "lt_5min". The second call finds the reading already taken.
  bridge.handle(PowerEvent::ResumedAutomatic);
  bridge.handle(PowerEvent::ResumedByUser);
  const auto resumed = rec.webview->payloads_of(kSystemResumedEvent);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0], nlohmann::json::parse(R"({"platform":"windows","suspended_ms":90000,"wake_reason":"automatic"})"));
  EXPECT_EQ(resumed[1], nlohmann::json::parse(R"({"platform":"windows","suspended_ms":null,"wake_reason":"user"})"));
  EXPECT_EQ(rec.webview->deliveries().back().text, R"({"platform":"windows","suspended_ms":null,"wake_reason":"user"})");
  EXPECT_TRUE(capture.sink().contains("[power.system-resumed] platform=windows suspended_ms=Some(90000) wake_reason=automatic"));
  EXPECT_TRUE(capture.sink().contains("suspended_bucket=lt_5min wake_reason=automatic"));
  EXPECT_TRUE(capture.sink().contains("suspended_bucket=unknown wake_reason=user"));
  // The match ends at on_ac=, because the power context is not injected here and its values depend
  // on the machine running the test.
  EXPECT_TRUE(capture.sink().contains(
      "[power.post_resume_state] suspended_ms=Some(90000) vm_phase=Idle container_phase=sandbox_ready on_ac="));
  EXPECT_TRUE(capture.sink().contains("assertions=2 webview_present=true"));
  EXPECT_TRUE(capture.sink().contains("[power.post_resume_state] held_assertion handle="));
  // Both wakes start the repairs; the bridge itself drops no duplicates.
  EXPECT_EQ(hooks, (std::vector<std::optional<std::uint64_t>>{90'000, std::nullopt}));
  EXPECT_FALSE(capture.sink().contains("[ipc-emit]")) << "the power events bypass the emitter's log line";
}

// The two payloads as the page receives them, member for member in their declared order.
TEST_F(BridgeFixture, ThePowerPayloadsAreWrittenInTheirMemberOrder) {
  // A single assertion leaves no doubt about list order, so the whole text can be compared.
  auto pull = actor.acquire(power::AcquireReason::ImagePull, std::string("orchestrator:1.2"));
  ASSERT_TRUE(pull.ok());
  PowerEventBridge bridge(rec.app, actor, options());
  bridge.handle(PowerEvent::Suspending);
  const auto sleeping = rec.webview->last_payload(kSystemSuspendingEvent);
  ASSERT_TRUE(sleeping);
  const auto& held = (*sleeping)["in_flight_assertions"];
  ASSERT_EQ(held.size(), 1u);
  // The time, handle and age differ from run to run, so they are filled in from the payload and
  // the guard, which keeps the comparison exact. Doubled braces are literal ones to fmt::format.
  EXPECT_EQ(rec.webview->deliveries().back().text,
            fmt::format(R"({{"platform":"windows","when_unix_ms":{},"in_flight_assertions":[{{"handle":{},)"
                        R"("reason":"Varnex: Pulling Docker image","custom_detail":"orchestrator:1.2","age_ms":{}}}]}})",
                        (*sleeping)["when_unix_ms"].get<std::uint64_t>(), pull->handle(),
                        held[0]["age_ms"].get<std::uint64_t>()));
  clock->fetch_add(1'500);
  bridge.handle(PowerEvent::ResumedByUser);
  EXPECT_EQ(rec.webview->deliveries().back().text, R"({"platform":"windows","suspended_ms":1500,"wake_reason":"user"})");
}

// The first suspend reads 1'000'000 and the second 1'600'000; the wake at 1'660'000 therefore
// reports 60'000 and not 660'000.
TEST_F(BridgeFixture, TwoSleepNoticesInARowCountFromTheSecond) {
  PowerEventBridge bridge(rec.app, actor, options());
  bridge.handle(PowerEvent::Suspending);
  clock->fetch_add(600'000);
  bridge.handle(PowerEvent::Suspending);
  clock->fetch_add(60'000);
  bridge.handle(PowerEvent::ResumedAutomatic);
  EXPECT_EQ(rec.webview->last_payload(kSystemResumedEvent)->at("suspended_ms"), 60'000);
  // With nothing held the member must be an empty array, which a page can loop over, and not null.
  EXPECT_EQ(rec.webview->last_payload(kSystemSuspendingEvent)->at("in_flight_assertions"), nlohmann::json::array());
  // The wake has taken the reading, so no suspend is left open.
  EXPECT_FALSE(bridge.suspend_pending());
}

// A wake with no suspend before it has no duration, and the empty actor handle gives an empty
// snapshot. The log line and the repairs must come all the same.
TEST_F(BridgeFixture, AWakeWithoutAWindowOrActorStillReports) {
  AppHandle windowless;  // no web view road, no presence registered
  PowerEventBridge bridge(windowless, power::PowerActorHandle(), options());
  bridge.handle(PowerEvent::ResumedAutomatic);
  EXPECT_TRUE(capture.sink().contains("suspended_ms=None vm_phase=Idle"));
  EXPECT_TRUE(capture.sink().contains("assertions=0 webview_present=false"));
  EXPECT_EQ(hooks.size(), 1u);
}

// Runs the task body on the test's thread over a channel that is filled and closed beforehand, so
// its return shows that closing ends the loop.
TEST_F(BridgeFixture, TheTaskEndsWhenTheChannelCloses) {
  auto channel = std::make_shared<PowerEventChannel>();
  // The clock moves before the bridge first reads it, so both readings are 1'001'000; the test
  // therefore counts the events and leaves the duration alone.
  channel->push(PowerEvent::Suspending);
  clock->fetch_add(1'000);
  channel->push(PowerEvent::ResumedAutomatic);
  channel->close();
  power_event_bridge(rec.app, actor, channel, {}, options());  // returns: the queued notices first, then the end
  EXPECT_EQ(rec.webview->count(kSystemSuspendingEvent), 1u);
  EXPECT_EQ(rec.webview->count(kSystemResumedEvent), 1u);
  EXPECT_TRUE(capture.sink().contains("[power.observer.windows] event bridge ended"));
}

// As the program wires them by default, the bridge's repairs and the container watcher's clock-jump call for the
// same wake reach the application's one recovery, so the later of the two is only de-duplicated; another
// application's recovery is its own.
TEST(PostResumeWiring, TheBridgeAndTheWatcherShareTheApplicationsRecovery) {
  using namespace std::chrono_literals;
  log::set_level(log::Level::Debug);  // the de-duplication line is a debug line
  log::ScopedCapture capture;
  // Counts messages, not occurrences: the comparison adds 0 or 1 for each captured line.
  const auto lines_with = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : capture.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  };
  AppHandle app;
  EXPECT_EQ(power::post_resume_recovery(app)->last_run_ms(), 0u) << "a fresh application has run no recovery";
  // A second asleep: too short for the clock fix-up, so no tool runs.
  default_bridge_options().start_post_resume_hooks(app, 1'000);
  // The default hook works on its own task, so the test waits for its line. The watcher's call
  // must come after it, or it would not be the later of the two.
  ASSERT_TRUE(testing_support::eventually([&] { return lines_with("[power.recovery] skipping WSL2 clock fixup") == 1; },
                                          30s));
  EXPECT_EQ(lines_with("[power.recovery] starting post-resume hooks suspended_ms=Some(1000)"), 1u);

  // The counts are checked with no wait, so this relies on the call having logged its line by the
  // time it returns.
  services::WatcherOptions{}.run_post_resume_hooks(app, 1'000);
  EXPECT_EQ(lines_with("[power.recovery] deduped (last_ms="), 1u);
  // The text leaves out the duration to count every start, whatever its value; a second run would
  // raise it to 2.
  EXPECT_EQ(lines_with("[power.recovery] starting post-resume hooks"), 1u);

  AppHandle other;
  // A separate application has its own last run, so the same call starts repairs here: starts rise
  // from 1 to 2 while the de-duplicated count stays at 1.
  services::WatcherOptions{}.run_post_resume_hooks(other, 1'000);
  EXPECT_EQ(lines_with("[power.recovery] starting post-resume hooks"), 2u) << "the other application repairs too";
  EXPECT_EQ(lines_with("[power.recovery] deduped (last_ms="), 1u);
  // The level set above applies beyond this test, so it is put back for those that follow.
  log::set_level(log::Level::Info);
}

}  // namespace
}  // namespace varnex::desktop::power_observer
