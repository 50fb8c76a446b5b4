// The VM lifecycle keep-awake hook against a real power actor on the counting facility, with the phase under
// the test's hand.
#include "desktop/src/power_observer/lifecycle_hook.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/power/testing/counting_facility.h"

namespace varnex::desktop::power_observer {
namespace {

using utils::AppHandle;
using services::VmPhase;
using namespace std::chrono_literals;

// Runs the real hook task while the test thread sets the phase. The stored number is atomic
// because the two threads share it, and the lambda holds its own reference to it.
struct HookFixture : ::testing::Test {
  std::shared_ptr<power::testing::CountingFacility> facility = std::make_shared<power::testing::CountingFacility>();
  std::shared_ptr<std::atomic<std::uint8_t>> raw = std::make_shared<std::atomic<std::uint8_t>>(0);
  log::ScopedCapture capture;
  tasks::TaskHandle task;

  void set(VmPhase phase) { raw->store(static_cast<std::uint8_t>(phase)); }
  void start(power::PowerActorHandle actor) {
    LifecycleHookOptions o;
    o.current_phase = [r = raw] { return services::vm_phase_from_raw(r->load()); };
    // Shorter than the default 200 ms, so the tests spend little time waiting for a poll.
    o.poll_interval = 20ms;
    task = start_vm_lifecycle_hook(AppHandle{}, std::move(actor), o);
    ASSERT_TRUE(saw("[power.vm_lifecycle_hook] starting (poll interval=20ms)"));
  }
  // The lines come from the task's thread, so they are awaited rather than checked once.
  bool saw(std::string_view text) {
    return testing_support::eventually([&] { return capture.sink().contains(text); }, 20s);
  }
  // Stops the task and waits for its end while the fixture is still whole. It also runs when a
  // test body has left early on a failed assertion.
  void TearDown() override {
    task.request_stop();
    EXPECT_TRUE(task.wait_for(10s));
  }
};

TEST(VmLifecycleHook, PhaseReasons) {
  EXPECT_FALSE(vm_phase_reason(VmPhase::Idle));
  EXPECT_EQ(vm_phase_reason(VmPhase::Setup), power::AcquireReason::VmSetup);
  EXPECT_EQ(vm_phase_reason(VmPhase::MountUpdate), power::AcquireReason::MountUpdate);
  EXPECT_EQ(vm_phase_reason(VmPhase::Recovery), power::AcquireReason::Recovery);
  EXPECT_EQ(vm_phase_reason(VmPhase::EnsureRunning), power::AcquireReason::EnsureRunning);
  EXPECT_EQ(vm_phase_reason(VmPhase::ShuttingDown), power::AcquireReason::ShuttingDown);
  // The raw value 6 lies just past the six phases and reads as Idle, so it has no reason.
  EXPECT_FALSE(vm_phase_reason(services::vm_phase_from_raw(6)));
}

TEST_F(HookFixture, HoldsOneGuardPerOperationAndSwitchesWithoutOverlap) {
  auto actor = power::testing::spawn_counting_actor(facility);
  start(actor);
  set(VmPhase::Setup);
  // This line is the last one logged for a transition, so the earlier lines of the same transition
  // can be checked below without waiting.
  ASSERT_TRUE(saw("[power.vm_lifecycle_hook] phase=Setup action=acquired handle="));
  EXPECT_TRUE(capture.sink().contains("[power.vm_lifecycle_hook] phase transition Idle → Setup"));
  EXPECT_TRUE(capture.sink().contains("phase=Setup action=acquire reason=Varnex: Lima VM setup"));
  EXPECT_EQ(power::testing::settled_held(actor, *facility), 1);

  // Setup straight into Recovery (an Idle in between shorter than a poll): released before the next acquire.
  set(VmPhase::Recovery);
  ASSERT_TRUE(saw("phase=Recovery action=acquired"));
  EXPECT_TRUE(capture.sink().contains("[power.vm_lifecycle_hook] phase=Setup action=release prev_handle="));
  EXPECT_EQ(power::testing::settled_held(actor, *facility), 1);
  // Exactly two texts in this order show that each operation asked once and that the polls in
  // between asked for nothing.
  EXPECT_EQ(facility->texts(), (std::vector<std::string>{"Varnex: Lima VM setup", "Varnex: Recovering Docker VM"}));

  // A stored value outside the six phases reads as Idle.
  raw->store(9);
  ASSERT_TRUE(saw("[power.vm_lifecycle_hook] phase=Idle action=idle_no_assertion"));
  EXPECT_TRUE(capture.sink().contains("phase=Recovery action=release"));
  // Polled until it reaches 0, as the log line alone does not show that the facility has let go.
  EXPECT_TRUE(testing_support::eventually([&] { return power::testing::settled_held(actor, *facility) == 0; }, 10s));
}

// The task meets EnsureRunning as its first phase and takes no guard for it, so the change to Idle
// has nothing to release.
TEST_F(HookFixture, ThePhaseFoundAtTheStartCountsAsHandled) {
  auto actor = power::testing::spawn_counting_actor(facility);
  set(VmPhase::EnsureRunning);
  start(actor);
  set(VmPhase::Idle);
  ASSERT_TRUE(saw("phase=Idle action=idle_no_assertion"));
  EXPECT_TRUE(capture.sink().contains("phase transition EnsureRunning → Idle"));
  // A release would have been logged before the idle line awaited above, so its absence can be
  // checked at once.
  EXPECT_FALSE(capture.sink().contains("action=release"));
  EXPECT_TRUE(facility->texts().empty());
}

// Without a guard the hook must go on following the phase, and must not ask again while the phase
// stays the same.
TEST_F(HookFixture, AFailedAcquireIsLoggedAndNotRetried) {
  start(power::PowerActorHandle());  // the disabled form refuses every acquire
  set(VmPhase::MountUpdate);
  ASSERT_TRUE(saw("[power.vm_lifecycle_hook] phase=MountUpdate action=acquire_failed reason=Varnex: Updating "
                  "workspace mount err="));
  EXPECT_TRUE(capture.sink().contains("(VM operation will run without sleep prevention)"));
  set(VmPhase::Idle);
  ASSERT_TRUE(saw("phase=Idle action=idle_no_assertion"));
  // The failed acquire left no guard behind, so going back to Idle logs no release.
  EXPECT_FALSE(capture.sink().contains("action=release"));
  std::size_t failures = 0;
  for (const auto& m : capture.sink().messages()) failures += m.find("action=acquire_failed") != std::string::npos;
  // A retry on a later poll would add a second line; marking the phase as handled keeps it at one.
  EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace varnex::desktop::power_observer
