/*
 * Runs the steps that re-create the compose project without a distribution or an engine: commands
 * go to a scripted platform that records them and answers from a queue, while hooks stand in for
 * pauses, pre-cleans and the container phase. The retry tests compare calls, pauses, error texts
 * and captured log lines with what a given series of outcomes must lead to. The stop test lets a
 * command hang on another thread, so the scripted platform guards its state with a mutex and is
 * held by shared_ptr there. The health monitor's decision is tested against an .env file in a
 * temporary folder and state registered in an AppHandle.
 */
#include "desktop/src/local_runtime/workspace_mount.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/platform/testing/quiet_platform.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/services/project_gate.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using app_folders::testing::ScopedEnv;
using app_folders::testing::TempDir;

// A platform whose commands answer from a script; everything else is inert.
class ScriptedPlatform : public platform::testing::QuietPlatform {
 public:
  // An empty queue means success with empty output, so a test has to queue just the runs whose
  // outcome matters to it.
  mutable std::deque<wsl::PlatformResult<std::string>> answers;  // one per exec_in_runtime, in order
  // The command followed by its arguments, one entry per run. Tests read it without the mutex, so
  // they must do that after the run has ended.
  mutable std::vector<std::vector<std::string>> calls;
  mutable std::mutex mutex;
  mutable std::condition_variable_any released_cv;
  // Set it before the platform is handed to run_compose_stop: the test writes it without the
  // mutex, and the stop's task reads it.
  bool block_stop = false;
  // Stays true once set, so a stop that arrives after release() does not wait at all.
  mutable bool released = false;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }

  // The call is recorded before it can block, so a hanging stop still shows up in `calls`. The
  // environment is ignored; tests check its effect through error texts and logs instead.
  wsl::PlatformResult<std::string> exec_in_runtime(const utils::EnvMap&, const std::string& command,
                                              const std::vector<std::string>& args) const override {
    std::unique_lock lock(mutex);
    std::vector<std::string> call = {command};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    // The wait gives up the mutex while it sleeps, which lets release() take it from the test's
    // thread. A blocked stop takes nothing from `answers`.
    if (block_stop && std::find(args.begin(), args.end(), "stop") != args.end()) {
      released_cv.wait(lock, [&] { return released; });
      return std::string();
    }
    if (answers.empty()) return std::string();
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
};

// Counts records, not occurrences: a message that holds the text twice adds one.
std::size_t count_containing(const log::MemorySink& sink, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The name must fill the whole line after trimming. "varnex-vm-old" rules out a prefix match, and
// "docker-desktop varnex-vm" rules out a search for the word within a line. The cases with "\r"
// cover Windows line ends, with and without a line feed.
TEST(DistroListed, MatchesTheNameOnOneTrimmedLine) {
  struct Case {
    const char* output;
    bool listed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"varnex-vm\n", true},
           {"Ubuntu\n  varnex-vm \r\n", true},
           {"varnex-vm\r", true},
           {"varnex-vm-old\nvarnex\n", false},
           {"", false},
           {"docker-desktop varnex-vm\n", false},
       })
    EXPECT_EQ(distro_listed(c.output), c.listed) << c.output;
}

// Covers the give-up path with a limit of 1s and a pause of 250ms. The hook counts the pause and
// then really sleeps, so that real time passes towards the limit.
TEST(WaitForDistro, GivesUpWithTheNestedTextWhenListingKeepsFailing) {
  TempDir empty_bin;  // no wsl.exe anywhere on PATH: every run fails and counts as "not listed"
  ScopedEnv path("PATH", empty_bin.path().string());
  log::ScopedCapture cap;
  int sleeps = 0;
  DistroWaitOptions options;
  options.limit = 1s;
  options.pause = 250ms;
  options.sleep = [&](std::chrono::milliseconds d) {
    ++sleeps;
    std::this_thread::sleep_for(d);
  };
  auto waited = wait_for_distro(options);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "WSL distro not ready: VM error: varnex-vm not found after 1s");
  // How many polls fit into the second depends on how long each failed run takes, so the count has
  // a lower bound alone. What is exact is the pairing: one "Waiting" line for each pause.
  EXPECT_GE(sleeps, 1);
  EXPECT_EQ(count_containing(cap.sink(), "[WslPlatform] Waiting for varnex-vm ("), static_cast<std::size_t>(sleeps));
  EXPECT_TRUE(cap.sink().contains("s/1s)..."));
}

