#include "installer/src/shell/instance_notice.h"

#include <chrono>
#include <cstdio>

#include "framework/message_box.h"
#include "installer/src/base/guards.h"

VARNEX_DECLARE_ICON(installer_window_icon);

namespace varnex::installer {
namespace {

// Long enough for a busy window's main thread to take the request.
constexpr std::chrono::seconds kAskLimit{3};

}  // namespace

std::unique_ptr<framework::WindowPresenter> serve_window_requests(framework::Application& app, bool uninstall_mode) {
  return framework::WindowPresenter::serve(uninstall_mode ? kUninstallerWindowTitle : kInstallerWindowTitle, [&app] {
    auto window = app.window("main");
    if (!window) return false;
    window->show();
    window->focus();
    return true;
  });
}

void notify_already_running() {
  static constexpr const char* kText = "Varnex Desktop setup is already running.";
  std::fprintf(stderr, "%s\n", kText);
  std::fflush(stderr);
  for (const char* title : {kUninstallerWindowTitle, kInstallerWindowTitle})
    if (framework::ask_to_present(title, kAskLimit)) return;
  (void)framework::show_message_box("Varnex Desktop", kText, installer_window_icon());
}

}  // namespace varnex::installer
