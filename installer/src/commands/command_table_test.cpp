/*
 * Drives the commands the way the page does, through the table and run_installer_command, against
 * a scripted machine and a fake window that records events and exit codes. The machine reports a
 * Windows build the preflight refuses, so each pipeline run fails early with a known message.
 * Handlers may answer inline or from a worker, and drivers run on detached threads, so the tests
 * poll with a time limit rather than join. In a driver the running flag drops before the exit code
 * arrives, so these are two separate waits. The last tests check the close guard and the auto-exit
 * setting on their own.
 */
#include "installer/src/commands/command_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/elevation.h"
#include "installer/src/commands/drivers.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/setup/phases.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The commands' machine is one the preflight refuses, so a run ends before it changes anything.
constexpr const char* kPipelineMissing =
    "This version of Windows does not support WSL 2. Windows 10 version 1903 (build 18362) or newer is required.";

// The window as the commands see it: records what reaches it.
struct FakeWindow {
  // Guards both vectors, since driver threads and pool workers append while the test thread reads.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::vector<int> exits;

  std::shared_ptr<const InstallerApp> app(std::vector<std::string> args) {
    auto a = std::make_shared<InstallerApp>();
    a->args = std::move(args);
    // Both callbacks capture this window by raw pointer, so it has to outlive every thread that
    // may still call them.
    a->emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), json(payload));
    };
    a->exit = [this](int code) {
      std::lock_guard lock(mutex);
      exits.push_back(code);
    };
    return a;
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::vector<int> exit_codes() {
    std::lock_guard lock(mutex);
    return exits;
  }
};

class CommandTest : public ::testing::Test {
 protected:
  // On success value is the parsed JSON answer; on failure it is the error text as a JSON string.
  struct Answer {
    bool ok = false;
    nlohmann::ordered_json value;
  };

  // Gives the test a new app and a new intent, so started and running begin clear. The window is
  // kept, so events and exit codes add up across several starts in one test.
  void start(std::vector<std::string> args) {
    app_ = window_.app(args);
    intent_ = std::make_shared<Stage1Intent>();
    fill_intent(*intent_, args);
  }
  // Runs one command and blocks until its reply arrives, whether the row answers inline or on a
  // worker.
  Answer call(std::string_view name, json args = json::object()) {
    const CommandRow* row = find_installer_command(name);
    EXPECT_NE(row, nullptr) << name;
    // A fatal ASSERT needs a function returning void, so an unknown name is reported above and
    // then left here by hand.
    if (!row) return {};
    // The reply callback shares ownership of this state, so an answer that comes after the wait
    // has timed out still writes to live memory.
    auto state = std::make_shared<std::pair<std::mutex, std::optional<Answer>>>();
    framework::Reply reply(std::string(name), [state](bool ok, std::string payload) {
      std::lock_guard lock(state->first);
      // Error text is not JSON, so it is wrapped as a string instead of parsed.
      state->second = Answer{ok, ok ? nlohmann::ordered_json::parse(payload) : nlohmann::ordered_json(payload)};
    });
    run_installer_command(*row, app_, intent_, std::move(args), reply);
    auto answered = [&] {
      std::lock_guard lock(state->first);
      return state->second.has_value();
    };
    EXPECT_TRUE(testing_support::eventually(answered, 20s)) << name;
    std::lock_guard lock(state->first);
    // After a timeout this is a default answer, not ok and null, so the caller's own checks fail
    // too.
    return state->second.value_or(Answer{});
  }
  // The driver is done once it let go of the machine.
  bool driver_ended() {
    // The driver clears running before it shuts telemetry down and calls exit, so a test that
    // needs the exit code must wait for that as well.
    return testing_support::eventually([&] { return !intent_->running.load(); }, 20s);
  }

  CommandTest() {
    // Build 18361 is one below the required 18362, the closest value that is still refused.
    machine_.set_string(winapi::registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                        "CurrentBuildNumber", "18361");
  }

  scripted::ScriptedMachine machine_;
  ScopedEnv otlp_{"DISABLE_OTLP", "1"};
  // Any text in this variable forces the exit, so each driver run in these tests ends with an exit
  // code to wait for.
  ScopedEnv auto_exit_{"VARNEX_UI_AUTO_EXIT_MS", "0"};
  FakeWindow window_;
  std::shared_ptr<const InstallerApp> app_;
  std::shared_ptr<Stage1Intent> intent_;
};

TEST(CommandTable, ThirteenNamesNoneAFrameworkOperation) {
  std::vector<std::string> names;
  for (const auto& row : installer_commands()) names.emplace_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"setup_status", "stage1_ui_ready", "stage1_begin", "run_stage1",
                                             "resume_stage1", "retry_stage1", "install_wsl", "run_master_installer",
                                             "reboot_now", "launch_app", "uninstall_begin", "uninstall_retry",
                                             "get_diag_log"}));
  EXPECT_EQ(find_installer_command("plugin:window|close"), nullptr);
  // The lookup does not fold case.
  EXPECT_EQ(find_installer_command("Setup_Status"), nullptr);
}