wsl::PlatformResult<std::string> exit_ok() { return std::string(); }
// A command that ran and failed. The code shows up in error texts as "Some(1)", followed by the
// stderr text, as the expected strings below spell out.
wsl::PlatformResult<std::string> exit_with(std::int32_t code, std::string stderr_text) {
  return wsl::PlatformError::command_failed(std::move(stderr_text), code);
}

// Each case gives the outcomes of the runs and what must follow from them. Three failures that may
// be retried give three attempts but two pauses (1500ms, 3000ms) and two pre-cleans, because
// nothing follows the last attempt. A plain exit 1 ends after one attempt with neither, while exit
// 137 is retried whatever its text says.
TEST(ComposeUpWithRetry, AttemptsSleepsAndPreCleansFollowTheOutcomeOfEachRun) {
  struct Case {
    const char* name;
    std::vector<wsl::PlatformResult<std::string>> runs;
    std::vector<platform::ContainerPhase> phases;  // answered after each run that exits 0
    std::optional<std::string> error;    // absent: success
    // Runs of compose up that must have reached the platform, the successful one included.
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> sleeps;
    int pre_cleans;
  };
  const std::string not_running = std::string("Compose up failed: ") + kOrchestratorNotRunning;
  const std::vector<Case> cases = {
      {"exit 0 three times without an orchestrator is a failure",
       {exit_ok(), exit_ok(), exit_ok()},
       {platform::ContainerPhase::DockerReady, platform::ContainerPhase::DockerReady, platform::ContainerPhase::DockerUnavailable},
       not_running, 3, {1500ms, 3000ms}, 2},
      {"a plain failure with exit 1 is not retried",
       {exit_with(1, "no such service: orchestrator\nmore")}, {},
       "Compose up failed: VM command exited Some(1): no such service: orchestrator\nmore", 1, {}, 0},
      {"exit 137 is retried even with an unrelated text",
       {exit_with(137, "something odd"), exit_ok()}, {platform::ContainerPhase::OrchestratorHealthy},
       std::nullopt, 2, {1500ms}, 1},
      {"an orchestrator that is only starting counts as up",
       {exit_ok()}, {platform::ContainerPhase::OrchestratorStarting}, std::nullopt, 1, {}, 0},
      {"a name conflict is retried until the attempts run out",
       {exit_with(1, "Conflict. The container name is in use"), exit_with(1, "Conflict. The container name is in use"),
        exit_with(1, "Conflict. The container name is in use")},
       {}, "Compose up failed: VM command exited Some(1): Conflict. The container name is in use", 3,
       {1500ms, 3000ms}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    // A new platform for each case, so that unused answers and recorded calls do not leak into the
    // next one.
    ScriptedPlatform platform;
    for (const auto& r : c.runs) platform.answers.push_back(r);
    std::deque<platform::ContainerPhase> phases(c.phases.begin(), c.phases.end());
    std::vector<std::chrono::milliseconds> slept;
    int pre_cleans = 0;
    ComposeUpHooks hooks;
    hooks.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    hooks.pre_clean = [&] { ++pre_cleans; };
    // Taking from an empty deque is undefined behaviour, so a case must list one phase for each
    // run that exits 0. Runs that fail use up no phase.
    hooks.orchestrator_phase = [&] {
      const auto p = phases.front();
      phases.pop_front();
      return p;
    };
    auto up = compose_up_with_retry(platform::RuntimeState(), platform, {}, hooks);
    EXPECT_EQ(up.ok(), !c.error.has_value());
    // The error text is read only when there is one; if success and failure were mixed up, the
    // check above has already reported it.
    if (c.error && !up.ok()) {
      EXPECT_EQ(up.error(), *c.error);
    }
    // Must be an ASSERT: with no recorded call, calls[0] below would read past the end.
    ASSERT_EQ(platform.calls.size(), c.attempts);
    EXPECT_EQ(platform.calls[0], (std::vector<std::string>{"docker", "compose", "-f", "/root/varnex-compose.yml", "up",
                                                           "-d", "--remove-orphans"}));
    EXPECT_EQ(slept, c.sleeps);
    EXPECT_EQ(pre_cleans, c.pre_cleans);
    // On success the last attempt did not fail. In the exit 137 case, two attempts leave one
    // failure; in the name conflict case, all three count.
    const std::size_t failed_attempts = c.error ? c.attempts : c.attempts - 1;
    // Each attempt logs one line with this prefix, but only failed ones carry "/3 exit=". The two
    // counts together show that a successful attempt is logged without an exit code.
    EXPECT_EQ(count_containing(cap.sink(), "[ComposeUpRetry] attempt="), c.attempts);
    EXPECT_EQ(count_containing(cap.sink(), "/3 exit="), failed_attempts);
  }
}

// Takes the three attempts through three different failures: exit 0 without an orchestrator, exit
// 137, then exit 2 with empty stderr. The first has no failing exit code to show, hence
// "exit=None".
TEST(ComposeUpWithRetry, WarnLineShowsTheExitCodeFormAndTheFirstLine) {
  log::ScopedCapture cap;
  ScriptedPlatform platform;
  platform.answers.push_back(exit_ok());
  ComposeUpHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) {};
  hooks.pre_clean = [] {};
  hooks.orchestrator_phase = [] { return platform::ContainerPhase::DockerReady; };
  // Two lines of stderr, so the test can show that the log line stops at the first. The returned
  // error keeps the full text, as the plain exit 1 case above expects.
  platform.answers.push_back(exit_with(137, "killed\nsecond line"));
  platform.answers.push_back(exit_with(2, ""));
  auto up = compose_up_with_retry(platform::RuntimeState(), platform, {}, hooks);
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(cap.sink().contains(
      "[ComposeUpRetry] attempt=1/3 exit=None err=compose exited 0 but orchestrator is not running (created/exited)"));
  EXPECT_TRUE(cap.sink().contains("[ComposeUpRetry] attempt=2/3 exit=Some(137) err=VM command exited Some(137): killed"));
  EXPECT_FALSE(cap.sink().contains("second line"));
  // 3000ms is the pause after the second attempt, so this line also proves that exit 137 led to a
  // third.
  EXPECT_TRUE(cap.sink().contains("[ComposeUpRetry] retryable — sleeping 3000ms, force-removing orchestrator, retrying"));
  // With empty stderr the text ends right after the colon and blank.
  EXPECT_EQ(up.error(), "Compose up failed: VM command exited Some(2): ");
}

