// Subscribing to the sleep notices against the logind stand-in on a private bus: a bus daemon frozen by SIGSTOP
// fails the subscription within its limit; once it runs again the subscription is made and notices arrive.
#include "common/winapi/sleep_notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/logind_standin.h"
#include "common/testing/scoped_env.h"

namespace varnex::winapi {
namespace {

using namespace std::chrono_literals;
using testing_support::LogindStandin;
using testing_support::ScopedEnv;
using Clock = std::chrono::steady_clock;

TEST(SleepNotices, AFrozenBusDaemonFailsTheSubscriptionWithinItsLimit) {
  if (auto why = LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LogindStandin logind;
  ASSERT_TRUE(logind.ready());
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());

  logind.freeze_bus();
  const auto started = Clock::now();
  auto frozen = SleepNoticeSubscription::open(500ms);
  EXPECT_LT(Clock::now() - started, 1500ms);
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error().step, SleepNoticeStep::Connect);
  EXPECT_NE(frozen.error().text.find("did not answer within 500ms"), std::string::npos) << frozen.error().text;

  logind.thaw_bus();
  auto subscription = SleepNoticeSubscription::open(5000ms);
  ASSERT_TRUE(subscription.ok()) << subscription.error().text;
  EXPECT_FALSE((*subscription)->owner().empty());
  std::atomic<int> notices{0};
  std::stop_source stop;
  std::thread pump([&] {
    SleepNoticeSubscription::Handlers handlers;
    handlers.notice = [&](bool) { ++notices; };
    (*subscription)->pump(stop.get_token(), handlers);
  });
  ASSERT_TRUE(logind.emit_prepare_for_sleep(true));
  EXPECT_TRUE(testing_support::eventually([&] { return notices.load() == 1; }, 10s));
  stop.request_stop();
  pump.join();
}

}  // namespace
}  // namespace varnex::winapi
