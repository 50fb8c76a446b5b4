/*
 * Drives the close handler, the pre-relaunch clean-up, the relaunch and the exit request with
 * recording steps in place of the real ones, and checks order, log lines and signals. The
 * fixture's steps write into one journal that the test thread and the detached clean-up thread
 * share under a mutex, while the lifecycle guard and the log capture are real. A close test must
 * first wait for the recorded exit and then, when the close took the guard, for the Idle phase,
 * because the clean-up thread still uses the fixture until then. The pre-relaunch and relaunch
 * calls run on the test thread and need no waiting.
 */
#include "desktop/src/commands/app_lifecycle.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "desktop/src/platform/testing/runtime_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

namespace varnex::desktop::commands {
namespace {

using namespace std::chrono_literals;
using services::VmPhase;

// Whole milliseconds named in a line such as "... completed in 31 ms"; -1 when the line has none.
long long millis_in(const std::string& line) {
  std::smatch m;
  // Takes the first number that is followed by " ms", so a line ending in "completed successfully
  // in 31 ms" gives 31. The pattern is static to be built once for all calls.
  static const std::regex number(R"((\d+) ms)");
  return std::regex_search(line, m, number) ? std::stoll(m[1].str()) : -1;
}

// Lifecycle steps that record what they were asked, on the real lifecycle guard of a private record. The
// runtime clean-up and the flushes take a little time, so the durations in the log are not all zero.
class LifecycleTest : public ::testing::Test {
 protected:
  // The steps capture the fixture itself, and the close handler copies them into its detached
  // thread. That thread must therefore be finished with them before the fixture is destroyed.
  LifecycleTest() {
    steps_.try_begin_operation = [this](VmPhase phase) { return lifecycle_.try_begin_operation(phase); };
    steps_.cleanup_local_compute = [this]() -> Status {
      // Phase and signal counts are read at the moment the runtime stop is called, so the journal
      // text itself proves the order: "started-signals=1 finished-signals=0" means the first
      // signal went out before the stop and the second had not.
      note(fmt::format("cleanup phase={} started-signals={} finished-signals={}",
                       services::vm_phase_name(lifecycle_.current_phase()), rec_->webview->count("cleanup-started"),
                       rec_->webview->count("cleanup-finished")));
      // The floor for the duration checks: the logged clean-up time cannot be below 30 ms.
      std::this_thread::sleep_for(30ms);
      // For tests that go through pre_relaunch_cleanup, which catches the exception and turns it
      // into its error. The close thread has no handler, so throwing there would terminate the
      // test process.
      if (cleanup_throws_) throw std::runtime_error("wsl.exe vanished");
      return cleanup_result_;
    };
    steps_.request_health_monitor_stop = [this] { note("health-monitor-stop"); };
    steps_.shutdown_otlp_logs = [this] { flush("flush logs"); };
    steps_.shutdown_otlp_metrics = [this] { flush("flush metrics"); };
    steps_.shutdown_otlp_traces = [this] { flush("flush traces"); };
    new_app();
  }

  // A fresh application (no close begun yet) whose exit and restart requests are recorded.
  void new_app() {
    // The flag set by begin_close belongs to the application's state and stays set, so a second
    // close can start a clean-up only on a new application. lifecycle_ is not replaced and carries
    // its phase over.
    rec_ = std::make_unique<platform::testing::RuntimeApp>();
    rec_->app.state().manage(std::make_shared<AppControl>(AppControl{
        [this](int code) {
          // Journal first, then the one-shot: once exit_code() returns, the exit entry and all
          // entries before it are in the journal.
          note(fmt::format("exit({})", code));
          exited_.set(code);
        },
        [this] { note("restart"); }}));
  }

