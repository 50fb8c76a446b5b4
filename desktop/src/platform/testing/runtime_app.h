// An application handle for tests that reach the local runtime's run state: a recording web view, with an app
// state and a run state of the test's own registered the way start-up registers the program's.
#pragma once

#include <chrono>
#include <memory>

#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/utils/app_state.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::platform::testing {

struct RuntimeApp : utils::testing::RecordingApp {
  std::shared_ptr<utils::AppState> app_state = std::make_shared<utils::AppState>();
  std::shared_ptr<platform::RuntimeState> runtime = std::make_shared<platform::RuntimeState>();

  RuntimeApp() {
    app.state().manage(app_state);
    app.state().manage(runtime);
  }
  // A test ends with the monitor tasks it started: one still running when the process exits races the
  // libraries' exit handlers (its first request would set up OpenSSL while that is being torn down).
  ~RuntimeApp() {
    const auto h = runtime->monitor_tasks().get();
    for (auto task : {h.docker_watcher, h.snapshot_loop, h.inspect_loop, h.orchestrator_tail}) task.request_stop();
    for (const auto& task : {h.docker_watcher, h.snapshot_loop, h.inspect_loop, h.orchestrator_tail})
      (void)task.wait_for(std::chrono::seconds(10));
  }
};

}  // namespace varnex::desktop::platform::testing
