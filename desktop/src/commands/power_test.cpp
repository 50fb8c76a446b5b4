// The power commands through the command table, as a page calls them, on an actor over a counting facility:
// reason kinds, handles that hold and release, the per-window limit and the window's page going, the refusal
// of over-long texts and control characters before a log line or the facility sees them, and failures that
// answer an error instead of a handle.
#include "desktop/src/commands/power.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/text/uuid.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/power/testing/counting_facility.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using nlohmann::json;
using power::AcquireReason;
using testing::call_command;

// "Chat" differs from a known kind only in case, and "Varnex: Lima VM setup" only looks like the
// accepted texts; both must end as Foreground.
TEST(KeepAwakeReasonKinds, ExactMatchesOnly) {
  struct Case {
    const char* kind;
    AcquireReason reason;
  };
  const std::vector<Case> cases = {
      {"chat", AcquireReason::ChatRun},           {"chat_run", AcquireReason::ChatRun},
      {"Varnex: Active chat run", AcquireReason::ChatRun}, {"Chat", AcquireReason::Foreground},
      {"image_pull", AcquireReason::ImagePull},   {"Varnex: Pulling Docker image", AcquireReason::ImagePull},
      {"auto_update", AcquireReason::AutoUpdate}, {"Varnex: Downloading update", AcquireReason::AutoUpdate},
      {"Varnex: Lima VM setup", AcquireReason::Foreground}, {"", AcquireReason::Foreground},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_keep_awake_reason(c.kind), c.reason) << c.kind;
}

// Member order matters. facility_ comes before actor_, whose initializer uses it, and capture_
// comes first so that it is destroyed last and outlives the application and the actor.
class PowerCommands : public ::testing::Test {
 protected:
  PowerCommands() {
    // Releases of unknown and sentinel handles are logged at debug level, and the tests look for
    // those lines.
    log::set_level(log::Level::Debug);
    // Puts the same shared actor into the app state, where acquire and the diagnostic look it up.
    app_.state().manage(actor_);
  }
  // Runs before the members are destroyed, so handles a test left behind are let go while the
  // actor object still exists. The log level is shared beyond the fixture and has to be set back.
  ~PowerCommands() override {
    frontend_handles(app_).release_window("main");
    frontend_handles(app_).release_window("other");
    log::set_level(log::Level::Info);
  }
  Answer call(const std::string& name, json args, const std::string& window = "main") {
    return call_command(app_, name, std::move(args), window);
  }
  // Dropping a guard only posts a release to the actor, so the tests count through this helper and
  // do not read the facility straight after a call.
  int held() { return power::testing::settled_held(*actor_, *facility_); }

  log::ScopedCapture capture_;
  AppHandle app_;
  std::shared_ptr<power::testing::CountingFacility> facility_ = std::make_shared<power::testing::CountingFacility>();
  std::shared_ptr<power::PowerActorHandle> actor_ =
      std::make_shared<power::PowerActorHandle>(power::testing::spawn_counting_actor(facility_));
};

