/*
 * Pins how command-line switches are matched: mode switches exactly, flags such as "--relocated"
 * after trimming, and the hold time read from the argument after its flag, with 1500 wherever that
 * argument is not a clean number.
 */
#include "installer/src/shell/startup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnex::installer {
namespace {

TEST(Startup, SwitchesAndHoldTimes) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(startup_modes(Args{"--stage1", "--uninstall"}).setup);
  EXPECT_TRUE(startup_modes(Args{"--stage1", "--uninstall"}).uninstall);
  EXPECT_FALSE(startup_modes(Args{" --stage1"}).setup) << "mode switches are exact";
  EXPECT_FALSE(startup_modes(Args{"--wizard"}).administrator());
  EXPECT_TRUE(has_trimmed_flag(Args{" --relocated "}, "--relocated"));

  // The last row gives the flag twice, with 7 and then 9, and expects 7. The row of nines does not
  // fit 64 bits and must fall back, not wrap.
  struct Case {
    Args args;
    std::uint64_t hold;
  } cases[] = {
      {{"--singleton-selftest", "250"}, 250},
      {{"--singleton-selftest", "abc"}, 1500},
      {{"--singleton-selftest"}, 1500},
      {{"--singleton-selftest", " 250"}, 1500},
      {{"--singleton-selftest", "99999999999999999999999"}, 1500},
      {{"x", "--singleton-selftest", "7", "--singleton-selftest", "9"}, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selftest_hold_ms(c.args, "--singleton-selftest"), c.hold) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace varnex::installer
