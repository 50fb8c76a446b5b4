/*
 * Pins the arithmetic, switches and failure rules of setup with tables of inputs and expected
 * results. The phase tests cover identifiers, percentages, byte texts, rate smoothing, progress
 * flags and environment switches; the failure tests follow an error from its text or kind to a
 * class, and from that class to a retry decision and a delay. Some of the state is shared by the
 * whole process, such as the error flag and the cleared reboot switch, so the order of calls
 * inside those tests matters.
 */
#include "installer/src/setup/errors.h"
#include "installer/src/base/switches.h"
#include "installer/src/setup/phases.h"

#include "common/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cstdint>
#include <limits>

namespace varnex::installer {
namespace {

using testing_support::ScopedEnv;

// Converting each phase to its id and back must return the same phase. "diagnose" is accepted as a
// phase name by is_non_changing_phase, yet it is no step of a plan and so has no enum value.
TEST(Phases, IdsAndLabelsFollowThePlanOrder) {
  ASSERT_EQ(std::size(kAllPhases), 6u);
  EXPECT_EQ(phase_id(Phase::RemoveLegacyInstalls), "remove_legacy_installs");
  EXPECT_EQ(phase_id(Phase::FinishMarkers), "finish_markers");
  EXPECT_EQ(phase_label(Phase::DownloadImage), "Downloading Varnex VM image");
  EXPECT_EQ(repair_phase_label(Phase::DownloadImage), "Re-downloading Varnex VM image");
  EXPECT_EQ(repair_phase_label(Phase::SetWsl2Default), "Restoring WSL 2 default");
  EXPECT_EQ(phase_explanation(Phase::FinishMarkers), "Setup could not record that the installation completed.");
  for (Phase p : kAllPhases) EXPECT_EQ(phase_from_id(phase_id(p)), p);
  EXPECT_FALSE(phase_from_id("diagnose"));
}

// An index past the end counts as the last step: {5, 3, 0} gives (2 * 100 + 0) / 3 = 66. A percent
// above 100 is cut first: {1, 3, 250} gives (100 + 100) / 3 = 66. The row with the largest index
// and total needs arithmetic wider than 32 bits, since the product would otherwise wrap and yield
// 0 instead of 100.
TEST(Phases, OverallPercent) {
  struct Case {
    std::uint32_t index, total, percent, expected;
  } cases[] = {
      {0, 0, 50, 100},  {7, 0, 0, 100},  {5, 3, 0, 66}, {1, 3, 250, 66}, {2, 3, 100, 100},
      {1, 3, 50, 50},   {0, 3, 0, 0},    {0, 1, 99, 99},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 100, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overall_percent(c.index, c.total, c.percent), c.expected) << c.index << "/" << c.total << " " << c.percent;
}

// Plain bytes carry no decimal, larger units carry one. TB is the last unit, so 2^50 bytes stay
// "1024.0 TB" instead of moving to another unit.
TEST(Phases, FormatBytes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},         {1023, "1023 B"},        {1024, "1.0 KB"},     {1536, "1.5 KB"},
               {1048576, "1.0 MB"}, {1ULL << 50, "1024.0 TB"}, {1ULL << 60, "1048576.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(Phases, SmoothRate) {
  EXPECT_EQ(smooth_rate(100, 200), 130u);
  EXPECT_EQ(smooth_rate(std::nullopt, 200), 200u);
  EXPECT_EQ(smooth_rate(1, 2), 1u);  // 1.3 rounds down
  EXPECT_EQ(smooth_rate(3, 2), 3u);  // 2.7 rounds up
  // The largest 64-bit value has no exact double and rounds up to 2^64, which no longer fits the
  // result type, so the rate has to saturate here.
  EXPECT_EQ(smooth_rate(~0ULL, ~0ULL), ~0ULL);
}

// Phase names are compared exactly, case included, and an unknown or empty name counts as changing
// the system. The error flag belongs to the process, which is why the test clears it again after
// setting it.
TEST(Phases, CloseGuardAndErrorFlagFollowTheirSetters) {
  EXPECT_TRUE(is_non_changing_phase("download_image"));
  EXPECT_TRUE(is_non_changing_phase("diagnose"));
  for (const char* p : {"", "Download_image", "enable_wsl", "finish", "preflight", "install_wsl"})
    EXPECT_FALSE(is_non_changing_phase(p)) << p;
  set_error_emitted();
  EXPECT_TRUE(error_emitted());
  reset_error_emitted();
  EXPECT_FALSE(error_emitted());
}

// A flag matches as a whole argument: neither different case nor an attached "=1" is accepted.
TEST(Phases, SwitchTestsAreExact) {
  std::vector<std::string> args{"--stage1", "--Repair", "--wizard=1"};
  EXPECT_FALSE(has_flag(args, "--repair"));
  EXPECT_FALSE(has_flag(args, "--wizard"));
  EXPECT_TRUE(has_flag(args, "--stage1"));
}

// Both variables get the same text, so each row shows how the two readers differ in default and
// cap. A number that fits 64 bits is cut to the cap, while the 23-digit text overflows, counts as
// no number and gives the defaults 0 and 4000.
TEST(Phases, PacingAndAutoExitNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t pace, auto_exit;
  } cases[] = {
      {std::nullopt, 0, 4000}, {" 250 ", 250, 250}, {"fast", 0, 4000}, {"-5", 0, 4000},
      {"", 0, 4000},           {"99999999", kMaxUiPaceMs, kMaxAutoExitMs},  // pacing is capped at a minute, the exit at ten
      {"99999999999999999999999", 0, 4000},
  };
  for (const auto& c : cases) {
    ScopedEnv slow("VARNEX_UI_SLOW", c.value);
    ScopedEnv exit_ms("VARNEX_UI_AUTO_EXIT_MS", c.value);
    EXPECT_EQ(ui_pace_ms(), c.pace) << c.value.value_or("(unset)");
    EXPECT_EQ(ui_auto_exit_ms(), c.auto_exit) << c.value.value_or("(unset)");
  }
}

// The empty value is checked before clear_simulated_reboot, because once the switch is cleared for
// the process that check would pass whatever the variable held. The value "0" still requests a
// reboot: being non-empty is what counts, not the number. The master switch is independent and
// survives the clearing.
TEST(Phases, SimulatedRebootIsClearedForTheProcessWithoutTouchingTheEnvironment) {
  {
    ScopedEnv empty("VARNEX_SIMULATE_REBOOT", "");
    EXPECT_FALSE(simulate_reboot_requested());
  }
  ScopedEnv on("VARNEX_SIMULATE_REBOOT", "0");
  ScopedEnv master("VARNEX_SIMULATE_MASTER_REBOOT", "1");
  EXPECT_TRUE(simulate_master_reboot_requested());
  EXPECT_TRUE(simulate_reboot_requested());
  clear_simulated_reboot();
  EXPECT_FALSE(simulate_reboot_requested());
  EXPECT_STREQ(std::getenv("VARNEX_SIMULATE_REBOOT"), "0");
  EXPECT_TRUE(simulate_master_reboot_requested());
}

// Both InstallMaster entries go, so the filter removes repeats and not just the first match.
TEST(Phases, SimulatedMasterRebootFilterKeepsTheRestInOrder) {
  const Phase plan[] = {Phase::DownloadImage, Phase::InstallMaster, Phase::EnableWsl, Phase::FinishMarkers,
                        Phase::InstallMaster};
  EXPECT_EQ(without_master_phases(plan), (std::vector<Phase>{Phase::DownloadImage, Phase::EnableWsl}));
}

// Texts that fit several rows pin the table's order: a required full package wins over unmet
// marker preconditions, those win over low disk space, and denied access wins over a timeout.
// Matching ignores case, and a text that fits no row, the empty one included, is fatal.
TEST(FailureClasses, ClassifyByFirstMatchingRow) {
  struct Case {
    const char* text;
    ErrorClass cls;
  } cases[] = {
      {"", ErrorClass::Fatal},
      {"Access Is Denied", ErrorClass::UserFixable},
      {"Reconnecting to the service", ErrorClass::Retryable},
      {"could not load kernel32.dll", ErrorClass::UserFixable},
      {"dnsmasq service stopped", ErrorClass::Retryable},
      {"HTTP 404 Not Found", ErrorClass::Fatal},
      {"HTTP 503 Service Unavailable", ErrorClass::Retryable},
      {"disk full (0x80070070)", ErrorClass::UserFixable},
      {"access is denied after the request timed out", ErrorClass::UserFixable},
      {"markers_precondition_unmet while disk space low", ErrorClass::Retryable},
      {"FULL_PACKAGE_REQUIRED: markers_precondition_unmet", ErrorClass::UserFixable},
      {"ZUGRIFF VERWEIGERT — ACCESS IS DENIED", ErrorClass::UserFixable},
      {"something odd", ErrorClass::Fatal},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.text), c.cls) << c.text;
  EXPECT_EQ(error_class_name(ErrorClass::Retryable), "retryable");
  EXPECT_EQ(error_class_name(ErrorClass::UserFixable), "user_fixable");
  EXPECT_EQ(error_class_name(ErrorClass::Fatal), "fatal");
}

