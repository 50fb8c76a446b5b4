// The post-resume repairs' decisions: de-duplication on the sleep clock, the thresholds, the listing search and
// the bounded error text. The clock fix-up against the wsl.exe stand-in is in the observer's runtime tests.
#include "desktop/src/power/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log/log.h"

namespace varnex::desktop::power {
namespace {

// Options whose wsl.exe cannot start: a run that reaches the fix-up says so at once.
RecoveryOptions on_clock(std::shared_ptr<std::atomic<std::uint64_t>> now) {
  RecoveryOptions o;
  o.sleep_clock = [now] { return now->load(); };
  o.wsl_program = "/nonexistent/wsl.exe";
  return o;
}

std::size_t count_of(const log::MemorySink& sink, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : sink.messages()) n += m.find(text) != std::string::npos;
  return n;
}

TEST(PostResumeRecovery, DeduplicatesWithinFiveSecondsOnTheSleepClock) {
  log::set_level(log::Level::Debug);
  log::ScopedCapture capture;
  auto now = std::make_shared<std::atomic<std::uint64_t>>(100'000);
  PostResumeRecovery recovery(on_clock(now));

  recovery.run(std::nullopt);  // a resume without a suspend notice still counts as a run
  EXPECT_TRUE(capture.sink().contains("[power.recovery] starting post-resume hooks suspended_ms=None"));
  EXPECT_EQ(recovery.last_run_ms(), 100'000u);

  now->store(104'999);
  recovery.run(90'000);  // the watcher's clock-jump call for the same wake
  EXPECT_TRUE(capture.sink().contains("[power.recovery] deduped (last_ms=100000 now_ms=104999 window=5000ms)"));
  EXPECT_EQ(count_of(capture.sink(), "starting post-resume hooks"), 1u);
  EXPECT_FALSE(capture.sink().contains("power.recovery.wsl2"));

  now->store(105'000);
  recovery.run(30'000);
  EXPECT_EQ(count_of(capture.sink(), "starting post-resume hooks"), 2u) << "exactly 5 seconds later runs again";
  EXPECT_EQ(recovery.last_run_ms(), 105'000u);
  log::set_level(log::Level::Info);
}

TEST(PostResumeRecovery, TheClockFixUpNeedsAMinuteAsleep) {
  log::set_level(log::Level::Debug);
  struct Case {
    std::optional<std::uint64_t> suspended_ms;
    bool skipped_line;
    bool fixup;
  };
  const std::vector<Case> cases = {{std::nullopt, false, false}, {0, true, false}, {59'999, true, false},
                                   {60'000, false, true},       {90'000, false, true}};
  std::uint64_t t = 1'000'000;
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    auto now = std::make_shared<std::atomic<std::uint64_t>>(t += 10'000);
    PostResumeRecovery recovery(on_clock(now));
    recovery.run(c.suspended_ms);
    const std::string what = c.suspended_ms ? std::to_string(*c.suspended_ms) : "none";
    EXPECT_EQ(capture.sink().contains("skipping WSL2 clock fixup (suspended_ms=" + what + " < 60000)"), c.skipped_line)
        << what;
    // The fix-up's first step is the listing; a wsl.exe that cannot start means no Docker Desktop.
    EXPECT_EQ(capture.sink().contains("Docker Desktop not detected in WSL — skipping hwclock fixup"), c.fixup) << what;
  }
  log::set_level(log::Level::Info);
}

TEST(PostResumeRecovery, ConcurrentCallersRunOnce) {
  log::ScopedCapture capture;
  auto now = std::make_shared<std::atomic<std::uint64_t>>(500'000);
  PostResumeRecovery recovery(on_clock(now));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { recovery.run(std::nullopt); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(count_of(capture.sink(), "starting post-resume hooks"), 1u);
}

TEST(PostResumeRecovery, TheSleepClockKeepsCountingAndIsNotTheWallClock) {
  const std::uint64_t a = sleep_clock_ms();
  EXPECT_GT(a, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(sleep_clock_ms(), a + 20);
  // Boot time, not Unix time: far below any wall-clock reading of this century.
  EXPECT_LT(a, 1'000'000'000'000ull);
}

TEST(PostResumeRecovery, FindsDockerDesktopInTheListing) {
  struct Case {
    const char* listing;
    bool found;
  };
  const std::vector<Case> cases = {
      {"varnex-vm\r\ndocker-desktop\r\n", true},
      {"Ubuntu\r\nDOCKER-DESKTOP-DATA\r\n", true},  // inside a longer name, any case
      {"varnex-vm\r\nUbuntu\r\n", false},
      {"", false},
      {"docker_desktop\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lists_docker_desktop(c.listing), c.found) << c.listing;
}

TEST(PostResumeRecovery, ErrorTextsAreBounded) {
  EXPECT_EQ(bounded_error_text("hwclock: cannot access the RTC\n"), "hwclock: cannot access the RTC\n");
  EXPECT_EQ(bounded_error_text(std::string(2000, 'x'), 1024), std::string(1024, 'x') + "…(+976 bytes)");
  // Never cut inside a character: "é" is two bytes.
  EXPECT_EQ(bounded_error_text("aé", 2), "a…(+2 bytes)");
  EXPECT_EQ(bounded_error_text("\xff ok"), "\xEF\xBF\xBD ok");
}

}  // namespace
}  // namespace varnex::desktop::power