// Two handles are taken and one is given back, so the map's count and the actor's count must both
// go from 2 to 1.
TEST_F(PowerCommands, AcquireHoldsUntilReleaseAndTheDiagnosticCounts) {
  auto first = call("keep_awake_acquire", {{"reasonKind", "chat"}});
  auto second = call("keep_awake_acquire", {{"reasonKind", "image_pull"}, {"detail", "team/app:1"}});
  ASSERT_TRUE(first.ok && second.ok) << first.error_text() << second.error_text();
  EXPECT_TRUE(text::is_uuid_v4(first.value.get<std::string>()));
  // The facility gets the reason's text, followed by a colon and the detail when there is one; the
  // kind the page sent does not appear in it.
  EXPECT_EQ(facility_->texts(),
            (std::vector<std::string>{"Varnex: Active chat run", "Varnex: Pulling Docker image: team/app:1"}));
  // The line for the call tells only whether a detail was given. The detail itself appears in the
  // line the body writes after a successful acquire, checked next.
  EXPECT_TRUE(capture_.sink().contains(
      R"(Command [keep_awake_acquire] called with params: reason_kind="chat", has_detail=false)"));
  EXPECT_TRUE(capture_.sink().contains(R"(reason_kind="image_pull" detail=Some("team/app:1") frontend_map_size=2)"));

  ASSERT_TRUE(call("keep_awake_release", {{"handle", first.value}}).ok);
  auto diagnostic = call("keep_awake_diagnostic", json::object());
  ASSERT_TRUE(diagnostic.ok);
  // Compared as text, so the order of the keys is checked along with the values.
  EXPECT_EQ(diagnostic.value.dump(),
            R"({"is_degraded":false,"is_disabled":false,"actor_in_flight_count":1,"frontend_handle_map_size":1})");
  EXPECT_EQ(held(), 1) << "the other handle's assertion is still held";

  // Releasing again, a handle never issued, or an old build's sentinel: null, nothing changes.
  for (const std::string handle : {first.value.get<std::string>(), text::new_uuid_v4(), "noop-" + text::new_uuid_v4()}) {
    auto again = call("keep_awake_release", {{"handle", handle}});
    EXPECT_TRUE(again.ok && again.value.is_null()) << handle;
  }
  EXPECT_TRUE(capture_.sink().contains("[keep_awake_release] result=unknown handle="));
  EXPECT_TRUE(capture_.sink().contains("[keep_awake_release] result=sentinel handle=noop-"));
  // Still 1: none of the three extra releases touched the handle that remains.
  EXPECT_EQ(held(), 1);
}

// Sixteen acquires fill "main" and the next is refused, while "other" still gets one: 17
// assertions in all. When the page of "main" goes, 16 are let go in one step and 1 stays.
TEST_F(PowerCommands, AWindowHoldsAtMostItsLimitAndItsPageTakesThemAlong) {
  for (std::size_t i = 0; i < kFrontendHandlesPerWindow; ++i)
    ASSERT_TRUE(call("keep_awake_acquire", {{"reasonKind", "chat"}}).ok) << i;
  auto over = call("keep_awake_acquire", {{"reasonKind", "chat"}});
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.error_text(), "this window holds 16 keep-awake handles already; release one first");
  ASSERT_TRUE(call("keep_awake_acquire", {{"reasonKind", "chat"}}, "other").ok) << "another window has its own";
  EXPECT_EQ(held(), 17);

  release_window_keep_awake(app_, "main");
  EXPECT_EQ(held(), 1);
  EXPECT_EQ(frontend_handles(app_).size(), 1u);
  EXPECT_TRUE(capture_.sink().contains("[keep_awake_release] result=page_gone window=main released=16"));
}

// Window labels repeat across applications ("main"): the page of another application that goes takes only that
// application's handles along, and the handles of this one stay held.
TEST_F(PowerCommands, AnotherApplicationsPageThatGoesLeavesThisApplicationsHandles) {
  auto held_here = call("keep_awake_acquire", {{"reasonKind", "chat"}});
  ASSERT_TRUE(held_here.ok) << held_here.error_text();
  // A second application has its own state and therefore its own empty map. It needs no actor,
  // because release_window_keep_awake works on the map alone.
  AppHandle other;
  release_window_keep_awake(other, "main");
  EXPECT_EQ(held(), 1);
  EXPECT_EQ(frontend_handles(app_).size(), 1u);
  EXPECT_EQ(frontend_handles(other).size(), 0u);
  // The handle must still be known here, so that this release brings the count from 1 to 0; an
  // unknown handle would answer success too, but leave it at 1.
  EXPECT_TRUE(call("keep_awake_release", {{"handle", held_here.value}}).ok);
  EXPECT_EQ(held(), 0);
}

