// The power actor on a counting facility: handle numbers, reason texts, releases in any order, the bounded
// mailbox that never refuses a release, an acquire whose answer comes too late (released at once), the
// supervisor's restarts and degraded mode, the watchdog, and shutdown. The restart window and the panic message
// cut are pure functions, tested as tables.
#include "desktop/src/power/actor.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/logind_standin.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "desktop/src/power/testing/counting_facility.h"

namespace varnex::desktop::power {
namespace {

using namespace std::chrono_literals;
using testing::CountingFacility;
using testing::settled_held;
using testing::spawn_counting_actor;
using testing_support::eventually;
using Clock = std::chrono::steady_clock;

class ActorTest : public ::testing::Test {
 protected:
  ActorTest() { log::set_level(log::Level::Debug); }
  ~ActorTest() override { log::set_level(log::Level::Info); }
  bool logged(std::string_view text) { return capture_.sink().contains(text); }
  std::size_t count_logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : capture_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }
  log::ScopedCapture capture_;
  std::shared_ptr<CountingFacility> facility_ = std::make_shared<CountingFacility>();
};

TEST_F(ActorTest, NumbersReasonTextsAndRefusals) {
  auto handle = spawn_counting_actor(facility_);
  EXPECT_TRUE(logged("[power] PowerActor spawned (mailbox_bound=64)"));
  auto first = handle.acquire(AcquireReason::ImagePull);
  auto second = handle.acquire(AcquireReason::ValidateImage, std::string(""));
  ASSERT_TRUE(first.ok() && second.ok());
  // Numbers count up from 1 over the whole process.
  EXPECT_GE(first->handle(), 1u);
  EXPECT_EQ(second->handle(), first->handle() + 1);
  EXPECT_TRUE(logged("has_custom_detail=true")) << "an empty detail still counts as one";
  facility_->refuse(true);
  auto refused = handle.acquire(AcquireReason::ChatRun);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquireError::BackendFailed);
  EXPECT_TRUE(logged("[power.acquire] result=fail reason=Varnex: Active chat run platform=windows backend_err=the "
                     "facility refused"));
  facility_->refuse(false);
  auto third = handle.acquire(AcquireReason::ChatRun, std::string("x"));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->handle(), first->handle() + 2) << "a refused creation takes no number";
  EXPECT_EQ(facility_->texts(),
            (std::vector<std::string>{"Varnex: Pulling Docker image", "Varnex: Validating workspace image: ",
                                      "Varnex: Active chat run", "Varnex: Active chat run: x"}));
  const auto held = handle.snapshot();
  ASSERT_EQ(held.size(), 3u);
  for (const auto& h : held)
    if (h.handle == third->handle()) EXPECT_EQ(h.custom_detail, std::optional<std::string>("x"));
}

TEST_F(ActorTest, AssertionsEndInAnyOrderAndOnlyTheLastReleaseClearsTheState) {
  auto handle = spawn_counting_actor(facility_);
  std::uint64_t first_number = 0;
  {
    auto first = std::move(handle.acquire(AcquireReason::ImagePull)).value();
    first_number = first.handle();
    auto second = std::move(handle.acquire(AcquireReason::AutoUpdate)).value();
    PowerGuard moved(std::move(first));
    EXPECT_EQ(settled_held(handle, *facility_), 2);
    { PowerGuard gone(std::move(moved)); }
    EXPECT_EQ(settled_held(handle, *facility_), 1) << "the second is still held";
  }
  EXPECT_EQ(settled_held(handle, *facility_), 0);
  EXPECT_EQ(count_logged("transition=acquired_first"), 1u);
  EXPECT_EQ(count_logged("transition=released_last"), 1u);
  // A release the actor does not know (a double release) changes nothing.
  ASSERT_EQ(handle.record()->mailbox->try_send(ReleaseMessage{first_number}), Mailbox::Sent::Ok);
  EXPECT_EQ(settled_held(handle, *facility_), 0);
  EXPECT_TRUE(logged(fmt::format("[power.release] unknown handle={} — ignoring", first_number)));
}

