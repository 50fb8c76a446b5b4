/*
 * Runs compose_up_wsl with its outside operations replaced by recording fakes, then checks the
 * commands, pauses, log lines and window events it leaves behind. A test queues scripted steps;
 * the fake exec takes one per compose attempt and keeps it as the current step, and the fake
 * derive_phase answers from that same step. An attempt therefore has to run the command before it
 * asks for the phase. The VmLifecycle is a real object, so the tests can hold it busy beforehand
 * and see that it is Idle again afterwards.
 */
#include "desktop/src/local_runtime/windows/compose_recovery.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;
using wsl::PlatformError;
using wsl::PlatformResult;
using namespace std::chrono_literals;

// Passes the run's environment check, unlike the file holding just GATEWAY_URL that
// IncompleteEnvironmentFailsWithoutComposeCommand writes.
constexpr const char* kCompleteEnv =
    "GATEWAY_URL=http://localhost:3000\nCONNECTION_TOKEN=tok-123456\nMACHINE_ID=m1\n"
    "ORCHESTRATOR_IMAGE=reg/varnex/orchestrator:test\nIMAGE_REGISTRY=reg\nVARNEX_LOCAL_RUNTIME_IMAGE=reg/varnex/sandbox:test\n";

// One scripted compose attempt: the command's result, and the phase derived after an exit 0.
struct Step {
  // Returned as it is by the fake exec, either the output text or the command's error.
  PlatformResult<std::string> ran;
  // Steps built by failed() keep this default. DockerReady counts as "orchestrator not running",
  // so a failed step cannot pass for a success through its phase.
  platform::ContainerPhase phase_after = platform::ContainerPhase::DockerReady;
};

// Exit 0 alone is not success: with DockerReady the run retries, while OrchestratorStarting,
// OrchestratorHealthy or SandboxReady ends it as ok.
Step exit0(platform::ContainerPhase phase) { return {std::string(), phase}; }
// Code and text both come back in the reported message: failed(137, "killed three") reads "VM
// command exited Some(137): killed three".
Step failed(int code, std::string stderr_text) {
  return {PlatformError::command_failed(std::move(stderr_text), code)};
}

// The fakes capture this fixture and read its members when they are called, so a test can change
// post_state_ or runtime_wanted_ even after deps() was built. The deps must not outlive the
// fixture.
class ComposeUpTest : public ::testing::Test {
 protected:
  void SetUp() override { write_env(kCompleteEnv); }

  // Opening the stream truncates the file, so a second call replaces the earlier text. The
  // temporary stream closes at the end of the statement, which puts the text on disk before the
  // run reads it.
  void write_env(const std::string& text) {
    std::ofstream(env_path()) << text;
  }
  std::filesystem::path env_path() const { return dir_.path() / ".env"; }

  // Every member is set, so with_defaults has no empty one to fill with a real operation. A member
  // added to ComposeUpDeps needs a fake here too, or these tests would reach the real one.
  ComposeUpDeps deps() {
    ComposeUpDeps d;
    d.lifecycle = &lifecycle_;
    // Records the pause instead of waiting; a run with three attempts would otherwise take 1500 +
    // 3000 ms.
    d.sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    d.find_config_folder = [] { return Result<std::filesystem::path>(std::filesystem::path("/cfg")); };
    d.sync_compose = [](const std::filesystem::path&) { return wsl::PlatformStatus(); };
    d.env_file_path = [this] { return env_path(); };
    d.exec = [this](const utils::EnvMap& env, const std::string& command, const std::vector<std::string>& args) {
      commands_.push_back(command + " " + fmt::format("{}", fmt::join(args, " ")));
      last_env_ = env;
      // An empty queue stands for a compose that works at once, so tests without a script see one
      // successful attempt. The step is copied before pop_front destroys the queue's own.
      current_ = steps_.empty() ? exit0(platform::ContainerPhase::OrchestratorStarting) : steps_.front();
      if (!steps_.empty()) steps_.pop_front();
      return current_.ran;
    };
    // Answers for the step exec took last; the other fields of DerivedPhase stay empty.
    d.derive_phase = [this] { return services::DerivedPhase{current_.phase_after, {}, {}, {}}; };
    d.pre_clean = [this] { ++pre_cleans_; };
    d.spawn_inspect_loop = [this](const AppHandle&) { ++inspect_loops_; };
    d.spawn_log_tail = [this] { ++log_tails_; };
    d.post_compose_state = [this] { return post_state_; };
    // Read afresh on each call, which lets a fake sleep turn it false in the middle of a run.
    d.runtime_wanted = [this] { return runtime_wanted_; };
    return d;
  }

