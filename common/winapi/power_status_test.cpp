// The power status read from fixture folders of the kernel's power-supply class.
#include "common/winapi/power_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

namespace varnex::winapi {
namespace {

namespace fsys = std::filesystem;
using Supply = std::map<std::string, std::string>;  // file name → one line

// Each case writes its supplies as real files, runs the reader on them and compares the four
// fields it can derive.
TEST(SystemPowerStatus, FromThePowerSupplyClass) {
  struct Case {
    const char* what;
    std::map<std::string, Supply> supplies;
    std::uint8_t ac, flag, percent;
  };
  // A capacity of 50 sits in the middle band and adds no level bit, so charging alone gives 8; a
  // capacity of 20 is below 33 but not below 5, which gives 2.
  const std::vector<Case> cases = {
      {"a desktop computer: nothing listed", {}, 1, 128, 255},
      {"adapter online, battery charging",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "50"}}}},
       1, 8, 50},
      {"adapter offline, battery low",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"}}}},
       0, 2, 20},
      {"battery alone, discharging, high",
       {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "90"}}}}, 0, 1, 90},
      {"battery alone, state unknown",
       {{"BAT1", {{"type", "Battery"}, {"status", "Unknown"}}}}, 255, 255, 255},
      {"USB adapter online", {{"ucsi", {{"type", "USB"}, {"online", "1"}}}}, 1, 128, 255},
      {"a folder without a type is not a supply", {{"junk", {{"online", "1"}}}}, 1, 128, 255},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's supplies out of the next.
    testing_support::TempDir dir;
    for (const auto& [name, files] : c.supplies) {
      fsys::create_directories(dir.path() / name);
      for (const auto& [file, line] : files) std::ofstream(dir.path() / name / file) << line << "\n";
    }
    // The folder is looked up from the environment on each call, so the variable has to be set
    // before the status is read and stay set until then.
    testing_support::ScopedEnv env("VARNEX_POWER_SUPPLY_DIR", dir.path().string());
    auto status = get_system_power_status();
    // A failed assertion ends the test here, since the checks below read through the result.
    ASSERT_TRUE(status.ok()) << c.what << ": " << status.error();
    EXPECT_EQ(status->ac_line_status, c.ac) << c.what;
    EXPECT_EQ(status->battery_flag, c.flag) << c.what;
    EXPECT_EQ(status->battery_life_percent, c.percent) << c.what;
    EXPECT_EQ(status->system_status_flag, 0) << c.what;
  }
}

// A folder that does not exist must be an error and not pass for a desktop computer with no
// supplies listed.
TEST(SystemPowerStatus, AnUnreadableFolderFails) {
  testing_support::ScopedEnv env("VARNEX_POWER_SUPPLY_DIR", "/nonexistent/varnex-power-supply");
  EXPECT_FALSE(get_system_power_status().ok());
}

}  // namespace
}  // namespace varnex::winapi