// The token comes back inside compose's own stderr, the way an interpolation error can quote it.
// It must be replaced both in the returned text and in each captured log record, since the two are
// written separately.
TEST(ComposeUpWithRetry, SecretValuesOfTheEnvironmentNeverReachTheErrorOrTheLog) {
  log::ScopedCapture cap;
  ScriptedPlatform platform;
  const std::string token = "tok-3f9a-very-secret-value";
  platform.answers.push_back(exit_with(1, "invalid interpolation in CONNECTION_TOKEN: " + token));
  ComposeUpHooks hooks;
  // The sleep and phase hooks stay empty because one plain exit 1 is expected to end the step,
  // with no pause and no phase check.
  hooks.pre_clean = [] {};
  auto up = compose_up_with_retry(platform::RuntimeState(), platform, {{"CONNECTION_TOKEN", token}, {"MACHINE_ID", "m-1"}}, hooks);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().find(token), std::string::npos) << up.error();
  EXPECT_NE(up.error().find("<redacted>"), std::string::npos);
  for (const auto& r : cap.sink().records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
}

TEST(ComposeStop, WaitsForTheStopOnlyUpToTheLimit) {
  {
    auto quick = std::make_shared<ScriptedPlatform>();
    // The stop returns at once here, so the ten seconds are just an upper bound and the test does
    // not wait for them.
    EXPECT_TRUE(run_compose_stop(quick, {}, 10s));
    ASSERT_EQ(quick->calls.size(), 1u);
    EXPECT_EQ(quick->calls[0], (std::vector<std::string>{"docker", "compose", "-f", "/root/varnex-compose.yml",
                                                         "stop", "-t", "7200"}));
  }
  auto stuck = std::make_shared<ScriptedPlatform>();
  stuck->block_stop = true;
  // The platform blocks until release(), so the 50ms must run out and the result is false.
  EXPECT_FALSE(run_compose_stop(stuck, {{"K", "v"}}, 50ms));
  // The stop goes on in its own task and ends once its containers are gone.
  std::weak_ptr<ScriptedPlatform> watch = stuck;
  stuck->release();
  // Drops the test's own reference after its last use in release(). From here on, only the stop's
  // task can keep the platform alive.
  stuck.reset();
  // The weak pointer expires when the task lets go of its copy, which shows that the abandoned
  // stop really ended. It is polled because that happens on another thread.
  EXPECT_TRUE(testing_support::eventually([&] { return watch.expired(); }, 5s));
}