TEST_F(ActorTest, FullMailboxRefusesAnAcquireButNeverARelease) {
  auto handle = spawn_counting_actor(facility_);
  auto held = std::move(handle.acquire(AcquireReason::ImagePull)).value();
  const std::uint64_t held_number = held.handle();
  // Wedge the actor inside a slow creation, then fill the mailbox behind it with acquires (which wait for the
  // creation, while snapshots and releases are answered meanwhile).
  facility_->delay_next(1500ms);
  std::thread slow([&] { (void)handle.acquire(AcquireReason::ChatRun); });
  ASSERT_TRUE(eventually([&] { return facility_->texts().size() == 2; }, 10s));
  std::vector<std::shared_ptr<ReplySlot<AcquireAnswer>>> waiting;
  for (std::size_t i = 0; i < kMailboxBound; ++i) {
    waiting.push_back(std::make_shared<ReplySlot<AcquireAnswer>>());
    ASSERT_EQ(handle.record()->mailbox->try_send(
                  AcquireMessage{std::nullopt, ReplySender<AcquireAnswer>(waiting.back()), AcquireReason::Foreground}),
              Mailbox::Sent::Ok);
  }
  const auto asked = Clock::now();
  auto refused = handle.acquire(AcquireReason::Foreground);
  EXPECT_LT(Clock::now() - asked, 1s) << "a full mailbox answers at once";
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquireError::BackendFailed);
  EXPECT_TRUE(logged("result=mailbox_full reason=Varnex: Foreground operation platform=windows (actor wedged?)"));
  { PowerGuard dropped(std::move(held)); }
  EXPECT_TRUE(logged(fmt::format("[power.guard.release_sent] handle={} ", held_number)))
      << "the release went in beyond the bound";
  // Nobody waits for the queued acquires: what the actor creates for them is released as it is answered.
  for (auto& w : waiting) {
    std::optional<AcquireAnswer> none;
    (void)w->wait_until(Clock::now(), none);
  }
  slow.join();
  EXPECT_TRUE(eventually([&] { return settled_held(handle, *facility_) == 0; }, 10s));
}

// While a creation is held up, the actor still answers snapshots (so the diagnostic counts what is held) and
// releases; a shutdown ends it at once, and what the creation yields afterwards is released as it arrives.
TEST_F(ActorTest, ASlowCreationDelaysNeitherSnapshotsNorReleasesNorShutdown) {
  auto handle = spawn_counting_actor(facility_);
  auto kept = std::move(handle.acquire(AcquireReason::ImagePull)).value();
  auto dropped = std::move(handle.acquire(AcquireReason::AutoUpdate)).value();
  facility_->delay_next(2500ms);
  std::optional<BasicResult<PowerGuard, AcquireError>> slow_answer;
  std::thread slow([&] { slow_answer.emplace(handle.acquire(AcquireReason::ChatRun)); });
  ASSERT_TRUE(eventually([&] { return facility_->texts().size() == 3; }, 10s));

  auto asked = Clock::now();
  auto held = handle.snapshot();
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(held.size(), 2u);
  { PowerGuard gone(std::move(dropped)); }
  EXPECT_EQ(handle.snapshot().size(), 1u) << "the release was handled while the creation waited";
  EXPECT_EQ(facility_->held(), 1);

  asked = Clock::now();
  shutdown_and_join(handle, 2000ms);
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_TRUE(logged("[power.shutdown_and_join] drained in "));
  slow.join();
  ASSERT_TRUE(slow_answer.has_value());
  ASSERT_FALSE(slow_answer->ok());
  EXPECT_EQ(slow_answer->error(), AcquireError::BackendFailed);
  EXPECT_TRUE(logged("backend_err=shut down before the keep-awake facility answered"));
  EXPECT_TRUE(eventually([&] { return facility_->held() == 0; }, 10s)) << "the late assertion ended as it came";
}

// A machine without the facility at all (no system bus): said once as a warning, and no acquire logs an error;
// so with the counting facility refusing as unavailable and with logind's facility where no bus exists.
TEST_F(ActorTest, AMissingFacilityIsReportedOnceAsAWarning) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  facility_->refuse_as_unavailable(true);
  struct Case {
    const char* what;
    std::shared_ptr<KeepAwakeFacility> facility;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"counting", facility_, "[power] keep-awake unavailable (the facility refused) — running degraded"},
      {"logind", logind_facility(), "[power] keep-awake unavailable (no system bus: "},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    PowerActorOptions options;
    options.facility = c.facility;
    auto handle = std::move(spawn_power_actor(options)).value();
    for (int i = 0; i < 3; ++i) {
      auto refused = handle.acquire(AcquireReason::ImagePull);
      ASSERT_FALSE(refused.ok()) << c.what;
      EXPECT_EQ(refused.error(), AcquireError::BackendFailed) << c.what;
    }
    std::vector<std::string> loud;
    for (const auto& r : capture_.sink().records())
      if (r.level >= log::Level::Warn) loud.push_back(r.message);
    ASSERT_EQ(loud.size(), 1u) << c.what << ":\n" << fmt::format("{}", fmt::join(loud, "\n"));
    EXPECT_NE(loud[0].find(c.warning), std::string::npos) << c.what << ": " << loud[0];
  }
}

