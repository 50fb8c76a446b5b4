// The WSL set-up commands through their command-table rows, with the set-up itself replaced by the test (the
// real one runs in the runtime tests under testing/images).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/log/log.h"
#include "desktop/src/commands/setup/setup_rows.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;

// Calls the command rows directly, without the dispatcher. A test passes wsl_setup_rows a set-up
// made by gated, whose future decides when the set-up ends and with what result, and then checks
// the answer, the event, the stored flag and the log.
class WslSetupCommandsTest : public ::testing::Test {
 protected:
  // The stores are reset on both sides of a test, so no loaded store carries over from one
  // temporary folder to the next.
  void SetUp() override { utils::reset_stores_for_testing(); }
  void TearDown() override { utils::reset_stores_for_testing(); }

  // Finds the row by name and returns its Answer directly, so there is no channel to wait on. An
  // unknown name is reported as a test failure and not as a crash.
  Answer call(const std::vector<CommandRow>& rows, const std::string& name, json arguments = json::object()) {
    for (const auto& row : rows) {
      if (row.name != name) continue;
      // Moving inside the loop happens at most once, because the matching row returns in the same
      // pass.
      Payload payload = std::move(arguments);
      CallingWindow window{"main"};
      return row.call(CallView{name, payload, rec_.app, window});
    }
    ADD_FAILURE() << "no row " << name;
    return Answer::failure("no row");
  }

  // A set-up that waits until the test lets it end with `result`.
  VmSetup gated(std::shared_future<Status> result) {
    // A shared_future can be copied, which std::function requires of what it holds, and get can be
    // called on it more than once. The captured this means the fixture must outlive a running
    // set-up.
    return [result, this](const AppHandle&) {
      ++setups_;
      return result.get();
    };
  }

  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv local_{"LOCALAPPDATA", dir_.path().string()};
  platform::testing::RuntimeApp rec_;
  log::ScopedCapture cap_;
  // Atomic because setup_lima runs the set-up on a task of its own while the test reads the count.
  std::atomic<int> setups_{0};
};

// Fixes the order of the rows, on which the index checks below rely: 0 and 1 are the flag
// commands, 2 starts the set-up, 4 answers with its result.
TEST_F(WslSetupCommandsTest, RowsFollowTheCatalogue) {
  const auto rows = wsl_setup_rows();
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"get_lima_setup_status", "set_lima_setup_status", "setup_lima",
                                             "ensure_vm_running", "start_local_compute_vm"}));
  EXPECT_EQ(rows[0].form, Form::Sync);
  EXPECT_EQ(rows[1].form, Form::Sync);
  EXPECT_EQ(rows[2].form, Form::Async);
  EXPECT_EQ(rows[4].module, "varnex_desktop_lib::commands::local_compute::start_local_compute_vm");
}

TEST_F(WslSetupCommandsTest, OnlyAStoredTrueReadsAsSetUp) {
  const auto rows = wsl_setup_rows();
  EXPECT_EQ(call(rows, "get_lima_setup_status").value, json(false)) << "fresh store";
  // Values that a looser reading might take for true, such as the string "true", the number 1 or
  // an array holding true, must all read as false without an error.
  for (const json& stored : {json("true"), json(1), json(nullptr), json::array({true}), json::object(), json(false)}) {
    ASSERT_TRUE(utils::store_set(rec_.app, kLimaSetupKey, stored).ok());
    EXPECT_EQ(call(rows, "get_lima_setup_status").value, json(false)) << stored.dump();
  }
  auto set = call(rows, "set_lima_setup_status", {{"status", true}});
  EXPECT_TRUE(set.ok);
  // A command without a result answers with JSON null.
  EXPECT_EQ(set.value, json(nullptr));
  EXPECT_EQ(call(rows, "get_lima_setup_status").value, json(true));
  EXPECT_TRUE(cap_.sink().contains("Command [set_lima_setup_status] called with params: status=true"));
  EXPECT_TRUE(cap_.sink().contains("Command [get_lima_setup_status] called"));

  // Kept in the store file: a fresh load reads it back.
  utils::reset_stores_for_testing();
  EXPECT_EQ(call(rows, "get_lima_setup_status").value, json(true));
  EXPECT_TRUE(call(rows, "set_lima_setup_status", {{"status", false}}).ok);
  EXPECT_EQ(call(rows, "get_lima_setup_status").value, json(false));
}

