// The workspace check against the real dockerd in `varnex-vm` (the wsl.exe stand-in), with the busybox test
// images from a local registry. Slow: labelled `runtime`. Needs root, docker.io, docker-registry and
// busybox-static.
#include "common/testing/eventually.h"
#include "desktop/src/commands/workspace_check.h"

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/services/container_phase.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;

using WorkspaceCheckRuntimeTest = local_runtime::windows::testing::EngineRuntimeFixture;

// Takes one workspace through its states: no container, ready, still ready, seen by a second
// application, removed. The same deps serve every check, so differences come from the runtime and
// from what each application remembers.
TEST_F(WorkspaceCheckRuntimeTest, FirstReadyCheckAnnouncesWorkspaceReadyOnce) {
  // The level is shared by the process, so the old one is kept and put back after the last check.
  const auto level = log::level();
  log::set_level(log::Level::Debug);
  auto c = client();
  pull(c);
  tasks::OneShot<std::string> snapshot_reason;
  WorkspaceCheckDeps deps;
  // The image counts as present and no watcher is started, so only the explicit calls below can
  // announce anything. The snapshot stub just records its reason.
  deps.image_present = [] { return true; };
  deps.spawn_watcher = [](const AppHandle&) {};
  deps.disk_snapshot = [snapshot_reason](const std::string& reason) { snapshot_reason.set(reason); };

  // An empty runtime is a normal result, not a failure: the call succeeds with an empty error text
  // and only the container flags are false.
  auto empty = check_workspace_ready(rec_.app, deps);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->vm_running);
  EXPECT_FALSE(empty->containers_running);
  EXPECT_FALSE(empty->workspace_ready);
  EXPECT_EQ(empty->error, "");

  run(c, "varnex_sandbox_workspace", 0);
  std::optional<services::WorkspaceStatus> ready;
  // Starts as an error so that the assertion after the polling cannot pass unless a check has
  // really run.
  Result<services::WorkspaceStatus> checked = err("not checked");
  (void)testing_support::eventually(
      [&] {
        checked = check_workspace_ready(rec_.app, deps);
        if (checked.ok() && checked->workspace_ready) ready = *checked;
        // A failed check ends the polling at once, so its error is reported without waiting out
        // the 60 seconds. Not being ready yet is no error and is tried again.
        return !checked.ok() || ready.has_value();
      },
      60s, 200ms);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->containers_running);
  // The polling may have made many checks, but only the one that first found the workspace ready
  // sends the event.
  EXPECT_EQ(rec_.webview->count("workspace-ready"), 1u);
  const auto sent = rec_.webview->deliveries().back();
  EXPECT_EQ(sent.event, "workspace-ready");
  // rfind with position 0 is a prefix test: the timestamp must be the first key of the text that
  // is sent.
  EXPECT_EQ(sent.text.rfind("{\"timestamp\":", 0), 0u) << sent.text;
  EXPECT_EQ(sent.payload["workspace_ready"], true);
  EXPECT_FALSE(cap_.sink().contains("[ipc-emit] workspace-ready"));  // the plain framework emit

  // Emptied so that the "unchanged" line expected below can only come from the next check.
  cap_.sink().clear();
  auto again = check_workspace_ready(rec_.app, deps);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->workspace_ready);
  EXPECT_EQ(rec_.webview->count("workspace-ready"), 1u);
  EXPECT_TRUE(cap_.sink().contains("[ContainerManager] Workspace check unchanged (containers=1, ready=true)"));

  // Another application on the same runtime remembers its own outcome: its pages hear their own first step to
  // ready.
  utils::testing::RecordingApp other;
  other.app.state().manage(std::make_shared<utils::AppState>());
  other.app.state().manage(rec_.runtime);
  auto other_ready = check_workspace_ready(other.app, deps);
  ASSERT_TRUE(other_ready.ok()) << other_ready.error();
  EXPECT_TRUE(other_ready->workspace_ready);
  EXPECT_EQ(other.webview->count("workspace-ready"), 1u);
  EXPECT_EQ(rec_.webview->count("workspace-ready"), 1u);

  // Removing the container gives the step from ready to not ready, on which the disk snapshot is
  // requested.
  services::graceful_rm(runtime(), "/varnex_sandbox_workspace", 5);
  auto gone = check_workspace_ready(rec_.app, deps);
  log::set_level(level);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->workspace_ready);
  // Waiting on the OneShot holds whether the snapshot is requested inside the check or shortly
  // after it from another thread.
  EXPECT_EQ(snapshot_reason.wait_for(10s), std::optional<std::string>("workspace_not_ready"));
}

}  // namespace
}  // namespace varnex::desktop::commands