  void flush(std::string what) {
    note(std::move(what));
    std::this_thread::sleep_for(5ms);
  }
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so callers can compare it while the clean-up thread may
  // still be writing.
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  long journal_count(std::string_view prefix) {
    auto j = journal();
    // rfind with position 0 matches at the start only, so "flush" counts "flush logs", "flush
    // metrics" and "flush traces", and "cleanup" counts the runtime stop.
    return std::count_if(j.begin(), j.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }

  std::vector<std::string> lines_of(const char* target) {
    std::vector<std::string> out;
    for (const auto& r : cap_.sink().records())
      if (r.target == target) out.push_back(r.message);
    return out;
  }
  std::vector<log::Record> records_containing(std::string_view text) {
    std::vector<log::Record> out;
    for (const auto& r : cap_.sink().records())
      if (r.message.find(text) != std::string::npos) out.push_back(r);
    return out;
  }

  // One close request as the framework delivers it.
  CloseRequest close(std::optional<std::string> webview_label = "main") {
    // keep_open starts as false here, so a true value in the returned request was set by the
    // handler.
    CloseRequest request{std::move(webview_label)};
    on_window_event(rec_->app, request, steps_);
    return request;
  }
  // Waits (bounded) for the clean-up thread to ask for the exit.
  std::optional<int> exit_code() { return exited_.wait_for(20s); }
  // The clean-up thread drops its guard after asking for the exit: once the phase is Idle again it is done.
  bool back_to_idle() {
    // Works only when the clean-up got the guard. If another operation holds the lifecycle, the
    // phase stays at that operation's and this runs into its 5 s limit.
    return testing_support::eventually([&] { return lifecycle_.current_phase() == VmPhase::Idle; }, 5s);
  }

  // Declared first, so it is destroyed last and the capture outlasts the application and the
  // lifecycle.
  log::ScopedCapture cap_;
  std::unique_ptr<platform::testing::RuntimeApp> rec_;
  services::VmLifecycle lifecycle_;
  LifecycleSteps steps_;
  Status cleanup_result_;
  bool cleanup_throws_ = false;
  // Holds one exit code; a test that closes more than once assigns a fresh one before each round.
  tasks::OneShot<int> exited_;
  std::mutex mutex_;
  std::vector<std::string> journal_;
};

TEST_F(LifecycleTest, RepeatedCloseRequestsRunOneCleanupAndOneExit) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(close().keep_open) << "request " << i;
  ASSERT_EQ(exit_code(), 0);
  ASSERT_TRUE(back_to_idle());

  EXPECT_TRUE(rec_->app_state->close_in_progress()) << "never cleared";
  // The whole journal is compared, so this also shows that a close does not ask the health monitor
  // to stop and that the flushes come after the runtime stop and before the exit.
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "cleanup phase=ShuttingDown started-signals=1 finished-signals=0",
                           "flush logs",
                           "flush metrics",
                           "flush traces",
                           "exit(0)",
                       }));
  EXPECT_EQ(records_containing("[app-close] CloseRequested received on window='main' — starting cleanup pipeline").size(),
            1u);
  // Three requests make one "received" line and two "fired again" lines.
  EXPECT_EQ(records_containing("[app-close] CloseRequested fired again on window='main' — cleanup already in progress, "
                               "ignoring (Windows fires this repeatedly while WSL terminates)")
                .size(),
            2u);
  EXPECT_EQ(records_containing("[event] app_shutdown result=ok").size(), 1u);
  EXPECT_TRUE(cap_.sink().contains("path=close"));

  // The web interface hears both signals, without payload, in this order.
  std::vector<std::string> signals;
  for (const auto& d : rec_->webview->deliveries()) {
    signals.push_back(d.event);
    EXPECT_TRUE(d.payload.is_null()) << d.event;
  }
  EXPECT_EQ(signals, (std::vector<std::string>{"cleanup-started", "cleanup-finished"}));

  // The close's own lines, in order; the exit line comes last and its total covers the parts before it.
  // The repeated requests race the clean-up thread, so their lines (counted above) may fall anywhere after the first.
  std::vector<std::string> lines;
  for (auto& line : lines_of(kLifecycleLogTarget))
    if (line.rfind("[app-close] CloseRequested fired again", 0) != 0) lines.push_back(std::move(line));
  // Prefixes, because the lines with durations end in numbers that differ from run to run. The
  // positions matter: 2, 4 and 5 are read for their times below.
  const std::vector<std::string> prefixes = {
      "[app-close] CloseRequested received",
      "[app-close] Acquired VmLifecycle ShuttingDown guard — health monitor will skip recovery",
      "[app-close] cleanup_local_compute completed successfully in ",
      "[app-close] Flushing OTLP telemetry batches (logs+metrics+traces)",
      "[app-close] Telemetry flush completed in ",
      "[app-close] Calling app_handle.exit(0) — total close-to-exit elapsed: ",
  };
  ASSERT_EQ(lines.size(), prefixes.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
  const long long cleanup = millis_in(lines[2]), flush = millis_in(lines[4]), total = millis_in(lines[5]);
  // ASSERT rather than EXPECT, since millis_in gives -1 for a line without a time and the sum
  // below would then mean nothing.
  ASSERT_GE(cleanup, 30);
  ASSERT_GE(flush, 0);
  // Holds despite rounding down to whole milliseconds, because the two spans lie inside the total
  // without overlapping: 30.6 and 15.7 ms are logged as 30 and 15, and a total of at least 46.3 ms
  // as 46 or more.
  EXPECT_GE(total, cleanup + flush);
}

