/*
 * Exercises the error classes, the wake-up signal, the latch, the run claim and the image choice
 * against real threads and a recording web view. Steps are lambdas over local variables, so a test
 * decides when a run blocks, fails or throws, and then reads the outcome from the pipeline, the
 * captured log and the recorded events. Spawned runs are detached; a test that starts one waits
 * for the claim to be released before its locals go away.
 */
#include "desktop/src/services/setup_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;

// Only the start of the logged line, which is enough because lines_with searches for a substring.
constexpr const char* kLatchSetLine = "[SetupPipeline] Reprovision latch SET";
constexpr const char* kLatchClearedLine = "[SetupPipeline] Reprovision latch cleared (setup finished / failed)";

std::size_t lines_with(log::MemorySink& sink, std::string_view text) {
  std::size_t n = 0;
  // Counts messages, not occurrences: a message holding the text twice adds one.
  for (const auto& m : sink.messages())
    if (m.find(text) != std::string::npos) ++n;
  return n;
}

// Waits, within a bound, until `done` holds.
template <typename F>
bool eventually(F done) {
  // 2000 tries of 5 ms bound the wait at roughly ten seconds, and the condition is tested once
  // more after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(ClassifySetupError, FirstMatchingRuleOfTheLowerCasedTextWins) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Several texts match more than one class on purpose. The third holds both "gateway" and
  // "docker" and must give "gateway", which pins the order of the tests.
  const std::vector<Case> cases = {
      {"Gateway returned status 500 Internal Server Error", "gateway"},
      {"upstream said STATUS 500", "gateway"},
      {"Failed to reach the GATEWAY: docker is down", "gateway"},
      {"Failed to ensure WSL VM: Docker daemon did not start", "vm_setup"},
      {"lima instance broken", "vm_setup"},
      {"wsl.exe failed: no such file", "vm_setup"},
      {"Missing auth token. Please login.", "other"},
      {"Docker daemon did not become ready after 120s: no answer", "docker"},
      // The Kelvin sign lower-cases to the letter k.
      {"DOC\xE2\x84\xAA" "ER engine refused", "docker"},
      {"request timeout while pulling", "timeout"},
      // Two letters vm inside another word are enough.
      {"cannot open /dev/kvm", "vm_setup"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_setup_error(c.text), c.expected) << c.text;
}

TEST(WakeSignal, WakesTakenInterestsAndLosesRaisesNobodyListenedFor) {
  WakeSignal signal;
  signal.raise();  // nobody has taken an interest: lost
  // This interest already contains the raise above, so only the stop can end the wait below.
  const auto late = signal.listen();
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(signal.wait(late, stop.get_token())) << "an earlier raise must not wake a later interest";
  stopper.join();

  // A raise between taking the interest and waiting is not missed.
  const auto early = signal.listen();
  // The count moves on before wait is entered, so the wait has to return without sleeping; its
  // token can never be stopped, and a missed raise would hang the test.
  signal.raise();
  EXPECT_TRUE(signal.wait(early, std::stop_token()));

  // A raise wakes every waiter.
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Each thread counts down after taking its interest, so the raise below comes after all three.
  // Whether a thread is already asleep by then does not matter.
  std::latch listening(3);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      const auto interest = signal.listen();
      listening.count_down();
      if (signal.wait(interest, std::stop_token())) ++woken;
    });
  }
  listening.wait();
  signal.raise();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

class SetupPipelineTest : public ::testing::Test {
 protected:
  // Stores are reset on both sides of a test, so no store state carries over. TearDown executes
  // before the members are destroyed, while the temporary directory still exists.
  void SetUp() override { utils::reset_stores_for_testing(); }
  void TearDown() override { utils::reset_stores_for_testing(); }

  std::shared_ptr<SetupPipeline> make(PipelineSteps steps) {
    auto pipeline = std::make_shared<SetupPipeline>(std::move(steps));
    // Registered as managed state as well, so code that looks the pipeline up through the
    // application finds this instance.
    recording_.app.state().manage(pipeline);
    return pipeline;
  }
  const AppHandle& app() const { return recording_.app; }

  app_folders::testing::TempDir dir_;
  // Declaration order matters: the directory must exist before the variable can point to it, and
  // both come before the application. Destruction goes the other way round.
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  utils::testing::RecordingApp recording_;
};

TEST_F(SetupPipelineTest, LatchLogsOnlyRealChanges) {
  // Empty steps will do, since this test never starts a run.
  auto pipeline = make({});
  log::ScopedCapture cap;
  pipeline->clear_reprovision_latch();
  EXPECT_EQ(lines_with(cap.sink(), kLatchClearedLine), 0u) << "clearing a clear latch logs nothing";
  pipeline->set_reprovision_latch();
  pipeline->set_reprovision_latch();
  EXPECT_TRUE(pipeline->reprovision_active());
  EXPECT_EQ(lines_with(cap.sink(), kLatchSetLine), 1u);
  pipeline->clear_reprovision_latch();
  pipeline->clear_reprovision_latch();
  EXPECT_FALSE(pipeline->reprovision_active());
  EXPECT_EQ(lines_with(cap.sink(), kLatchClearedLine), 1u);
}