// A failure that carries its kind is classified by it; one known by its text alone by the keyword table.
TEST(FailureClasses, TheKindDecidesWhereTheMakerKnewIt) {
  // The path contains words such as "network" that say nothing about the failure. The expected
  // classes follow the error number instead: the same folder gives UserFixable with ENOSPC or
  // EACCES but Fatal with EINVAL.
  const std::string folder = "C:\\Users\\ana\\Downloads\\network installers\\setup.exe";
  struct Case {
    Error failure;
    ErrorClass cls;
  } cases[] = {
      {os_failure("write " + folder + ": No space left on device (os error 28)", ENOSPC), ErrorClass::UserFixable},
      {os_failure("open " + folder + ": Permission denied (os error 13)", EACCES), ErrorClass::UserFixable},
      {os_failure("open " + folder + ": Invalid argument (os error 22)", EINVAL), ErrorClass::Fatal},
      {os_failure("connect: Connection refused (os error 111)", ECONNREFUSED), ErrorClass::Retryable},
      {os_failure("open: Text file busy (os error 26)", ETXTBSY), ErrorClass::Retryable},
      {failure(folder + " is larger than 10 bytes", FailureKind::Unusable), ErrorClass::Fatal},
      {failure("markers_precondition_unmet: refusing", FailureKind::MarkersPreconditionUnmet), ErrorClass::Retryable},
      {failure("this package cannot set the machine up", FailureKind::FullPackageRequired), ErrorClass::UserFixable},
      {err("dism failed: Access is denied."), ErrorClass::UserFixable},
      {err("something odd"), ErrorClass::Fatal},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.failure), c.cls) << c.failure.message;
  EXPECT_EQ(failure_kind(err("plain", 4242)), FailureKind::Described) << "a code from elsewhere is no kind";
}