TEST_F(LifecycleTest, CloseLabelNamesTheWebView) {
  struct Case {
    std::optional<std::string> webview;
    std::string label;
  } cases[] = {{"main", "main"}, {std::nullopt, "<unknown>"}};
  for (const auto& c : cases) {
    new_app();
    // Without a new one-shot the second round would see the first round's exit code and go on
    // before its own clean-up had finished.
    exited_ = {};
    // Drops the earlier round's lines, so a label found below comes from this round.
    cap_.sink().clear();
    EXPECT_TRUE(close(c.webview).keep_open);
    ASSERT_EQ(exit_code(), 0);
    ASSERT_TRUE(back_to_idle());
    EXPECT_TRUE(cap_.sink().contains("CloseRequested received on window='" + c.label + "'")) << c.label;
  }
}

// Both clean-ups: a lifecycle held by another operation, or a failing runtime stop, is logged and passed over.
TEST_F(LifecycleTest, CleanupGoesOnWhenTheGuardIsBusyOrTheStopFails) {
  enum class Path { Close, PreRelaunch };
  struct Case {
    Path path;
    bool busy;
    bool fails;
  } cases[] = {{Path::Close, true, false},       {Path::Close, false, true},
               {Path::PreRelaunch, true, false}, {Path::PreRelaunch, false, true}};
  for (const auto& c : cases) {
    const std::string tag = c.path == Path::Close ? "app-close" : "pre_relaunch_cleanup";
    SCOPED_TRACE(tag + (c.busy ? " busy" : " failing"));
    new_app();
    exited_ = {};
    cap_.sink().clear();
    {
      std::lock_guard lock(mutex_);
      journal_.clear();
    }
    cleanup_result_ = c.fails ? Status(err("wsl.exe --terminate timed out")) : Status();
    // The compose-up recovery holds the lifecycle meanwhile.
    std::optional<services::VmBeginResult> recovery;
    // The result owns the Recovery guard and lives until the end of this loop round, so the phase
    // is held during the whole clean-up and released before the next case.
    if (c.busy) recovery.emplace(lifecycle_.try_begin_operation(VmPhase::Recovery));

    if (c.path == Path::Close) {
      close();
      ASSERT_EQ(exit_code(), 0);
      // In the busy case the phase stays Recovery, so there is no return to Idle to wait for.
      if (!c.busy) {
        ASSERT_TRUE(back_to_idle());
      }
      EXPECT_EQ(journal_count("flush"), 3);
    } else {
      auto answer = pre_relaunch_cleanup(steps_);
      ASSERT_TRUE(answer.ok()) << answer.error();  // answers null even when the stop failed
    }
    EXPECT_EQ(journal_count("cleanup"), 1);

    if (c.busy) {
      auto warned = records_containing("VmLifecycle guard NOT acquired");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_EQ(warned[0].message, "[" + tag +
                                       "] VmLifecycle guard NOT acquired (VM is busy (Recovery) — cannot start "
                                       "ShuttingDown operation) — cleanup may race with health monitor; continuing");
      EXPECT_EQ(lifecycle_.current_phase(), VmPhase::Recovery) << "the other operation keeps its phase";
      // The search is case-sensitive: the warning says "NOT acquired" and does not match.
      EXPECT_TRUE(records_containing("Acquired VmLifecycle").empty());
    } else {
      auto failed = records_containing("cleanup_local_compute failed after ");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, log::Level::Error);
      EXPECT_EQ(failed[0].message.rfind("[" + tag + "] cleanup_local_compute failed after ", 0), 0u);
      EXPECT_NE(failed[0].message.find(" ms: wsl.exe --terminate timed out"), std::string::npos) << failed[0].message;
    }
  }
}

