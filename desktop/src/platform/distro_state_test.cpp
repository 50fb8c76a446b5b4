/*
 * Pins down how the verbose distribution list is read and how a lasting Uninstalling turns into an
 * error. Words and encoded text go straight to the parser, while the timer runs on a clock moved
 * by hand, so five minutes pass without waiting. The last two tests run
 * check_distro_stuck_uninstalling as a whole, with control JSON choosing the listed states. Log
 * records are checked as closely as results, so the order within a step matters: clear the
 * capture, advance the clock, observe, compare.
 */
#include "desktop/src/platform/distro_state.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/winapi/registry.h"
#include "desktop/src/platform/testing/runtime_world.h"

namespace varnex::desktop::platform {
namespace {

using namespace std::chrono_literals;
using Kind = DistroState::Kind;
using testing::RuntimeWorldTest;

DistroState state(std::string_view word) { return DistroState::from_word(word); }

TEST(DistroState, DisplayForms) {
  EXPECT_EQ(state("Running").display(), "Running");
  EXPECT_EQ(state("Converting").display(), "Converting");
  EXPECT_EQ(state("Exporting").display(), "Unknown(\"Exporting\")");
  // The quote inside the word must come back escaped, or the closing quote of the display form
  // would be ambiguous.
  EXPECT_EQ(DistroState::from_word("a\"b").display(), "Unknown(\"a\\\"b\")");
  EXPECT_EQ(state("running").kind, Kind::Unknown) << "state words are case-sensitive";
  EXPECT_EQ(optional_state_display(state("Stopped")), "Some(Stopped)");
  EXPECT_EQ(optional_state_display(std::nullopt), "None");
}

// The verbose list as wsl.exe prints it (UTF-16LE, CRLF), with and without a byte-order mark.
TEST(DistroState, VerboseListDecodesToTheState) {
  // Put in front of each body, so the first line of a body is the second line of the text and the
  // first one the parser considers.
  const std::string header = "  NAME         STATE           VERSION\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::optional<DistroState> expected;
  } cases[] = {
      {"default distribution marked elsewhere",
       "* Ubuntu       Running         2\r\n  varnex-vm    Uninstalling    2\r\n", state("Uninstalling")},
      {"our distribution is the default", "* varnex-vm    Running         2\r\n", state("Running")},
      {"stars without a blank", "**varnex-vm Stopped 2\r\n", state("Stopped")},
      {"installing", "  varnex-vm    Installing      2\r\n", state("Installing")},
      {"an unknown word", "  varnex-vm    Exporting       2\r\n", state("Exporting")},
      {"a name without a state word is skipped", "  varnex-vm\r\n  Ubuntu Running 2\r\n", std::nullopt},
      {"a longer name does not count", "  varnex-vm2   Running         2\r\n", std::nullopt},
      {"another case does not count", "  Varnex-VM    Running         2\r\n", std::nullopt},
      {"the first matching line decides", "  varnex-vm\r\n  varnex-vm    Stopped 2\r\n  varnex-vm    Running 2\r\n",
       state("Stopped")},
      {"no line ending at the end", "  varnex-vm    Running         2", state("Running")},
  };
  for (const auto& c : cases) {
    for (bool bom : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bom ? " (with BOM)" : " (without BOM)"));
      // FF FE is the UTF-16LE byte-order mark. It is added as raw bytes because it precedes the
      // encoded text, and the parsed state must be the same with and without it.
      const std::string bytes =
          (bom ? std::string("\xFF\xFE") : std::string()) + winapi::registry::utf16le_encode(header + c.body);
      // Equality looks at the word only for Unknown, so the Exporting row also checks that the
      // listed word was carried over.
      EXPECT_EQ(parse_distro_state(text::decode_wsl_output(bytes), wsl::kDistroName), c.expected);
    }
  }
  // The first line is the header whatever it holds.
  EXPECT_EQ(parse_distro_state("varnex-vm Running 2\n", wsl::kDistroName), std::nullopt);
  // Empty text has not even a header line and must read as no state.
  EXPECT_EQ(parse_distro_state("", wsl::kDistroName), std::nullopt);
}

