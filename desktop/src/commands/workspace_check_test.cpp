/*
 * Checks the two decisions of the readiness check that need no engine. The first tests feed
 * outcomes to remember_workspace_check and derive from the returned edge when the event and the
 * snapshot would be due. The others build container summaries by hand and pass them to
 * first_ready_sandbox, looking at its choice and, through captured debug lines, at how far it
 * walked.
 */
#include "desktop/src/commands/workspace_check.h"

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace varnex::desktop::commands {
namespace {

// The edges of the remembered outcome: `workspace-ready` on each step to ready, the disk snapshot on each
// step away from it.
TEST(WorkspaceEdge, EmitsOnceForEachStepToReady) {
  struct Step {
    const char* what;
    LastWorkspaceCheck check;
    bool changed;
    bool emits_ready;     // ready && !previous_ready
    bool disk_snapshot;   // previous_ready && !ready
  };
  // The rows form one sequence: each is compared with what the row before left behind, so
  // reordering them changes the expected values. The second sandbox, for example, is a change from
  // {1, ready} to {2, ready} and triggers neither action.
  const Step steps[] = {
      {"first check, not ready", {0, true, true, false}, true, false, false},
      {"same again", {0, true, true, false}, false, false, false},
      {"sandbox ready", {1, true, true, true}, true, true, false},
      {"identical ready check", {1, true, true, true}, false, false, false},
      {"a second sandbox, still ready", {2, true, true, true}, true, false, false},
      {"sandbox stopped", {2, true, true, false}, true, false, true},
      {"ready again", {2, true, true, true}, true, true, false},
  };
  std::optional<LastWorkspaceCheck> remembered;
  for (const auto& s : steps) {
    const auto edge = remember_workspace_check(remembered, s.check);
    const bool ready = s.check.workspace_ready;
    EXPECT_EQ(edge.changed, s.changed) << s.what;
    // remember_workspace_check sends nothing itself, so the conditions check_workspace_ready
    // applies to the edge are repeated here.
    EXPECT_EQ(ready && !edge.previous_ready, s.emits_ready) << s.what;
    EXPECT_EQ(edge.previous_ready && !ready, s.disk_snapshot) << s.what;
    ASSERT_TRUE(remembered);
    EXPECT_EQ(*remembered, s.check) << s.what;
  }
}

// With nothing remembered, previous_ready is false, so a program started beside a running sandbox
// still announces it.
TEST(WorkspaceEdge, FirstReadyCheckAfterStartIsAnEdge) {
  std::optional<LastWorkspaceCheck> remembered;
  const auto edge = remember_workspace_check(remembered, {1, true, true, true});
  EXPECT_TRUE(edge.changed);
  EXPECT_FALSE(edge.previous_ready);
}

docker::ContainerSummary sandbox(std::string name, std::optional<std::string> state,
                                 std::optional<std::string> status) {
  docker::ContainerSummary c;
  c.names = std::vector<std::string>{std::move(name)};
  c.state = std::move(state);
  c.status = std::move(status);
  return c;
}

TEST(WorkspaceSandboxes, RunningAndHealthyFromTheListing) {
  struct Case {
    const char* what;
    std::optional<std::string> state, status;
    bool ready;
  };
  // "unhealthy" contains the letters of "healthy", so a bare substring search would accept it. The
  // exited row has a healthy status and the last row no state: health alone is not enough.
  const Case cases[] = {
      {"healthy", "running", "Up 2 minutes (healthy)", true},
      {"state in capitals", "Running", "Up 2 minutes (healthy)", true},
      {"unhealthy", "running", "Up 2 minutes (unhealthy)", false},
      {"health check starting", "running", "Up 5 seconds (health: starting)", false},
      {"no health check", "running", "Up 2 minutes", false},
      {"exited", "exited", "Exited (0) 1 second ago (healthy)", false},
      {"no state", std::nullopt, "Up (healthy)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_ready_sandbox({sandbox("/varnex_sandbox", c.state, c.status)}).has_value(), c.ready) << c.what;
}

TEST(WorkspaceSandboxes, WalkStopsAtTheFirstReadyOne) {
  log::ScopedCapture cap;
  // The per-container lines are written at debug level, so the level is lowered for this test and
  // put back afterwards for the tests that follow.
  const auto level = log::level();
  log::set_level(log::Level::Debug);
  const auto exited = sandbox("/varnex_sandbox_old", "exited", "Exited (1) 1 minute ago");
  const auto healthy = sandbox("/varnex_sandbox_new", "running", "Up 1 minute (healthy)");
  EXPECT_EQ(first_ready_sandbox({exited, healthy}), 1u);
  EXPECT_TRUE(cap.sink().contains(
      "[ContainerManager] Container Some([\"/varnex_sandbox_old\"]): state=exited, status=exited (1) 1 minute ago, "
      "running=false, healthy=false"));
  EXPECT_TRUE(cap.sink().contains("Container Some([\"/varnex_sandbox_new\"])"));
  // Without this the old container's line from the first walk would still be there and break the
  // check that the second walk did not reach it.
  cap.sink().clear();
  EXPECT_EQ(first_ready_sandbox({healthy, exited}), 0u);
  log::set_level(level);
  EXPECT_TRUE(cap.sink().contains("/varnex_sandbox_new"));
  EXPECT_FALSE(cap.sink().contains("/varnex_sandbox_old"));
  EXPECT_EQ(first_ready_sandbox({}), std::nullopt);
}

}  // namespace
}  // namespace varnex::desktop::commands