// The attempt count must be below 3 for a retry, and only the retryable class gets one. The delay
// doubles from 2000 ms, reaches 16000 at attempt 4 and is capped at 30000 from attempt 5; attempt
// 0 counts as 1. Jitter is taken modulo 500 and added after the cap, so {7, 1234} gives 30000 +
// 234 = 30234.
TEST(FailureClasses, RetryRuleAndBackoff) {
  EXPECT_TRUE(should_retry(ErrorClass::Retryable, 1));
  EXPECT_TRUE(should_retry(ErrorClass::Retryable, 2));
  EXPECT_FALSE(should_retry(ErrorClass::Retryable, 3));
  EXPECT_FALSE(should_retry(ErrorClass::Fatal, 1));
  EXPECT_FALSE(should_retry(ErrorClass::UserFixable, 1));
  struct Case {
    std::uint32_t attempts;
    std::uint64_t jitter, delay;
  } cases[] = {{0, 0, 2000},     {1, 0, 2000},     {2, 0, 4000},      {3, 499, 8499},
               {4, 500, 16000},  {5, 0, 30000},    {7, 1234, 30234},  {~0u, ~0ULL, 30000 + (~0ULL % 500)}};
  for (const auto& c : cases) EXPECT_EQ(backoff_delay_ms(c.attempts, c.jitter), c.delay) << c.attempts;
  EXPECT_LT(retry_jitter_source(), 1000u);
}

}  // namespace
}  // namespace varnex::installer