// The promise stays unset during the first half, which holds the background task inside the set-up
// while the answer is checked.
TEST_F(WslSetupCommandsTest, SetupAnswersAtOnceAndReportsSuccessByEvent) {
  std::promise<Status> outcome;
  const auto rows = wsl_setup_rows(gated(outcome.get_future().share()));
  auto answer = call(rows, "setup_lima");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, json(nullptr));
  // No race here: the event can't be sent until the promise is set below.
  EXPECT_EQ(rec_.webview->count("lima-setup-complete"), 0u) << "answered before the set-up ended";
  EXPECT_TRUE(cap_.sink().contains("[Windows] Starting WSL setup via wsl.exe..."));

  outcome.set_value(Status{});
  ASSERT_TRUE(rec_.webview->wait_for("lima-setup-complete", 10s));
  // The exact text shows that an absent code is written as null, while an absent error_message is
  // left out.
  EXPECT_EQ(rec_.webview->deliveries().back().text, R"({"success":true,"code":null})");
  EXPECT_TRUE(cap_.sink().contains("[Windows] WSL setup initiated successfully"));
  // Needs no further wait, because the task stores the flag before it emits the event.
  EXPECT_EQ(call(rows, "get_lima_setup_status").value, json(true));
}

// Starts from a stored true, so the last check can tell a flag left alone from one overwritten
// with false.
TEST_F(WslSetupCommandsTest, AFailedSetupKeepsTheStoredFlag) {
  ASSERT_TRUE(utils::store_set(rec_.app, kLimaSetupKey, json(true)).ok());
  std::promise<Status> outcome;
  // Set in advance, so the set-up returns its error as soon as the task runs it.
  outcome.set_value(Status(err("WSL import failed: VM error: boom")));
  const auto rows = wsl_setup_rows(gated(outcome.get_future().share()));
  EXPECT_TRUE(call(rows, "setup_lima").ok);
  ASSERT_TRUE(rec_.webview->wait_for("lima-setup-complete", 10s));
  // On failure error_message holds the set-up's own text, unchanged, while code is still null.
  EXPECT_EQ(rec_.webview->deliveries().back().text,
            R"({"success":false,"code":null,"error_message":"WSL import failed: VM error: boom"})");
  EXPECT_TRUE(cap_.sink().contains("[Windows] Failed to start WSL setup: WSL import failed: VM error: boom"));
  EXPECT_EQ(call(rows, "get_lima_setup_status").value, json(true));
}

TEST_F(WslSetupCommandsTest, ASuccessIsReportedEvenWhenTheStoreCannotBeSaved) {
  // A file where the data folder should be: the store can be neither loaded nor saved.
  std::filesystem::create_directories(app_folders::app_data_dir().parent_path());
  // Only the parent folder is created above, so this name is free to become a plain file, and no
  // folder can then be made in its place.
  std::ofstream(app_folders::app_data_dir()) << "not a folder";
  std::promise<Status> outcome;
  outcome.set_value(Status{});
  const auto rows = wsl_setup_rows(gated(outcome.get_future().share()));
  EXPECT_TRUE(call(rows, "setup_lima").ok);
  ASSERT_TRUE(rec_.webview->wait_for("lima-setup-complete", 10s));
  // The same payload as for a saved success: the event tells how the set-up ended, not whether the
  // flag was kept.
  EXPECT_EQ(rec_.webview->deliveries().back().text, R"({"success":true,"code":null})");
  EXPECT_TRUE(cap_.sink().contains("[Windows] Failed to persist lima_setup status: "));
}

// Unlike setup_lima, this command waits for the set-up and returns its result as the answer, so
// the promises are set before the calls; an unset one would block the test.
TEST_F(WslSetupCommandsTest, StartLocalComputeVmAnswersWithTheSetupsOwnText) {
  std::promise<Status> failing;
  failing.set_value(Status(err("Failed to start WSL distro: VM error: varnex-vm did not start within 60s")));
  const auto rows = wsl_setup_rows(gated(failing.get_future().share()));
  auto answer = call(rows, "start_local_compute_vm");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error_text(), "Failed to start WSL distro: VM error: varnex-vm did not start within 60s");
  // The outcome is carried by the answer alone, without an event.
  EXPECT_EQ(rec_.webview->count("lima-setup-complete"), 0u);
  EXPECT_TRUE(cap_.sink().contains("start_local_compute_vm command called"));
  // Has to be checked before the second call, since the capture keeps the text of both calls and
  // the second one logs this line.
  EXPECT_FALSE(cap_.sink().contains("start_local_compute_vm completed successfully"));

  std::promise<Status> passing;
  passing.set_value(Status{});
  // A new set of rows, because the first one is bound to the failing future.
  auto ok = call(wsl_setup_rows(gated(passing.get_future().share())), "start_local_compute_vm");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, json(nullptr));
  EXPECT_TRUE(cap_.sink().contains("start_local_compute_vm completed successfully"));
}

TEST_F(WslSetupCommandsTest, EnsureVmRunningDoesNothing) {
  // The temporary promise is destroyed at the end of this statement without a value, so a set-up
  // run by mistake would throw from get and not hang.
  const auto rows = wsl_setup_rows(gated(std::promise<Status>().get_future().share()));
  auto answer = call(rows, "ensure_vm_running");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, json(nullptr));
  EXPECT_TRUE(cap_.sink().contains("[Windows] ensure_vm_running: WSL is started on-demand, no action needed"));
  // gated counts before it waits on the future, so zero means that the set-up was never entered.
  EXPECT_EQ(setups_.load(), 0);
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
