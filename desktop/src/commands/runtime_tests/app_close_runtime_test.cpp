// Closing the window against the started local runtime (the wsl.exe stand-in with a real dockerd): after the
// close clean-up nothing of the runtime is left running. Slow: labelled `runtime`. Needs root, docker.io,
// docker-registry and busybox-static.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "desktop/src/commands/app_lifecycle.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"

namespace varnex::desktop::commands {
namespace {

using namespace std::chrono_literals;

class AppCloseRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  // True while a process of this test's dockerd (the engine itself or the command that started it) exists; the
  // engine's port is this test's own, so engines of other tests do not count.
  bool dockerd_processes_left() const {
    // The last digit in brackets keeps the pattern from matching the shell that runs pgrep.
    const unsigned port = runtime().dockerd_port();
    return platform::testing::RuntimeWorld::host(fmt::format("pgrep -f -- 'tcp://127.0.0.1:{}[{}]' >/dev/null", port / 10, port % 10)) == 0;
  }
};

TEST_F(AppCloseRuntimeTest, CloseCleanupLeavesNothingRunning) {
  ASSERT_TRUE(dockerd_processes_left());
  ASSERT_TRUE(wsl::is_distro_running());

  tasks::OneShot<int> exited;
  rec_.app.state().manage(std::make_shared<AppControl>(AppControl{[exited](int code) { exited.set(code); }, [] {}}));
  const LifecycleSteps steps = LifecycleSteps::program(rec_.app);
  for (int i = 0; i < 3; ++i) {
    CloseRequest request{"main"};
    on_window_event(rec_.app, request, steps);
    EXPECT_TRUE(request.keep_open);
  }
  ASSERT_EQ(exited.wait_for(120s), 0);

  EXPECT_TRUE(cap_.sink().contains("[app-close] Acquired VmLifecycle ShuttingDown guard"));
  EXPECT_TRUE(cap_.sink().contains("[app-close] cleanup_local_compute completed successfully in "));
  EXPECT_TRUE(cap_.sink().contains("[Windows] WSL distro terminated"));
  EXPECT_EQ(rec_.webview->count("cleanup-finished"), 1u);
  EXPECT_FALSE(runtime().vm_running());
  EXPECT_FALSE(runtime().dockerd_process().holds_child());
  EXPECT_FALSE(wsl::is_distro_running());
  EXPECT_TRUE(wsl::distro_exists()) << "stopped, not removed";
  // The kill of the tracked child is reaped in the background; give it a moment.
  EXPECT_TRUE(testing_support::eventually([this] { return !dockerd_processes_left(); }, 10s, 100ms))
      << "a dockerd process outlived the clean-up";
  // The guard went with the clean-up thread.
  EXPECT_TRUE(testing_support::eventually(
      [this] { return services::vm_lifecycle(rec_.app)->current_phase() == services::VmPhase::Idle; }, 10s, 100ms));
}

}  // namespace
}  // namespace varnex::desktop::commands