// The actor on logind's stand-in with its bus daemon frozen by SIGSTOP: an acquire fails within the bus call's
// limit, and snapshots (what keep_awake_diagnostic counts) still report the lock held from before.
TEST_F(ActorTest, AFrozenSystemBusEndsTheAcquireInTimeAndSnapshotsStayTrue) {
  if (auto why = testing_support::LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_support::LogindStandin logind;
  ASSERT_TRUE(logind.ready());
  testing_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  PowerActorOptions options;
  options.facility = logind_facility(1500ms);
  auto handle = std::move(spawn_power_actor(options)).value();
  auto held = handle.acquire(AcquireReason::ChatRun);
  ASSERT_TRUE(held.ok());

  logind.freeze_bus();
  std::optional<BasicResult<PowerGuard, AcquireError>> frozen;
  const auto asked = Clock::now();
  std::thread acquiring([&] { frozen.emplace(handle.acquire(AcquireReason::ImagePull)); });
  ASSERT_TRUE(eventually([&] { return logged("[power.acquire.start] reason=Varnex: Pulling Docker image"); }, 10s));
  for (int i = 0; i < 3; ++i) {
    const auto snap_asked = Clock::now();
    EXPECT_EQ(handle.snapshot().size(), 1u) << "snapshot " << i;
    EXPECT_LT(Clock::now() - snap_asked, 1s);
  }
  acquiring.join();
  EXPECT_LT(Clock::now() - asked, 4s);
  ASSERT_TRUE(frozen.has_value());
  ASSERT_FALSE(frozen->ok());
  EXPECT_EQ(frozen->error(), AcquireError::BackendFailed);
  EXPECT_TRUE(logged("did not answer within 1500ms"));
  logind.thaw_bus();
  EXPECT_EQ(handle.snapshot().size(), 1u);
  shutdown_and_join(handle, 2000ms);
}

TEST_F(ActorTest, DisabledFormAnswersAtOnceAndSendsNothing) {
  PowerActorHandle disabled;
  auto r = disabled.acquire(AcquireReason::ChatRun);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AcquireError::Disabled);
  EXPECT_TRUE(disabled.snapshot().empty());
  EXPECT_TRUE(disabled.is_disabled());
  EXPECT_FALSE(disabled.is_degraded());
  shutdown_and_join(disabled, 2000ms);
  EXPECT_TRUE(logged("[power.shutdown_and_join] disabled feature; no-op"));
  EXPECT_TRUE(facility_->texts().empty());
}

TEST(PowerDecisions, RestartWindow) {
  struct Case {
    const char* what;
    std::vector<int> panic_seconds;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"three within a minute", {0, 30, 59}, 3},
      {"the first has left the window", {0, 30, 61}, 2},
      {"exactly sixty seconds still counts", {0, 60}, 2},
      {"one alone", {5}, 1},
  };
  for (const auto& c : cases) {
    std::deque<Clock::time_point> record;
    const auto t0 = Clock::time_point{} + 1000s;
    std::size_t count = 0;
    for (int s : c.panic_seconds) count = note_panic(record, t0 + std::chrono::seconds(s));
    EXPECT_EQ(count, c.count) << c.what;
  }
}

TEST(PowerDecisions, PanicMessageCut) {
  struct Case {
    const char* what;
    std::string message;
    std::string expected;
  };
  const std::string a300(300, 'a');
  // 199 ASCII bytes then a two-byte character across the 200-byte mark: the cut falls before it.
  const std::string split = std::string(199, 'b') + "\xC3\xA9" + "tail";
  const std::vector<Case> cases = {
      {"short", "boom", "boom"},
      {"exactly 200", std::string(200, 'c'), std::string(200, 'c')},
      {"300 ASCII bytes", a300, std::string(200, 'a') + "…(+100 bytes)"},
      {"never inside a character", split, std::string(199, 'b') + "…(+6 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry_panic_message(c.message), c.expected) << c.what;
}

TEST(PowerMailbox, BoundCountsEveryMessageButRefusesNoRelease) {
  Mailbox mailbox(2);
  auto slot = [] { return std::make_shared<ReplySlot<std::vector<HeldAssertionInfo>>>(); };
  EXPECT_EQ(mailbox.try_send(SnapshotMessage{ReplySender<std::vector<HeldAssertionInfo>>(slot())}), Mailbox::Sent::Ok);
  EXPECT_EQ(mailbox.try_send(ReleaseMessage{1}), Mailbox::Sent::Ok);
  auto refused = slot();
  EXPECT_EQ(mailbox.try_send(SnapshotMessage{ReplySender<std::vector<HeldAssertionInfo>>(refused)}), Mailbox::Sent::Full);
  std::optional<std::vector<HeldAssertionInfo>> none;
  EXPECT_EQ(refused->wait_until(Clock::now(), none), ReplySlot<std::vector<HeldAssertionInfo>>::Outcome::Dropped)
      << "the refused message's caller learns it at once";
  EXPECT_EQ(mailbox.try_send(ReleaseMessage{2}), Mailbox::Sent::Ok);
  EXPECT_EQ(mailbox.size(), 3u);
  mailbox.close_receiver();
  EXPECT_EQ(mailbox.try_send(ReleaseMessage{3}), Mailbox::Sent::Closed);
  EXPECT_EQ(mailbox.size(), 0u);
}

}  // namespace
}  // namespace varnex::desktop::power