  // Counts messages, not occurrences: a message that holds the text twice adds one.
  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  app_folders::testing::TempDir dir_;
  // Belongs to the fixture; a null lifecycle in the deps would select the process-wide one and let
  // tests block each other.
  services::VmLifecycle lifecycle_;
  platform::testing::RuntimeApp rec_;
  log::ScopedCapture cap_;
  std::deque<Step> steps_;
  Step current_ = exit0(platform::ContainerPhase::OrchestratorStarting);
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> commands_;
  utils::EnvMap last_env_;
  int pre_cleans_ = 0, inspect_loops_ = 0, log_tails_ = 0;
  std::optional<std::string> post_state_ = "/orchestrator\trunning\tUp 1 second\treg/varnex/orchestrator:test";
  bool runtime_wanted_ = true;
};

TEST_F(ComposeUpTest, BusyLifecycleSkipsWithOneLineAndNothingElse) {
  // Stays in a local for the whole test so that the lifecycle is still busy when compose_up_wsl
  // asks for it.
  auto held = lifecycle_.try_begin_operation(services::VmPhase::ShuttingDown);
  ASSERT_TRUE(held);
  // Drops anything logged while the phase was taken, leaving just the lines of the run itself.
  cap_.sink().clear();
  compose_up_wsl(rec_.app, deps());
  EXPECT_TRUE(cap_.sink().contains(
      "[DockerMonitor] Skipping compose_up_wsl — VM is busy (ShuttingDown) — cannot start Recovery operation"));
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(inspect_loops_, 0);
  // A skip is not an outcome: it sends neither telemetry nor a window event.
  EXPECT_EQ(count("vm_compose_restart"), 0u);
  EXPECT_TRUE(rec_.webview->deliveries().empty());
}

TEST_F(ComposeUpTest, IncompleteEnvironmentFailsWithoutComposeCommand) {
  // Replaces the complete file that SetUp wrote.
  write_env("GATEWAY_URL=http://localhost:3000\n");
  compose_up_wsl(rec_.app, deps());
  EXPECT_EQ(count(".env is missing or incomplete at " + env_path().string() + ", skipping compose_up_wsl"), 1u);
  EXPECT_TRUE(cap_.sink().contains("[event] vm_compose_restart result=fail reason=env_invalid cause=env_invalid"));
  EXPECT_TRUE(commands_.empty());
  auto error = rec_.webview->last_payload("vm-startup-error");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, nlohmann::json({{"error",
                                     "Compose-up skipped: environment not configured. Please close and reopen the app."}}));
  auto status = rec_.webview->last_payload("container-status-changed");
  ASSERT_TRUE(status);
  // Both events carry the same text, so the status display and the startup error cannot disagree.
  EXPECT_EQ(status->at("error_detail"), error->at("error"));
  EXPECT_EQ(lifecycle_.current_phase(), services::VmPhase::Idle);  // the guard was released
}

TEST_F(ComposeUpTest, PreparationFailuresEndTheRunWithTheirCause) {
  struct Case {
    const char* name;
    bool config_missing;
    const char* cause;
    const char* message;
  } cases[] = {
      {"no config folder", true, "config_folder_missing",
       "Compose-up failed: could not locate config-folder: Unable to locate config-folder"},
      {"sync fails", false, "compose_file_sync", "Compose-up failed: could not sync compose file: VM error: copy broke"},
  };
  for (const auto& c : cases) {
    // A recorder for each case, so last_payload cannot return the previous case's event. The log
    // capture is shared, which works because the two cases have different messages and causes.
    platform::testing::RuntimeApp rec;
    auto d = deps();
    if (c.config_missing) {
      d.find_config_folder = [] { return Result<std::filesystem::path>(err("Unable to locate config-folder")); };
    } else {
      // The expected message contains "VM error: copy broke", so the run reports the error's
      // display form, with the prefix for its kind.
      d.sync_compose = [](const std::filesystem::path&) {
        return wsl::PlatformStatus(PlatformError::vm("copy broke"));
      };
    }
    // The fakes write into the fixture, so this list would otherwise carry over between cases.
    commands_.clear();
    compose_up_wsl(rec.app, d);
    EXPECT_TRUE(cap_.sink().contains(std::string("[DockerMonitor] ") + c.message)) << c.name;
    EXPECT_TRUE(cap_.sink().contains(fmt::format("[event] vm_compose_restart result=fail reason={} cause={}", c.cause,
                                                 c.cause)))
        << c.name;
    EXPECT_TRUE(commands_.empty()) << c.name;
    ASSERT_TRUE(rec.webview->last_payload("vm-startup-error")) << c.name;
    EXPECT_EQ(rec.webview->last_payload("vm-startup-error")->at("error"), c.message) << c.name;
  }
}

