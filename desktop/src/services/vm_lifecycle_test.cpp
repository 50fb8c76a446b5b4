#include "desktop/src/services/vm_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "common/telemetry/events.h"
#include "common/telemetry/instruments.h"

namespace varnex::desktop::services {
namespace {

using namespace std::chrono_literals;
namespace t = telemetry;

class VmLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { t::set_meter_provider(recorder_); }
  void TearDown() override { t::set_meter_provider(nullptr); }

  // How many `vm_lifecycle_guard_reject` events were counted with these attributes (all when none are given).
  std::uint64_t rejects(std::optional<t::Attributes> exact = std::nullopt) const {
    auto counter = recorder_->instrument(t::kMeterName, "desktop_event_total");
    std::uint64_t total = 0;
    if (!counter) return 0;
    for (const auto& point : counter->counter_points) {
      const auto& a = point.attributes;
      if (std::find(a.begin(), a.end(), t::attr("event", "vm_lifecycle_guard_reject")) == a.end()) continue;
      if (exact && a != *exact) continue;
      total += point.value;
    }
    return total;
  }

  std::shared_ptr<t::InProcessMeterProvider> recorder_ = std::make_shared<t::InProcessMeterProvider>();
  log::ScopedCapture capture_;
};

TEST(VmPhase, NamesAndOutOfRangeValues) {
  const std::pair<std::uint8_t, const char*> cases[] = {{0, "Idle"},     {1, "Setup"},         {2, "MountUpdate"},
                                                        {3, "Recovery"}, {4, "EnsureRunning"}, {5, "ShuttingDown"},
                                                        {6, "Idle"},     {255, "Idle"}};
  for (const auto& [raw, name] : cases) EXPECT_EQ(vm_phase_name(vm_phase_from_raw(raw)), name) << int(raw);
}

TEST_F(VmLifecycleTest, RacingAttemptsYieldOneGuardAndOneReject) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    VmLifecycle lifecycle;
    std::latch start(2);
    std::optional<VmBeginResult> results[2];
    const VmPhase wanted[2] = {VmPhase::Recovery, VmPhase::ShuttingDown};
    std::thread racers[2];
    for (int k = 0; k < 2; ++k) {
      racers[k] = std::thread([&, k] {
        start.arrive_and_wait();
        results[k].emplace(lifecycle.try_begin_operation(wanted[k]));
      });
    }
    for (auto& r : racers) r.join();

    const int winners = int(results[0]->ok()) + int(results[1]->ok());
    ASSERT_EQ(winners, 1) << "round " << round;
    const int winner = results[0]->ok() ? 0 : 1;
    const VmBusy& busy = results[1 - winner]->busy();
    EXPECT_EQ(busy.requested, wanted[1 - winner]);
    // The loser saw the winner's phase, or Idle when it looked between the winner's lock and its phase store.
    EXPECT_TRUE(busy.active == wanted[winner] || busy.active == VmPhase::Idle) << vm_phase_name(busy.active);
    EXPECT_EQ(lifecycle.current_phase(), wanted[winner]);
  }
  EXPECT_EQ(rejects(), static_cast<std::uint64_t>(kRounds));
}

TEST_F(VmLifecycleTest, RefusalWhileShuttingDownNamesBothPhasesAndIsRecordedOnce) {
  VmLifecycle lifecycle;
  auto shutting = lifecycle.try_begin_operation(VmPhase::ShuttingDown);
  ASSERT_TRUE(shutting.ok());
  EXPECT_TRUE(capture_.sink().contains("[VmLifecycle] Phase Idle → ShuttingDown (try_begin_operation)"));

  auto refused = lifecycle.try_begin_operation(VmPhase::Recovery);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.busy().active, VmPhase::ShuttingDown);
  EXPECT_EQ(refused.busy().requested, VmPhase::Recovery);
  EXPECT_EQ(refused.busy().message(), "VM is busy (ShuttingDown) — cannot start Recovery operation");
  EXPECT_EQ(rejects(t::Attributes{t::attr("requested", "Recovery"), t::attr("active", "ShuttingDown"),
                                  t::attr("result", "fail"), t::attr("reason", "busy"),
                                  t::attr("event", "vm_lifecycle_guard_reject")}),
            1u);
  EXPECT_EQ(rejects(), 1u);
  EXPECT_EQ(lifecycle.current_phase(), VmPhase::ShuttingDown) << "a refusal changes nothing";
}