TEST_F(PowerCommands, PageTextsAreBoundedAndFreeOfControlCharacters) {
  struct Case {
    const char* what;
    json args;
    std::string error;  // empty: taken
  };
  // One byte over the limit, 129. The case with exactly 128 shows that the limit itself is
  // allowed.
  const std::string long_kind(kReasonKindMaxBytes + 1, 'k');
  const std::vector<Case> cases = {
      {"longest kind", {{"reasonKind", std::string(kReasonKindMaxBytes, 'k')}}, ""},
      {"kind too long", {{"reasonKind", long_kind}},
       "invalid args `reasonKind` for command `keep_awake_acquire`: longer than 128 bytes"},
      {"line break in the kind", {{"reasonKind", "chat\nFAKE LOG LINE"}},
       "invalid args `reasonKind` for command `keep_awake_acquire`: holds a control character"},
      {"C1 control in the detail", {{"reasonKind", "chat"}, {"detail", "a\u0085b"}},
       "invalid args `detail` for command `keep_awake_acquire`: holds a control character"},
      {"detail too long", {{"reasonKind", "chat"}, {"detail", std::string(kKeepAwakeDetailMaxBytes + 1, 'd')}},
       "invalid args `detail` for command `keep_awake_acquire`: longer than 256 bytes"},
      {"a handle is no place for a line break", {{"handle", "x\nFAKE LOG LINE"}},
       "invalid args `handle` for command `keep_awake_release`: holds a control character"},
      {"non-ASCII letters are fine", {{"reasonKind", "chat"}, {"detail", "Ärger über Straße"}}, ""},
  };
  for (const auto& c : cases) {
    // The list of texts grows with each assertion created, so its size before and after a call
    // shows whether the call reached the facility.
    const auto before = facility_->texts().size();
    // The arguments choose the command. The accepted cases are both acquires, so each must add
    // exactly one text; an accepted release would add none and fail that check. Their handles are
    // not given back, but two are far below the window's 16.
    auto a = call(c.args.contains("handle") ? "keep_awake_release" : "keep_awake_acquire", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.what << ": " << a.error_text();
      EXPECT_EQ(facility_->texts().size(), before + 1) << c.what;
    } else {
      EXPECT_EQ(a.error_text(), c.error) << c.what;
      EXPECT_EQ(facility_->texts().size(), before) << c.what << ": nothing reached the facility";
    }
  }
  // Searches what was captured over all the cases, at debug level, so the line for the incoming
  // call is covered as well as those of the bodies.
  EXPECT_FALSE(capture_.sink().contains("FAKE LOG LINE")) << "a refused text reaches no log line";
}

// Takes the two failures an actor can answer in turn: the facility refuses, then the actor has
// shut down. The page sees the same opening words with a different cause.
TEST_F(PowerCommands, AFailedAcquireAnswersAnErrorNotAHandle) {
  facility_->refuse(true);
  auto refused = call("keep_awake_acquire", {{"reasonKind", "chat"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "keep-awake not held: the keep-awake backend failed to create the assertion");
  // The failed acquire returned before insert, so it leaves no handle that would count against the
  // window's limit.
  EXPECT_EQ(frontend_handles(app_).size(), 0u);

  // The actor stays registered after its shutdown, so the lookup still succeeds and acquire itself
  // fails. The error therefore differs from the one for a missing actor.
  power::shutdown_and_join(*actor_, std::chrono::seconds(2));
  auto closed = call("keep_awake_acquire", {{"reasonKind", "chat"}});
  EXPECT_EQ(closed.error_text(), "keep-awake not held: PowerActor channel closed");
}

// No actor is registered here. Acquire and the diagnostic need one and fail; release looks only in
// the map, which is made empty on the spot, so "x" is merely an unknown handle and answers
// success.
TEST(PowerCommandsWithoutActor, AcquireAndDiagnosticFailReleaseAndContextDoNot) {
  AppHandle app;
  EXPECT_EQ(call_command(app, "keep_awake_acquire", {{"reasonKind", "chat"}}).error_text(),
            "PowerActorHandle missing from app state (start-up did not register it)");
  EXPECT_EQ(call_command(app, "keep_awake_diagnostic", json::object()).error_text(),
            "PowerActorHandle missing from app state");
  EXPECT_TRUE(call_command(app, "keep_awake_release", {{"handle", "x"}}).ok);
  auto context = call_command(app, "power_context", json::object());
  ASSERT_TRUE(context.ok);
  // Readings without a value must appear as null and not be left out, so a page finds the same
  // keys whatever is known.
  EXPECT_EQ(context.value.dump(),
            R"({"on_ac_power":null,"low_power_mode":null,"idle_sleep_timeout_secs":null,"platform":"windows",)"
            R"("probed_at_unix_ms":0})");
}

}  // namespace
}  // namespace varnex::desktop::commands