TEST_F(CommandTest, SetupStatusReadsTheSwitchesAndTheLastError) {
  start({"--stage1", " --repair", "--wizard"});
  ScopedEnv reboot("VARNEX_SIMULATE_REBOOT", "");
  auto status = call("setup_status");
  ASSERT_TRUE(status.ok);
  // The answer is an ordered JSON object, so this checks the order of the keys as well as their
  // names.
  std::vector<std::string> keys;
  for (auto it = status.value.begin(); it != status.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "is_elevated", "stage1", "resume", "repair", "wizard",
                                            "uninstall", "simulate_reboot", "last_error"}));
  EXPECT_EQ(status.value["version"], "3.0.17");
  EXPECT_EQ(status.value["is_elevated"], winapi::is_elevated());
  EXPECT_EQ(status.value["stage1"], true);
  EXPECT_EQ(status.value["repair"], false) << "a switch counts only when it stands exactly";
  EXPECT_EQ(status.value["wizard"], true);
  EXPECT_EQ(status.value["last_error"], nullptr);

  record_last_error("disk full", "user_fixable", "download_image");
  status = call("setup_status");
  EXPECT_EQ(status.value["last_error"]["message"], "disk full");
  EXPECT_EQ(status.value["last_error"]["class"], "user_fixable");
  EXPECT_EQ(status.value["last_error"]["phase"], "download_image");
  // The last error outlives a single command, as the second setup_status shows, so it is removed
  // before other tests run.
  clear_last_error();
}

// One failed driver run: the final error report once, the forced auto-exit with code 1.
TEST_F(CommandTest, UiReadyStartsTheDriverOnceAndItReportsTheFailure) {
  start({"--stage1"});
  EXPECT_EQ(call("stage1_ui_ready").value, nullptr);
  ASSERT_TRUE(driver_ended());
  // The machine is free again at this point, so it is the started flag alone that stops this call
  // and the next from starting another driver.
  EXPECT_EQ(call("stage1_ui_ready").value, nullptr);
  EXPECT_EQ(call("stage1_begin").value, nullptr);
  ASSERT_TRUE(testing_support::eventually([&] { return !window_.exit_codes().empty(); }, 20s));
  std::this_thread::sleep_for(200ms);  // a second driver, were one started, would report by now
  EXPECT_EQ(window_.exit_codes(), std::vector<int>{1});
  // Held to the end of the test for direct reads of events. The helpers lock the same
  // non-recursive mutex, so event_count() and exit_codes() must not be called below.
  std::lock_guard lock(window_.mutex);
  // The third event is there because the pipeline failed without emitting an error record of its
  // own.
  ASSERT_EQ(window_.events.size(), 3u) << "diagnose, blocked, then the driver's own report";
  EXPECT_EQ(window_.events[1].second["stage"], "blocked");
  EXPECT_EQ(window_.events[2].first, "stage1://progress");
  const json& p = window_.events[2].second;
  EXPECT_EQ(p["phase"], "error");
  EXPECT_EQ(p["stage"], "error");
  EXPECT_EQ(p["message"], std::string("Setup failed: ") + kPipelineMissing);
  EXPECT_TRUE(p["error_class"].is_string());
  EXPECT_FALSE(p.contains("correlation_id")) << "sent straight to the window";
}

TEST_F(CommandTest, WhoStartsTheStage1Driver) {
  // The two columns differ where a wizard waits for its user and where --stage1 meets --uninstall:
  // stage1_ui_ready rejects an uninstall intent, while stage1_begin asks for setup mode alone.
  struct Case {
    std::vector<std::string> args;
    bool ui_ready_starts, begin_starts;
  } cases[] = {
      {{}, false, false},
      {{"--wizard"}, false, false},
      {{"--stage1", "--wizard"}, false, true},
      {{"--stage1", "--resume", "--wizard"}, true, true},
      {{"--uninstall"}, false, false},
      {{"--stage1", "--uninstall"}, false, true},
      {{"--repair"}, true, true},
  };
  for (const auto& c : cases) {
    for (bool via_begin : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.args) + (via_begin ? " stage1_begin" : " stage1_ui_ready"));
      // A new intent for each round, so a start claimed through one command cannot hide the result
      // of the other.
      start(c.args);
      EXPECT_EQ(call(via_begin ? "stage1_begin" : "stage1_ui_ready").value, nullptr);
      EXPECT_EQ(intent_->started.load(), via_begin ? c.begin_starts : c.ui_ready_starts);
      // Returns at once where no driver was started; otherwise it keeps the next round from
      // replacing the intent during a run.
      ASSERT_TRUE(driver_ended());
    }
  }
}