TEST_F(LifecycleTest, PreRelaunchCleanupStopsTheRuntimeWithoutExiting) {
  auto answer = pre_relaunch_cleanup(steps_);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(journal(), (std::vector<std::string>{"health-monitor-stop",
                                                 "cleanup phase=ShuttingDown started-signals=0 finished-signals=0"}));
  // Checked without waiting, because the guard is dropped before pre_relaunch_cleanup returns.
  EXPECT_EQ(lifecycle_.current_phase(), VmPhase::Idle) << "the guard was dropped";
  EXPECT_FALSE(rec_->app_state->close_in_progress()) << "not a close";
  EXPECT_FALSE(exited_.ready());
  EXPECT_TRUE(rec_->webview->deliveries().empty());

  const auto lines = lines_of(kLifecycleCommandsLogTarget);
  const std::vector<std::string> expected = {
      "[pre_relaunch_cleanup] Starting pre-relaunch cleanup (path=update-relaunch)",
      "[pre_relaunch_cleanup] Requesting health monitor stop",
      "[pre_relaunch_cleanup] Acquired VmLifecycle ShuttingDown guard — health monitor will skip recovery",
      "[pre_relaunch_cleanup] cleanup_local_compute completed successfully in ",
      "[pre_relaunch_cleanup] Pre-relaunch cleanup total elapsed: ",
  };
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  // The total starts before the runtime stop and ends after it, so it cannot be the smaller of the
  // two.
  EXPECT_GE(millis_in(lines[4]), millis_in(lines[3]));
  EXPECT_EQ(records_containing("[event] app_shutdown result=ok").size(), 1u);
  EXPECT_TRUE(cap_.sink().contains("path=pre_relaunch"));
}

TEST_F(LifecycleTest, AFailedCleanupTaskIsTheOnlyErrorAndRelaunchRestartsAnyway) {
  cleanup_throws_ = true;
  auto answer = pre_relaunch_cleanup(steps_);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Cleanup task panicked: wsl.exe vanished");
  EXPECT_EQ(lifecycle_.current_phase(), VmPhase::Idle) << "the guard went with the failed task";
  // The failed task returns before the closing line. This has to be checked before relaunch_app
  // runs, whose own last line also contains "total elapsed".
  EXPECT_FALSE(cap_.sink().contains("total elapsed"));

  cap_.sink().clear();
  relaunch_app(rec_->app, steps_);
  EXPECT_EQ(journal_count("restart"), 1);
  EXPECT_FALSE(exited_.ready());
  const auto lines = lines_of(kLifecycleCommandsLogTarget);
  // Relaunch and pre-relaunch lines share one log target, so only the first and last are tied to
  // relaunch_app; at least two are needed for them to be different lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[relaunch_app] Invoked from webview — running pre-relaunch cleanup then restarting");
  auto warned = records_containing("[relaunch_app] Pre-relaunch cleanup returned error (non-fatal): ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].message,
            "[relaunch_app] Pre-relaunch cleanup returned error (non-fatal): Cleanup task panicked: wsl.exe vanished");
  EXPECT_EQ(lines.back().rfind("[relaunch_app] Calling app.restart() — total elapsed since invoke: ", 0), 0u)
      << lines.back();
}

TEST_F(LifecycleTest, RelaunchRunsThePreRelaunchCleanupThenRestarts) {
  relaunch_app(rec_->app, steps_);
  EXPECT_EQ(journal(), (std::vector<std::string>{"health-monitor-stop",
                                                 "cleanup phase=ShuttingDown started-signals=0 finished-signals=0",
                                                 "restart"}));
  EXPECT_TRUE(cap_.sink().contains("[pre_relaunch_cleanup] Pre-relaunch cleanup total elapsed: "));
  EXPECT_TRUE(cap_.sink().contains("path=pre_relaunch"));
  EXPECT_FALSE(cap_.sink().contains("returned error"));
}

TEST(RunEvent, DrainsThePowerActorOnlyWhenOneIsRegistered) {
  log::ScopedCapture cap;
  platform::testing::RuntimeApp without;
  on_run_event(without.app);
  // With no drain registered the handler returns before it logs.
  EXPECT_TRUE(cap.sink().records().empty());

  platform::testing::RuntimeApp with;
  std::vector<std::chrono::milliseconds> limits;
  with.app.state().manage(std::make_shared<PowerActorDrain>(
      PowerActorDrain{[&](std::chrono::milliseconds limit) { limits.push_back(limit); }}));
  on_run_event(with.app);
  // The 2 s limit reaches the drain converted to milliseconds, and exactly one entry shows that it
  // was called once.
  EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{2000ms}));
  ASSERT_EQ(cap.sink().records().size(), 1u);
  EXPECT_EQ(cap.sink().records()[0].target, kLifecycleLogTarget);
  EXPECT_EQ(cap.sink().records()[0].message, "[lib] RunEvent::ExitRequested — draining PowerActor with 2s timeout");
}

}  // namespace
}  // namespace varnex::desktop::commands