TEST(PullOrchestratorImage, FailsPlainlyWithoutTheImageServiceHandle) {
  // The handle is global to the process, so one left by an earlier test would take this call past
  // the check under test.
  services::reset_image_service_app_handle_for_tests();
  auto pulled = pull_orchestrator_image("127.0.0.1:5000/varnex/orchestrator:test");
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error(),
            "Global AppHandle not initialised — orchestrator pull requires init_app_handle to have run");
}

// Only the first name is printed, with its leading slash kept. An empty summary still gives three
// tabs, so the columns stay in place.
TEST(PostComposeLine, FourTabSeparatedFieldsWithMissingOnesEmpty) {
  docker::ContainerSummary full;
  full.names = std::vector<std::string>{"/orchestrator", "/alias"};
  full.state = "running";
  full.status = "Up 2 seconds (health: starting)";
  full.image = "reg/varnex/orchestrator:test";
  EXPECT_EQ(post_compose_line(full), "/orchestrator\trunning\tUp 2 seconds (health: starting)\treg/varnex/orchestrator:test");
  EXPECT_EQ(post_compose_line(docker::ContainerSummary{}), "\t\t\t");
}

// Points LOCALAPPDATA at a temporary folder, so the .env file written here is the one the decision
// reads and the user's own is left alone. Members are destroyed in reverse order, so local_ goes
// before the folder it refers to.
class ShouldComposeUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    // Comes after the override, so that the data folder is made inside the temporary one;
    // write_env needs it to exist.
    std::filesystem::create_directories(app_folders::host_path(app_folders::app_data_dir()));
  }
  // An incomplete file differs in a single value, the blank VARNEX_LOCAL_RUNTIME_IMAGE; the key
  // itself is still there.
  void write_env(bool complete) {
    utils::EnvEntries entries = {{"GATEWAY_URL", "http://localhost:3000"}, {"CONNECTION_TOKEN", "tok-1234"},
                                 {"MACHINE_ID", "m-1"},                    {"ORCHESTRATOR_IMAGE", "o:1"},
                                 {"IMAGE_REGISTRY", "docker.io"},         {"VARNEX_LOCAL_RUNTIME_IMAGE", complete ? "s:1" : ""}};
    // A failed ASSERT leaves this helper but not the test that called it, which goes on and is
    // reported as failed.
    ASSERT_TRUE(utils::write_env_file(app_folders::path_join(app_folders::app_data_dir(), ".env"), entries).ok());
  }
  TempDir dir_;
  std::unique_ptr<ScopedEnv> local_;
};

