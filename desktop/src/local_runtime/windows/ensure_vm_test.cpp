// The ensure-VM step's decisions with the platform's operations scripted: reuse, fresh start, the one repair of
// a containerd that never shows up, and the error text of each way a start fails. The real start and reuse run
// against the stand-in in the local runtime's runtime tests.
#include "desktop/src/local_runtime/windows/ensure_vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;
using wsl::PlatformError;
using wsl::PlatformStatus;

// The defaults describe a stopped runtime that starts without trouble, so a test sets only what
// differs.
struct Script {
  bool running = false;          // is_running's answer
  bool owned = false;            // dockerd started by this process already
  Status start = {};             // start_vm_setup
  // One entry is used up per wait: the first answers the wait after the start, the second the wait
  // after a repair.
  std::deque<PlatformStatus> ready_waits;  // wait_until_ready, in order (ok when empty)
  std::deque<bool> containerd;   // wait_for_docker_ready, in order (true when empty)
  Result<RestartedDockerd> restart = RestartedDockerd{4242, 2375};
};

// What one run did, in order. The limits are kept apart so that the call list stays readable.
struct Trace {
  std::vector<std::string> calls;
  std::vector<std::uint64_t> ready_limits;
  bool restarting_at_restart = false;
};

// Scripts every operation of the step, so with_defaults has nothing to fill in and no real WSL or
// Docker call is made.
class EnsureVmTest : public ::testing::Test {
 protected:
  // The step finds this same runtime state through the app, which lets a test set ownership before
  // a run and read the expected-stop mark after it.
  EnsureVmTest() { app_.state().manage(runtime_); }

  Status run(Script s, Trace& r) {
    // Only ever sets the mark. The runtime state lives as long as the test, so a later run in the
    // same test would still count as owned.
    if (s.owned) runtime_->mark_dockerd_owned();
    EnsureVmOps ops;
    ops.is_running = [&r, s] { r.calls.push_back("is_running"); return s.running; };
    ops.set_shared_mount_propagation = [&r]() -> PlatformStatus {
      r.calls.push_back("propagation");
      // Always fails, so a passing reuse run also proves that this failure does not stop the step.
      return PlatformError::vm("mount failed");
    };
    ops.start_vm_setup = [&r, s](const AppHandle&) { r.calls.push_back("start_vm_setup"); return s.start; };
    // Held through a shared pointer because with_defaults copies the operations: the copies must
    // draw from one queue, and the lambda can change it without being mutable.
    auto waits = std::make_shared<std::deque<PlatformStatus>>(s.ready_waits);
    ops.wait_until_ready = [&r, waits](std::uint64_t limit) -> PlatformStatus {
      r.calls.push_back("wait_until_ready");
      r.ready_limits.push_back(limit);
      if (waits->empty()) return {};
      auto next = waits->front();
      waits->pop_front();
      return next;
    };
    auto probes = std::make_shared<std::deque<bool>>(s.containerd);
    ops.wait_for_docker_ready = [&r, probes] {
      r.calls.push_back("containerd");
      if (probes->empty()) return true;
      const bool next = probes->front();
      probes->pop_front();
      return next;
    };
    ops.run_wsl = [&r](const std::vector<std::string>& args) -> wsl::PlatformResult<wsl::CommandOutput> {
      // Records only the last argument, which is the script handed to bash. The error returned
      // below shows that the repair ignores the kill's result.
      r.calls.push_back("kill:" + args.back());
      return PlatformError::vm("ignored");
    };
    ops.sleep = [&r](std::chrono::milliseconds d) { r.calls.push_back("sleep:" + std::to_string(d.count())); };
    ops.stop_stale_dockerd = [&r]() -> PlatformStatus {
      r.calls.push_back("stop_stale_dockerd");
      // Fails on purpose as well; the repair must log it and carry on.
      return PlatformError::vm("reap failed");
    };
    ops.cleanup_stale_containerd = [&r] { r.calls.push_back("cleanup_stale_containerd"); };
    ops.restart_dockerd = [&r, s, this]() {
      r.calls.push_back("restart");
      r.restarting_at_restart = runtime_->dockerd_stop_expected();
      return s.restart;
    };
    ops.pre_clean_orchestrator = [&r] { r.calls.push_back("pre_clean"); };
    ops.spawn_docker_watcher = [&r](const AppHandle&) { r.calls.push_back("watcher"); };
    ops.spawn_health_monitor = [&r](const AppHandle&) { r.calls.push_back("monitor"); };
    return ensure_vm_running_windows(app_, ops);
  }

  // Counts messages that contain the text, not occurrences within a message. The capture spans the
  // whole test, so counts add up over several runs.
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  AppHandle app_;
  std::shared_ptr<platform::RuntimeState> runtime_ = std::make_shared<platform::RuntimeState>();
  log::ScopedCapture cap_;
};

using Calls = std::vector<std::string>;