// A clock the test moves by hand.
struct FakeClock {
  // The 1000 h offset keeps readings away from the clock's zero point, so a default-constructed
  // time cannot pass for a real one.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
  // The returned function keeps a pointer to this object, so the FakeClock must outlive the timer
  // and stay in place; a change to `now` shows at the timer's next call.
  UninstallingTimer::Clock fn() {
    return [this] { return now; };
  }
};

constexpr const char* kStuckError =
    "WSL distro 'varnex-vm' has been stuck in 'Uninstalling' state for over 5 minutes. Please restart your "
    "computer to clear the stuck WSL state, then try again.";

TEST(UninstallingTimer, FailsOnceUninstallingLastedTheThresholdAndResetsOnAnyOtherReading) {
  FakeClock clock;
  UninstallingTimer timer(clock.fn());
  log::ScopedCapture capture;
  const auto uninstalling = std::optional<DistroState>(state("Uninstalling"));
  const std::string first =
      "[Windows] WSL distro 'varnex-vm' is in 'Uninstalling' state — will report error if "
      "stuck for 300s";
  auto still = [](int elapsed) {
    return fmt::format(
        "[Windows] WSL distro 'varnex-vm' still in 'Uninstalling' state ({}s elapsed, threshold: "
        "300s)",
        elapsed);
  };

  // Each advance is added before the reading, so the elapsed times are running sums: 0, 30, 59,
  // 60, 120, 130 and 299 s. Silence at 59 s and a warning at 60 s place the edge of the warning
  // interval at exactly one minute.
  struct Step {
    std::chrono::seconds advance;
    std::optional<DistroState> reading;
    bool fails;
    std::vector<std::string> logged;  // every record this step writes
  } steps[] = {
      {0s, uninstalling, false, {first}},
      {30s, uninstalling, false, {}},
      {29s, uninstalling, false, {}},
      {1s, uninstalling, false, {still(60)}},
      {60s, uninstalling, false, {still(120)}},
      {10s, uninstalling, false, {}},
      {169s, uninstalling, false, {still(299)}},  // the last warning (at 120 s) is more than a minute old
  };

  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    capture.sink().clear();
    clock.now += steps[i].advance;
    EXPECT_EQ(!timer.observe(steps[i].reading).ok(), steps[i].fails);
    // The whole list is compared, so an unexpected record fails a silent step.
    EXPECT_EQ(capture.sink().messages(), steps[i].logged);
  }

  // At 300 s and on every later reading while it lasts: the stuck error, logged each time.
  for (auto advance : {1s, 5s}) {
    capture.sink().clear();
    // The first advance goes from 299 s to exactly 300 s, so the threshold itself must already
    // fail. The second, at 305 s, shows that reporting the error does not clear the count.
    clock.now += advance;
    auto result = timer.observe(uninstalling);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kStuckError);
    EXPECT_TRUE(
        capture.sink().contains("[Windows] WSL distro 'varnex-vm' has been stuck in 'Uninstalling' state for "));
  }

  // Another state clears the count once; a later Uninstalling starts a fresh one.
  capture.sink().clear();
  // The first Stopped ends a running count and logs it; the second finds nothing to clear and must
  // stay silent, hence one record for two readings.
  EXPECT_TRUE(timer.observe(state("Stopped")).ok());
  EXPECT_TRUE(timer.observe(state("Stopped")).ok());
  EXPECT_EQ(capture.sink().messages(),
            std::vector<std::string>{"[Windows] WSL distro 'varnex-vm' is no longer in 'Uninstalling' state (now: "
                                     "Some(Stopped)) — resetting stuck timer"});
  capture.sink().clear();
  EXPECT_TRUE(timer.observe(uninstalling).ok());
  // 299 s is below the threshold only when counted from the fresh start; with the old start kept,
  // the next reading would fail.
  clock.now += 299s;
  EXPECT_TRUE(timer.observe(uninstalling).ok());
  // Only the front record is compared, because the reading at 299 s can add its own behind it.
  EXPECT_EQ(capture.sink().messages().front(), first);

  // No reading at all (wsl.exe could not run) clears it too.
  capture.sink().clear();
  // The count started above is still running, so there is something to clear and therefore a
  // record to find.
  EXPECT_TRUE(timer.observe(std::nullopt).ok());
  EXPECT_TRUE(capture.sink().contains("is no longer in 'Uninstalling' state (now: None) — resetting stuck timer"));
}