TEST_F(SetupPipelineTest, ConcurrentSpawnsStartExactlyOneRun) {
  std::atomic<int> runs{0};
  std::latch release(1);
  auto pipeline = make([&](const AppHandle&, std::stop_token) -> Status {
    ++runs;
    // Holds the run, and with it the claim, until the test opens the latch, so the other callers
    // are certain to find it taken.
    release.wait();
    return {};
  });
  const auto level = log::level();
  log::set_level(log::Level::Debug);  // the skipped spawns say so at debug level
  log::ScopedCapture cap;
  std::vector<std::thread> callers;
  std::latch go(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // Lets the eight threads go together, to make them compete for the claim.
      go.arrive_and_wait();
      pipeline->spawn_if_idle(app());
    });
  }
  for (auto& t : callers) t.join();
  // The winning task is detached and may not have reached its steps when the callers have
  // returned.
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_TRUE(pipeline->pipeline_running());
  log::set_level(level);
  // Eight callers less the one that won the claim.
  EXPECT_EQ(lines_with(cap.sink(), "spawn_if_idle: pipeline already running — skipping spawn"), 7u);

  // A start-up run while the claim is held is a duplicate.
  pipeline->run(app());
  // The call returned although the steps are still blocked, so it did not execute them.
  EXPECT_EQ(lines_with(cap.sink(), "run() called while a pipeline is already running"), 1u);
  EXPECT_EQ(runs.load(), 1);

  release.count_down();
  ASSERT_TRUE(eventually([&] { return !pipeline->pipeline_running(); }));
  // This run executes on the test's own thread. The latch is already open, so the steps pass it at
  // once and the count is final when the call returns.
  pipeline->run(app());  // the claim is free again
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(SetupPipelineTest, FailedRunRecordsItsErrorUntilASuccessfulRun) {
  Status next = err("Failed to ensure WSL VM: wsl.exe failed");
  // The lambda reads next by reference, so assigning to it changes the outcome of the following
  // run.
  auto pipeline = make([&](const AppHandle&, std::stop_token) { return next; });
  pipeline->set_reprovision_latch();
  log::ScopedCapture cap;

  pipeline->run(app());
  EXPECT_EQ(pipeline->last_setup_error(), "Failed to ensure WSL VM: wsl.exe failed");
  EXPECT_FALSE(pipeline->reprovision_active()) << "a failed run ends the re-provisioning";
  EXPECT_EQ(lines_with(cap.sink(), kLatchClearedLine), 1u);
  EXPECT_TRUE(cap.sink().contains("[SetupPipeline] Pipeline failed: Failed to ensure WSL VM: wsl.exe failed"));
  // The text contains "wsl", which puts it in the class vm_setup.
  EXPECT_TRUE(cap.sink().contains("[event] setup_pipeline result=fail reason=vm_setup"));
  ASSERT_EQ(recording_.webview->count("setup-pipeline-error"), 1u);
  EXPECT_EQ(recording_.webview->deliveries().back().text,
            R"({"error_message":"Failed to ensure WSL VM: wsl.exe failed"})");

  // An empty status is success.
  next = {};
  pipeline->set_reprovision_latch();
  pipeline->run(app());
  EXPECT_EQ(pipeline->last_setup_error(), std::nullopt);
  EXPECT_TRUE(pipeline->reprovision_active()) << "a successful run leaves the latch to the image pull";
  // Still the one event from the failed run: success sends none.
  EXPECT_EQ(recording_.webview->count("setup-pipeline-error"), 1u);
}

TEST_F(SetupPipelineTest, EscapingFailureStillReleasesTheClaimAndRecordsNothing) {
  auto pipeline = make([](const AppHandle&, std::stop_token) -> Status { throw std::runtime_error("boom"); });
  pipeline->spawn_if_idle(app());
  // The claim is released as the run's last act, so once it is free the checks below see the final
  // state.
  ASSERT_TRUE(eventually([&] { return !pipeline->pipeline_running(); }));
  EXPECT_EQ(pipeline->last_setup_error(), std::nullopt);
  EXPECT_EQ(recording_.webview->count("setup-pipeline-error"), 0u);
}

TEST_F(SetupPipelineTest, ImageSelectionNeedsANonEmptyString) {
  struct Case {
    std::optional<nlohmann::json> stored;
    bool expected;
  };
  // An absent key and a stored JSON null are separate cases: the first has nothing to read, the
  // second a value of the wrong type.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {nlohmann::json(""), false}, {nlohmann::json(42), false},
      {nlohmann::json(nullptr), false}, {nlohmann::json("busybox:1"), true},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(utils::store_set(app(), kSelectedImageKey, *c.stored));
    } else {
      // Really removes the key, so the absent case does not depend on what was stored before it.
      ASSERT_TRUE(utils::store_delete(app(), kSelectedImageKey));
    }
    EXPECT_EQ(has_image_selection(app()), c.expected) << (c.stored ? c.stored->dump() : "absent");
  }
}

}  // namespace
}  // namespace varnex::desktop::services