// The cases fall into three groups. Without an error detail the answer is no, even with a project
// open and a complete environment. With a detail, a phase of SandboxReady or OrchestratorStarting,
// or an exited orchestrator, gives yes with no project and an incomplete environment. An exited
// sandbox under DockerReady needs all three: an open project, an idle VM and a complete
// environment. The last four rows take these away in turn.
TEST_F(ShouldComposeUpTest, DecidesFromPhaseDetailProjectVmPhaseAndEnvironment) {
  using P = platform::ContainerPhase;
  struct Case {
    const char* name;
    P phase;
    std::optional<std::string> detail;
    bool project_open;
    bool vm_busy;
    bool env_complete;
    bool expected;
  };
  const std::string sandbox_exited = "Sandbox container exited";
  const std::vector<Case> cases = {
      {"no detail, docker_ready", P::DockerReady, std::nullopt, true, false, true, false},
      {"no detail, sandbox_ready", P::SandboxReady, std::nullopt, true, false, true, false},
      {"no detail, docker_unavailable", P::DockerUnavailable, std::nullopt, true, false, true, false},
      {"sandbox_ready with sandbox exited", P::SandboxReady, sandbox_exited, false, true, false, true},
      {"orchestrator_starting with a detail", P::OrchestratorStarting, "x", false, true, false, true},
      {"orchestrator exited, no project", P::DockerUnavailable, "Orchestrator container exited (code: 1)", false, true,
       false, true},
      {"orchestrator exited code unknown", P::DockerReady, "Orchestrator container exited (code: unknown)", false,
       false, false, true},
      {"sandbox exited, no project", P::DockerReady, sandbox_exited, false, false, true, false},
      {"sandbox exited, project, VM in recovery", P::DockerReady, sandbox_exited, true, true, true, false},
      {"sandbox exited, project, idle, complete env", P::DockerReady, sandbox_exited, true, false, true, true},
      {"sandbox exited, project, idle, incomplete env", P::DockerReady, sandbox_exited, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_env(c.env_complete);
    // A new handle for each case, so that neither the project nor the VM phase carries over.
    AppHandle app;
    if (c.project_open) {
      auto info = std::make_shared<services::CurrentProjectInfo>();
      info->set("C:\\Work\\proj", "proj");
      app.state().manage(info);
    }
    // Holds the VM in Recovery until the end of the iteration, so it must outlive the call under
    // test. Declared after `app`, it is released before the handle is destroyed.
    std::optional<services::VmOperationGuard> guard;
    if (c.vm_busy) {
      auto begun = services::vm_lifecycle(app)->try_begin_operation(services::VmPhase::Recovery);
      ASSERT_TRUE(begun.ok());
      guard.emplace(std::move(begun).take_guard());
    }
    EXPECT_EQ(should_compose_up(app, c.phase, c.detail), c.expected);
  }
}

// Apart from the name of three blanks, this matches the table's row for an open project, idle VM
// and complete environment, which expects true. So the blank name alone turns the answer to false.
TEST_F(ShouldComposeUpTest, ABlankProjectNameIsNoOpenProject) {
  write_env(true);
  AppHandle app;
  auto info = std::make_shared<services::CurrentProjectInfo>();
  info->set("C:\\Work\\proj", "   ");
  app.state().manage(info);
  EXPECT_FALSE(should_compose_up(app, platform::ContainerPhase::DockerReady, std::string("Sandbox container exited")));
}

}  // namespace
}  // namespace varnex::desktop::local_runtime
