// The keep-awake facility against the logind stand-in on a private bus: the lock logind records, held while the
// descriptor is open; no bus, a refusal, an answer too late (its lock closed as it arrives) and no answer at all
// all fail in time; texts that are not plain UTF-8 never reach the bus.
#include "common/winapi/keep_awake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/testing/logind_standin.h"
#include "common/testing/scoped_env.h"

namespace varnex::winapi {
namespace {

using namespace std::chrono_literals;
using testing_support::LogindStandin;
using testing_support::ScopedEnv;
using Clock = std::chrono::steady_clock;

KeepAwakeRequest chat_request() {
  KeepAwakeRequest r;
  r.reason = "Varnex: Active chat run";
  r.application_name = "Varnex Desktop";
  return r;
}

TEST(KeepAwakeWhat, FromTheRequest) {
  struct Case {
    bool display, idle, system;
    const char* what;
  };
  const std::vector<Case> cases = {
      {false, true, false, "idle"},   {true, false, false, "idle"},       {false, false, true, "sleep"},
      {false, true, true, "idle:sleep"}, {false, false, false, ""},
  };
  for (const auto& c : cases) {
    KeepAwakeRequest r;
    r.keep_display_on = c.display;
    r.prevent_idle_sleep = c.idle;
    r.prevent_system_sleep = c.system;
    EXPECT_EQ(inhibit_what(r), c.what);
  }
}

TEST(KeepAwakeNoBus, FailsAtOnce) {
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/varnex-no-bus");
  const auto started = Clock::now();
  auto lock = create_keep_awake_assertion(chat_request(), 5000ms);
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().find("no system bus"), std::string::npos) << lock.error();
}

class KeepAwakeLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
    logind_ = std::make_unique<LogindStandin>();
    ASSERT_TRUE(logind_->ready());
    bus_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", logind_->address());
  }
  void TearDown() override {
    bus_.reset();
    logind_.reset();
  }
  std::unique_ptr<LogindStandin> logind_;
  std::unique_ptr<ScopedEnv> bus_;
};

TEST_F(KeepAwakeLogind, AnIdleLockHeldWhileTheDescriptorIsOpen) {
  {
    auto lock = create_keep_awake_assertion(chat_request(), 5000ms);
    ASSERT_TRUE(lock.ok()) << lock.error();
    auto inhibits = logind_->events("inhibit");
    ASSERT_EQ(inhibits.size(), 1u);
    EXPECT_EQ(inhibits[0]["what"], "idle");
    EXPECT_EQ(inhibits[0]["who"], "Varnex Desktop");
    EXPECT_EQ(inhibits[0]["why"], "Varnex: Active chat run");
    EXPECT_EQ(inhibits[0]["mode"], "block");
    ASSERT_TRUE(logind_->wait_for([](const LogindStandin& s) { return s.events("handed_out").size() == 1; }));
    EXPECT_TRUE(logind_->events("closed").empty()) << "held while the descriptor is open";
  }
  EXPECT_TRUE(logind_->wait_for([](const LogindStandin& s) { return s.held_locks() == 0 && !s.events("closed").empty(); }));
}

TEST_F(KeepAwakeLogind, RefusedLateAndUnansweredLocksFailInTimeAndNoneStaysHeld) {
  struct Case {
    const char* what;
    std::function<bool()> steer;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"refused", [&] { return logind_->fail_next_inhibit("org.freedesktop.DBus.Error.AccessDenied", "no"); },
       "org.freedesktop.DBus.Error.AccessDenied"},
      {"answered past the limit", [&] { return logind_->delay_next_inhibit(1500ms); }, "did not answer within 300ms"},
      {"never answered", [&] { return logind_->never_answer_next_inhibit(); }, "did not answer within 300ms"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.steer()) << c.what;
    const auto started = Clock::now();
    auto lock = create_keep_awake_assertion(chat_request(), 300ms);
    EXPECT_LT(Clock::now() - started, 1200ms) << c.what;
    ASSERT_FALSE(lock.ok()) << c.what;
    EXPECT_NE(lock.error().find(c.error_part), std::string::npos) << c.what << ": " << lock.error();
  }
  // The late lock was handed out after the caller had gone, and closed as it arrived.
  ASSERT_TRUE(logind_->wait_for([](const LogindStandin& s) { return s.events("handed_out").size() == 1; }));
  EXPECT_TRUE(logind_->wait_for([](const LogindStandin& s) { return s.held_locks() == 0; }));
}

// A bus daemon that stops reading (SIGSTOP) holds nobody past the limit, whether it freezes before the
// connection's handshake or after it; once it runs again locks are taken as before.
TEST_F(KeepAwakeLogind, AFrozenBusDaemonFailsTheCallWithinItsLimit) {
  logind_->freeze_bus();
  for (int round = 0; round < 2; ++round) {
    const auto started = Clock::now();
    auto lock = create_keep_awake_assertion(chat_request(), 500ms);
    EXPECT_LT(Clock::now() - started, 1500ms) << "round " << round;
    ASSERT_FALSE(lock.ok());
    EXPECT_NE(lock.error().find("did not answer within 500ms"), std::string::npos) << lock.error();
  }
  logind_->thaw_bus();
  auto lock = create_keep_awake_assertion(chat_request(), 5000ms);
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_TRUE(logind_->wait_for([](const LogindStandin& s) { return s.held_locks() == 1; }));
}

TEST_F(KeepAwakeLogind, TextsThatAreNotPlainUtf8NeverReachTheBus) {
  for (std::string reason : {std::string("bad \xff byte"), std::string("nul\0inside", 10)}) {
    auto r = chat_request();
    r.reason = reason;
    auto lock = create_keep_awake_assertion(r, 5000ms);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error(), "the keep-awake reason is not plain UTF-8 text");
  }
  EXPECT_TRUE(logind_->events("inhibit").empty());
}

}  // namespace
}  // namespace varnex::winapi