TEST_F(ComposeUpTest, RunsComposeWithTheEnvironmentAndOverrides) {
  compose_up_wsl(rec_.app, deps());
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0], "docker compose -f /root/varnex-compose.yml up -d");
  EXPECT_EQ(last_env_.at("CONNECTION_TOKEN"), "tok-123456");
  EXPECT_TRUE(last_env_.count("ORCHESTRATOR_ENTRYPOINT"));  // an override added in memory
  // The pre-clean also runs ahead of the first attempt, not just between retries.
  EXPECT_EQ(pre_cleans_, 1);
  EXPECT_EQ(inspect_loops_, 1);
  EXPECT_EQ(log_tails_, 1);
  EXPECT_TRUE(cap_.sink().contains("[ComposeUpRetry] attempt=1 exit=0 result=ok orchestrator_up=true"));
  EXPECT_TRUE(cap_.sink().contains("[DockerMonitor] Compose services restarted (Windows lightweight)"));
  EXPECT_TRUE(cap_.sink().contains(
      "[DockerMonitor] Post-compose container state (Windows lightweight recovery):\n/orchestrator\trunning"));
  EXPECT_TRUE(cap_.sink().contains("[event] vm_compose_restart result=ok result=ok"));
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
  EXPECT_EQ(lifecycle_.current_phase(), services::VmPhase::Idle);
}

TEST_F(ComposeUpTest, NoMatchingContainerAfterSuccessWarns) {
  // Stands for an engine that lists no matching container, which is different from the "<… failed:
  // …>" text of a listing that broke.
  post_state_ = std::nullopt;
  compose_up_wsl(rec_.app, deps());
  EXPECT_TRUE(cap_.sink().contains(
      "[DockerMonitor] Post-compose container state (Windows lightweight recovery): no varnex* containers found"));
}

// The retry loop: what each attempt returns decides the pauses, the WARN lines and the outcome.
TEST_F(ComposeUpTest, RetryLoopTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Expected sleeps in order. There is none after the last attempt, so three failures give two
    // pauses.
    std::vector<std::chrono::milliseconds> pauses;
    // One line per failed attempt, the last one included.
    std::size_t warn_lines;
    bool success;
    std::string failure_message;
  };
  // No command failed in this case, so the message has no "VM command exited" part.
  const std::string not_running = std::string("Compose-up failed (Windows): ") + kOrchestratorNotRunning;
  std::vector<Case> cases = {
      {"created only, then up", {exit0(platform::ContainerPhase::DockerReady), exit0(platform::ContainerPhase::OrchestratorHealthy)},
       {1500ms}, 1, true, ""},
      // Three exits 0 without a running orchestrator repaired nothing: reported as the failure it is.
      {"never running",
       {exit0(platform::ContainerPhase::DockerReady), exit0(platform::ContainerPhase::DockerReady), exit0(platform::ContainerPhase::DockerReady)},
       {1500ms, 3000ms}, 3, false, not_running},
      {"non-transient", {failed(1, "invalid compose project")}, {}, 1, false,
       "Compose-up failed (Windows): VM command exited Some(1): invalid compose project"},
      {"transient three times",
       {failed(137, "killed one"), failed(137, "killed two"), failed(137, "killed three")},
       {1500ms, 3000ms}, 3, false, "Compose-up failed (Windows): VM command exited Some(137): killed three"},
      {"transient then ok", {failed(1, "Conflict. The container name \"/orchestrator\" is already in use"),
                             exit0(platform::ContainerPhase::SandboxReady)},
       {1500ms}, 1, true, ""},
  };
  for (const auto& c : cases) {
    platform::testing::RuntimeApp rec;
    // A capture for each case; otherwise the "services restarted" line of an earlier success would
    // spoil the check of a later failure.
    log::ScopedCapture cap;
    // Replaces the whole queue, so steps an earlier case did not use cannot leak into this one.
    steps_ = std::deque<Step>(c.steps.begin(), c.steps.end());
    pauses_.clear();
    pre_cleans_ = 0;
    compose_up_wsl(rec.app, deps());
    EXPECT_EQ(pauses_, c.pauses) << c.name;
    // One clean before the first attempt and one per retry: two pauses mean three attempts and
    // three cleans.
    EXPECT_EQ(pre_cleans_, 1 + static_cast<int>(c.pauses.size())) << c.name;
    std::size_t warns = 0;
    // Failed attempts log "attempt=1/3 exit=…", the successful one "attempt=1 exit=0". Requiring
    // "/3 exit=" after the common prefix keeps the success line out of the count.
    for (const auto& m : cap.sink().messages()) warns += m.rfind("[ComposeUpRetry] attempt=", 0) == 0 && m.find("/3 exit=") != std::string::npos;
    EXPECT_EQ(warns, c.warn_lines) << c.name;
    EXPECT_EQ(cap.sink().contains("[DockerMonitor] Compose services restarted"), c.success) << c.name;
    if (c.success) {
      EXPECT_TRUE(cap.sink().contains("[event] vm_compose_restart result=ok result=ok")) << c.name;
      EXPECT_EQ(rec.webview->count("vm-startup-error"), 0u) << c.name;
    } else {
      EXPECT_TRUE(cap.sink().contains(
          "[event] vm_compose_restart result=fail reason=compose_up_failed cause=compose_up_failed"))
          << c.name;
      ASSERT_TRUE(rec.webview->last_payload("vm-startup-error")) << c.name;
      // After several failures the last error is the one reported, here "killed three" rather than
      // "killed one".
      EXPECT_EQ(rec.webview->last_payload("vm-startup-error")->at("error"), c.failure_message) << c.name;
    }
  }
}