TEST_F(EnsureVmTest, SessionOwnedRunningRuntimeIsReused) {
  Trace r;
  ASSERT_TRUE(run({.running = true, .owned = true}, r).ok());
  // A single is_running call, because the first check already settles on reuse; there is no start,
  // wait or pre-clean.
  EXPECT_EQ(r.calls, (Calls{"is_running", "propagation", "watcher", "monitor"}));
  EXPECT_EQ(lines_with("failed to set shared mount propagation (non-fatal): "), 1u);
}

TEST_F(EnsureVmTest, DockerdNotOursOrNotAnsweringIsStartedFresh) {
  struct Case {
    bool running;
    const char* line;
  };
  // Both cases make the same calls and differ only in the log line. Each line belongs to one case,
  // so the count stays 1 although the capture is shared.
  for (const Case c : {Case{true, "NOT owned by this session"}, Case{false, "Docker not responsive, starting WSL"}}) {
    Trace r;
    ASSERT_TRUE(run({.running = c.running}, r).ok());
    // is_running shows up twice: once for the reuse decision and once to pick the log line.
    EXPECT_EQ(r.calls, (Calls{"is_running", "is_running", "start_vm_setup", "wait_until_ready", "containerd",
                              "pre_clean", "watcher", "monitor"}));
    EXPECT_EQ(r.ready_limits, std::vector<std::uint64_t>{120});
    EXPECT_EQ(lines_with(c.line), 1u);
  }
}

TEST_F(EnsureVmTest, ContainerdMissingAfterStartIsRepairedOnce) {
  Trace r;
  // The first probe answers false and triggers the repair; the second answers true, so the step
  // goes on to pre-clean and the watchers.
  ASSERT_TRUE(run({.containerd = {false, true}}, r).ok());
  EXPECT_EQ(r.calls, (Calls{"is_running", "is_running", "start_vm_setup", "wait_until_ready", "containerd",
                            "kill:" + containerd_repair_kill_script(), "sleep:2000", "stop_stale_dockerd",
                            "cleanup_stale_containerd", "restart", "wait_until_ready", "containerd", "pre_clean",
                            "watcher", "monitor"}));
  // The wait after the start gets 120 seconds and the one after the repair 60.
  EXPECT_EQ(r.ready_limits, (std::vector<std::uint64_t>{120, 60}));
  EXPECT_TRUE(r.restarting_at_restart) << "the old daemon's exit must read as expected";
  EXPECT_EQ(lines_with("containerd self-heal: stop_stale_dockerd failed (continuing): "), 1u);
  EXPECT_EQ(lines_with("containerd self-heal: dockerd restarted (PID: Some(4242)) on port 2375"), 1u);
  EXPECT_EQ(lines_with("containerd self-heal succeeded"), 1u);
}

TEST_F(EnsureVmTest, EachFailureGivesItsTextAndStartsNoMonitor) {
  struct Case {
    const char* what;
    Script script;
    std::string error;
  };
  // The cases fail at successively later points of the step. In the fourth, the empty first entry
  // lets the initial wait succeed, so the error lands on the wait after the repair.
  const Case cases[] = {
      {"start fails", {.start = err("import failed")}, "Failed to ensure WSL VM: import failed"},
      {"first wait gives up", {.ready_waits = {PlatformError::message("no endpoint")}},
       "Docker daemon did not become ready after 120s: no endpoint"},
      {"restart fails", {.containerd = {false}, .restart = err("no port")},
       "failed to restart dockerd during containerd self-heal: no port"},
      {"wait after repair gives up", {.ready_waits = {{}, PlatformError::message("still nothing")}, .containerd = {false}},
       "Docker daemon did not become ready after containerd self-heal: still nothing"},
      {"containerd still missing", {.containerd = {false, false}},
       "Docker started but containerd is unreachable — the container runtime socket was corrupted and could not "
       "be repaired automatically. Please restart the app; if this persists, restart your computer."},
  };
  for (const auto& c : cases) {
    Trace r;
    // A fresh capture for each case, so a line logged by an earlier case cannot satisfy the check
    // below.
    log::ScopedCapture cap;
    auto result = run(c.script, r);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "watcher"), 0) << c.what;
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "pre_clean"), 0) << c.what;
    const auto messages = cap.sink().messages();
    const bool logged = std::any_of(messages.begin(), messages.end(), [](const auto& m) {
      return m.find("Docker/containerd did not become ready: ") != std::string::npos;
    });
    // Checked inside the loop because the runtime state is shared: the cases after this one
    // restart successfully and leave the mark set.
    if (std::string_view(c.what) == "restart fails") {
      EXPECT_FALSE(runtime_->dockerd_stop_expected()) << "a failed restart withdraws the expected stop";
    }
    // A failed start returns before the waits, so it alone leaves no readiness error in the log.
    EXPECT_EQ(logged, std::string_view(c.what) != "start fails") << c.what;
  }
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