TEST_F(VmLifecycleTest, DroppingTheGuardReturnsToIdleOnAnyThread) {
  VmLifecycle lifecycle;
  for (VmPhase phase : {VmPhase::Recovery, VmPhase::ShuttingDown}) {
    SCOPED_TRACE(vm_phase_name(phase));
    capture_.sink().clear();
    auto begun = lifecycle.try_begin_operation(phase);
    ASSERT_TRUE(begun.ok());
    // The guard moves to another thread and is dropped there, as a task that ends elsewhere does.
    std::thread([guard = std::move(begun).take_guard()]() mutable { (void)guard; }).join();
    EXPECT_EQ(lifecycle.current_phase(), VmPhase::Idle);
    EXPECT_EQ(capture_.sink().messages().back(),
              fmt::format("[VmLifecycle] Phase {} → Idle (guard dropped)", vm_phase_name(phase)));
  }
  auto again = lifecycle.try_begin_operation(VmPhase::Recovery);
  EXPECT_TRUE(again.ok()) << "the lock was freed";
  EXPECT_EQ(rejects(), 0u);
}

TEST_F(VmLifecycleTest, MovedGuardEndsTheOperationExactlyOnce) {
  VmLifecycle lifecycle;
  {
    auto begun = lifecycle.try_begin_operation(VmPhase::Recovery);
    ASSERT_TRUE(begun.ok());
    VmOperationGuard moved = std::move(begun).take_guard();
    VmOperationGuard moved_again(std::move(moved));
    EXPECT_EQ(moved_again.phase(), VmPhase::Recovery);
    EXPECT_EQ(lifecycle.current_phase(), VmPhase::Recovery);
  }
  const auto messages = capture_.sink().messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[VmLifecycle] Phase Recovery → Idle (guard dropped)"), 1);
}

TEST_F(VmLifecycleTest, BeginOperationWaitsForTheHolder) {
  VmLifecycle lifecycle;
  auto recovery = std::make_optional(std::move(lifecycle.try_begin_operation(VmPhase::Recovery)).take_guard());
  tasks::OneShot<VmPhase> entered;
  std::thread waiter([&] {
    auto guard = lifecycle.begin_operation(VmPhase::Setup);
    entered.set(guard ? guard->phase() : VmPhase::Idle);
  });
  recovery.reset();
  waiter.join();
  EXPECT_EQ(entered.wait(), VmPhase::Setup);
  const auto messages = capture_.sink().messages();
  const auto dropped =
      std::find(messages.begin(), messages.end(), "[VmLifecycle] Phase Recovery → Idle (guard dropped)");
  const auto setup = std::find(messages.begin(), messages.end(), "[VmLifecycle] Phase Idle → Setup (begin_operation)");
  ASSERT_NE(dropped, messages.end());
  ASSERT_NE(setup, messages.end());
  EXPECT_LT(dropped - messages.begin(), setup - messages.begin()) << "Setup is entered only after Recovery ended";
  EXPECT_EQ(rejects(), 0u) << "waiting is no refusal";
}

TEST_F(VmLifecycleTest, BeginOperationPastItsLimitForcesIdleButStillWaitsForTheLock) {
  VmLifecycle lifecycle(20ms);  // stands for the 600-second limit
  auto recovery = std::make_optional(std::move(lifecycle.try_begin_operation(VmPhase::Recovery)).take_guard());
  tasks::OneShot<bool> got;
  std::thread waiter([&] {
    auto guard = lifecycle.begin_operation(VmPhase::Setup);
    got.set(guard.has_value());
  });
  // Wait (bounded) for the forced reset; meanwhile the recovery still holds the lock.
  ASSERT_TRUE(testing_support::eventually([&] { return lifecycle.current_phase() == VmPhase::Idle; }, 5s));
  EXPECT_TRUE(
      capture_.sink().contains("[VmLifecycle] begin_operation(Setup) timed out after 0s waiting for lock "
                               "(current phase: Recovery) — force-resetting phase to Idle"));
  EXPECT_FALSE(got.ready());

  auto refused = lifecycle.try_begin_operation(VmPhase::ShuttingDown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.busy().active, VmPhase::Idle) << "the phase reads Idle while the lock is taken";

  recovery.reset();
  waiter.join();
  EXPECT_TRUE(got.wait());
}

TEST_F(VmLifecycleTest, BeginOperationGivesUpOnlyWhenStopped) {
  VmLifecycle lifecycle;
  auto recovery = std::move(lifecycle.try_begin_operation(VmPhase::Recovery)).take_guard();
  std::stop_source stop;
  tasks::OneShot<bool> got;
  std::thread waiter([&] { got.set(lifecycle.begin_operation(VmPhase::Setup, stop.get_token()).has_value()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got.wait());
  EXPECT_EQ(lifecycle.current_phase(), VmPhase::Recovery);
}

TEST_F(VmLifecycleTest, HealthMonitorStopRequestStaysSet) {
  VmLifecycle lifecycle;
  EXPECT_FALSE(lifecycle.health_monitor_stop_requested());
  lifecycle.request_health_monitor_stop();
  lifecycle.request_health_monitor_stop();
  EXPECT_TRUE(lifecycle.health_monitor_stop_requested());
  EXPECT_EQ(capture_.sink().messages(), (std::vector<std::string>(2, "[VmLifecycle] Health monitor stop requested")));
}

}  // namespace
}  // namespace varnex::desktop::services
