// An application handle for tests that reach the local runtime's run state: a recording web view, with an app
// state and a run state of the test's own registered the way start-up registers the program's.
#pragma once

#include <memory>

#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/utils/app_state.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop {

struct RuntimeApp : RecordingApp {
  std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
  std::shared_ptr<platform::RuntimeState> runtime = std::make_shared<platform::RuntimeState>();

  RuntimeApp() {
    app.state().manage(app_state);
    app.state().manage(runtime);
  }
};

}  // namespace varnex::desktop