// One machine takes one run: a second run while one holds it is refused, and a retry of a removal that still
// runs starts nothing.
TEST_F(CommandTest, ASecondRunIsRefusedWhileOneRuns) {
  // Both switches are given so that the setup commands and uninstall_retry get past their mode
  // checks and meet the running flag.
  start({"--stage1", "--uninstall"});
  // Set by hand to stand for a live run, which keeps the refusals independent of thread timing.
  intent_->running.store(true);
  for (const char* name : {"run_stage1", "resume_stage1", "retry_stage1"}) {
    auto r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, kRunInProgress) << name;
  }
  // A driver start that is refused still answers null; the refusal shows in the started flag,
  // which claim_start gives back.
  EXPECT_EQ(call("stage1_begin").value, nullptr);
  EXPECT_FALSE(intent_->started.load()) << "the driver waits for the machine";
  EXPECT_EQ(call("uninstall_retry", {{"deleteAppData", true}}).value, nullptr);
  EXPECT_FALSE(intent_->started.load());
  // No event means that none of the refused calls reached the pipeline.
  EXPECT_EQ(window_.event_count(), 0u);
  intent_->running.store(false);

  // Free again: the synchronous runs answer the pipeline's failure and let go of the machine.
  auto r = call("retry_stage1");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, kPipelineMissing);
  EXPECT_FALSE(intent_->running.load());
}

TEST_F(CommandTest, UninstallCommandsTakeTheirChoiceAndRunOnlyInUninstallMode) {
  start({"--stage1"});
  // The argument is valid, so it is the missing uninstall mode that makes this call do nothing.
  EXPECT_EQ(call("uninstall_begin", {{"deleteAppData", true}}).value, nullptr);
  EXPECT_FALSE(intent_->started.load());

  start({"--uninstall"});
  auto missing = call("uninstall_begin");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `deleteAppData` for command `uninstall_begin`: command uninstall_begin missing required key "
            "deleteAppData");
  auto wrong = call("uninstall_retry", {{"deleteAppData", "yes"}});
  EXPECT_EQ(wrong.value,
            "invalid args `deleteAppData` for command `uninstall_retry`: invalid type: string \"yes\", expected a "
            "boolean");
  // Neither argument error got as far as claiming the start.
  EXPECT_FALSE(intent_->started.load());

  EXPECT_EQ(call("uninstall_begin", {{"deleteAppData", false}}).value, nullptr);
  EXPECT_TRUE(intent_->started.load());
  ASSERT_TRUE(driver_ended());
  EXPECT_EQ(call("uninstall_begin", {{"deleteAppData", false}}).value, nullptr);
  EXPECT_TRUE(intent_->started.load());
  // begin claims the start on the calling thread, so a wrongly started driver could already show
  // as running here.
  EXPECT_FALSE(intent_->running.load()) << "a second begin starts nothing";
  EXPECT_EQ(call("uninstall_retry", {{"deleteAppData", true}}).value, nullptr);
  ASSERT_TRUE(driver_ended());
  // Two driver runs, the first begin and the retry, give two exit codes; the repeated begin in
  // between adds none.
  ASSERT_TRUE(testing_support::eventually([&] { return window_.exit_codes().size() == 2; }, 20s));
  EXPECT_EQ(window_.exit_codes(), (std::vector<int>{1, 1}));
}

TEST_F(CommandTest, TheDiagnosticLogIsTheWindowsToRead) {
  start({"--stage1"});
  diag_log_line("a line for the window");
  auto log = call("get_diag_log");
  ASSERT_TRUE(log.ok);
  ASSERT_TRUE(log.value.is_array());
  // The text is searched for rather than compared, so the logged line may carry more than the
  // message.
  EXPECT_NE(log.value.back().get<std::string>().find("a line for the window"), std::string::npos);
}

TEST(CloseGuard, RefusesOnlyWhileARunChangesTheSystem) {
  Stage1Intent intent;
  // The full truth table: closing is refused for one combination, running and changing both true.
  struct Case {
    bool running, changing, allowed;
  } cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    intent.running.store(c.running);
    set_system_changing(c.changing);
    EXPECT_EQ(close_allowed(intent), c.allowed) << c.running << c.changing;
  }
  // The changing flag is not part of the intent, so it would carry over into later tests.
  set_system_changing(false);
}

TEST(AutoExit, CappedAndFixedInTheProcess) {
  // Removes the variable first, so a value from the outside environment cannot decide the result.
  ScopedEnv unset("VARNEX_UI_AUTO_EXIT_MS", std::nullopt);
  EXPECT_FALSE(auto_exit_forced());
  {
    ScopedEnv text("VARNEX_UI_AUTO_EXIT_MS", "abc");
    EXPECT_TRUE(auto_exit_forced()) << "any text forces the exit";
    // Text that is not a number still forces the exit, with a delay of 4000 ms.
    EXPECT_EQ(ui_auto_exit_ms(), 4000u);
  }
  {
    ScopedEnv huge("VARNEX_UI_AUTO_EXIT_MS", "86400000");
    EXPECT_EQ(ui_auto_exit_ms(), kMaxAutoExitMs);
  }
  // The variable is unset again once the inner scopes end, so the forced exit and the zero delay
  // below can come from this call alone.
  force_auto_exit("0");
  EXPECT_TRUE(auto_exit_forced());
  EXPECT_EQ(ui_auto_exit_ms(), 0u);
  EXPECT_EQ(std::getenv("VARNEX_UI_AUTO_EXIT_MS"), nullptr) << "the environment stays as it is";
}

}  // namespace
}  // namespace varnex::installer