TEST_F(ComposeUpTest, WarnLineShowsExitAndFirstErrorLine) {
  // Two lines of error text show that the log line is cut at the first line break.
  steps_ = {failed(1, "first line\nsecond line")};
  compose_up_wsl(rec_.app, deps());
  EXPECT_TRUE(cap_.sink().contains("[ComposeUpRetry] attempt=1/3 exit=Some(1) err=VM command exited Some(1): first line"));
  // The second step lets the run end well after a single retry.
  steps_ = {exit0(platform::ContainerPhase::DockerReady), exit0(platform::ContainerPhase::OrchestratorStarting)};
  compose_up_wsl(rec_.app, deps());
  // The command itself exited 0, so there is no failure code to show and the line says exit=None.
  EXPECT_TRUE(cap_.sink().contains(std::string("[ComposeUpRetry] attempt=1/3 exit=None err=") + kOrchestratorNotRunning));
  EXPECT_TRUE(cap_.sink().contains(
      "[ComposeUpRetry] retryable — sleeping 1500ms, force-removing orchestrator, retrying"));
}

// A close or start-over that begins while the run sleeps between attempts ends the run: no further compose.
TEST_F(ComposeUpTest, StopDuringBackoffEndsTheRun) {
  struct Case {
    const char* name;
    bool clear_vm_running;
    bool request_stop;
  } cases[] = {{"runtime stopped", true, false}, {"stop requested", false, true}};
  for (const auto& c : cases) {
    // A lifecycle for each case, so the stop requested in one cannot end the run of another.
    services::VmLifecycle lifecycle;
    platform::testing::RuntimeApp rec;
    runtime_wanted_ = true;
    // The second step would succeed, so one recorded command proves that the run ended before a
    // second attempt.
    steps_ = {failed(137, "killed"), exit0(platform::ContainerPhase::OrchestratorStarting)};
    commands_.clear();
    auto d = deps();
    d.lifecycle = &lifecycle;
    // The stop arrives during the pause, so the run has to look again after sleeping; a check made
    // before the pause would miss it. The two cases use separate signals, runtime_wanted and the
    // lifecycle's stop request, and either must be enough.
    d.sleep = [&](std::chrono::milliseconds) {
      if (c.clear_vm_running) runtime_wanted_ = false;
      if (c.request_stop) lifecycle.request_health_monitor_stop();
    };
    compose_up_wsl(rec.app, d);
    EXPECT_EQ(commands_.size(), 1u) << c.name;
    EXPECT_TRUE(cap_.sink().contains("[ComposeUpRetry] the local runtime is being stopped — no further attempt"))
        << c.name;
    // A stop that was asked for is not reported to the user as a failed start.
    EXPECT_EQ(rec.webview->count("vm-startup-error"), 0u) << c.name;
    EXPECT_EQ(lifecycle.current_phase(), services::VmPhase::Idle) << c.name;
  }
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
