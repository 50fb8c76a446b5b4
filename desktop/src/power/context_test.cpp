// The power context: what the power status gives, its JSON form, and the cache's start-up and after-wake
// refreshes.
#include "desktop/src/power/context.h"

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace varnex::desktop::power {
namespace {

// Builds a successful probe result from the two fields the cases vary; the remaining fields keep
// the struct's defaults.
Result<winapi::SystemPowerStatus> status_of(std::uint8_t ac, std::uint8_t flag) {
  winapi::SystemPowerStatus s;
  s.ac_line_status = ac;
  s.system_status_flag = flag;
  return s;
}

TEST(PowerContextProbe, FromThePowerStatus) {
  struct Case {
    const char* what;
    PowerStatusSource source;
    std::optional<bool> on_ac, lpm;
  };
  // Windows reports the line status as 0 for battery, 1 for mains and 255 for unknown. Unknown
  // becomes an absent on_ac_power rather than false, while the flag is still read, so
  // low_power_mode stays false there. A failed call leaves both absent.
  const std::vector<Case> cases = {
      {"desktop without a battery", [] { return status_of(1, 0); }, true, false},
      {"on battery, saver on", [] { return status_of(0, 1); }, false, true},
      {"cannot tell", [] { return status_of(255, 0); }, std::nullopt, false},
      {"the call fails", []() -> Result<winapi::SystemPowerStatus> { return err(std::string("no")); }, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto context = read_power_status(c.source);
    EXPECT_EQ(context.on_ac_power, c.on_ac) << c.what;
    EXPECT_EQ(context.low_power_mode, c.lpm) << c.what;
    EXPECT_FALSE(context.idle_sleep_timeout_secs) << c.what;
    EXPECT_EQ(context.platform, "windows") << c.what;
    // The probe time is stamped even when the call fails, so a failed probe still differs from a
    // default context, whose time is 0.
    EXPECT_GT(context.probed_at_unix_ms, 0u) << c.what;
  }
}

TEST(PowerContextJson, DefaultAndFilled) {
  // ordered_json keeps insertion order, so the dump can be compared as one string; absent values
  // appear as null and their keys stay.
  EXPECT_EQ(nlohmann::ordered_json(PowerContext{}).dump(),
            R"({"on_ac_power":null,"low_power_mode":null,"idle_sleep_timeout_secs":null,"platform":"windows",)"
            R"("probed_at_unix_ms":0})");
  PowerContext c;
  c.on_ac_power = false;
  c.low_power_mode = true;
  c.probed_at_unix_ms = 1700000000123;
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"on_ac_power":false,"low_power_mode":true,"idle_sleep_timeout_secs":null,"platform":"windows",)"
            R"("probed_at_unix_ms":1700000000123})");
}

TEST(PowerContextCache, StartUpFillsOnceAndOnlyAWakeReplaces) {
  log::ScopedCapture capture;
  PowerContextCache cache;
  PowerContext first, second;
  first.on_ac_power = true;
  first.probed_at_unix_ms = 1;
  second.on_ac_power = false;
  second.probed_at_unix_ms = 2;

  cache.refresh_after_resume(second);
  EXPECT_EQ(cache.current(), PowerContext{}) << "a wake before the start-up probe stores nothing";
  // Checked before the later refreshes because the capture accumulates: after a successful wake
  // refresh the same text would be found.
  EXPECT_FALSE(capture.sink().contains("refreshed after resume"));

  cache.refresh(first);
  EXPECT_EQ(cache.current(), first);
  EXPECT_TRUE(capture.sink().contains(
      "[power.context] platform=windows on_ac_power=Some(true) low_power_mode=None idle_sleep_timeout_secs=None"));
  EXPECT_TRUE(capture.sink().contains("[event] power_context"));
  cache.refresh(second);
  EXPECT_EQ(cache.current(), first) << "the start-up probe fills an empty cache only";

  // The value that refresh has just ignored is taken here, so the entry point decides, not the
  // newer probe time.
  cache.refresh_after_resume(second);
  EXPECT_EQ(cache.current(), second);
  EXPECT_TRUE(capture.sink().contains("[power.context] refreshed after resume: on_ac_power=Some(false) lpm=None"));
}

}  // namespace
}  // namespace varnex::desktop::power