class DistroStateFromStandin : public RuntimeWorldTest {};

TEST_F(DistroStateFromStandin, ListVerboseWithAndWithoutByteOrderMark) {
  FakeClock clock;
  UninstallingTimer timer(clock.fn());
  {
    // Nothing imported: the list fails, which reads as no state.
    auto none = check_distro_stuck_uninstalling(timer);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, std::nullopt);
  }
  import();
  // An empty object fixes no word, so the state follows what was run before: Stopped, or Running
  // after a command. A fixed word is listed as given.
  struct Case {
    std::string states;  // the stand-in's fixed state words
    bool start_first;
    std::optional<DistroState> expected;
  } cases[] = {
      {"{}", false, state("Stopped")},
      {"{}", true, state("Running")},
      {R"({"varnex-vm": "Uninstalling"})", false, state("Uninstalling")},
      {R"({"varnex-vm": "Exporting"})", false, state("Exporting")},
  };
  for (const auto& c : cases) {
    for (bool bom : {false, true}) {
      SCOPED_TRACE(c.states + (c.start_first ? " started" : "") + (bom ? " with BOM" : " without BOM"));
      write_control(fmt::format(R"({{"utf16_bom": {}, "states": {}}})", bom ? "true" : "false", c.states));
      // The command starts the distribution, and the terminate at the end of the round stops it
      // again, so the next round does not inherit Running.
      if (c.start_first) {
        ASSERT_TRUE(wsl::run_wsl({"-d", wsl::kDistroName, "--", "true"}).ok());
      }
      log::set_level(log::Level::Debug);
      log::ScopedCapture capture;
      // The clock stands still throughout, so the Uninstalling rows stay at 0 s elapsed and
      // succeed.
      auto read = check_distro_stuck_uninstalling(timer);
      // Put back before the assertions: a failing ASSERT leaves the test at once and would keep
      // Debug on for later tests.
      log::set_level(log::Level::Info);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.expected);
      EXPECT_TRUE(capture.sink().contains("[WslPlatform] Distro 'varnex-vm' state: " + c.expected->display()));
      (void)wsl::run_wsl({"--terminate", wsl::kDistroName});
    }
  }
}

TEST_F(DistroStateFromStandin, StuckUninstallingBecomesTheErrorAndAFailedListClearsIt) {
  import();
  write_control(R"({"states": {"varnex-vm": "Uninstalling"}})");
  FakeClock clock;
  UninstallingTimer timer(clock.fn());
  ASSERT_TRUE(check_distro_stuck_uninstalling(timer).ok());
  clock.now += 300s;
  auto stuck = check_distro_stuck_uninstalling(timer);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), kStuckError);

  // wsl.exe cannot be started: a warning, no state, the timer cleared, success.
  app_folders::testing::TempDir empty;
  log::ScopedCapture capture;
  {
    // With PATH naming only an empty directory, wsl.exe cannot be found while this block lasts.
    app_folders::testing::ScopedEnv path("PATH", empty.path().string());
    auto read = check_distro_stuck_uninstalling(timer);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, std::nullopt);
  }
  EXPECT_TRUE(capture.sink().contains("[WslPlatform] Failed to run wsl --list --verbose: VM error: wsl.exe failed: "));
  EXPECT_TRUE(capture.sink().contains("(now: None) — resetting stuck timer"));
  // The clock still stands 300 s past the first reading, so success here proves that the failed
  // list dropped the old start.
  ASSERT_TRUE(check_distro_stuck_uninstalling(timer).ok()) << "a fresh count starts";
}

}  // namespace
}  // namespace varnex::desktop::platform
