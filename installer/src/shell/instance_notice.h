// The installer's side of a later start's request: its window, served under the title the mode gives it
// ("Varnex Desktop Uninstaller" or "Varnex Desktop Installer"), comes to the front when a refused second start
// asks (guards.h, notify_already_running).
#pragma once

#include <memory>

#include "framework/app.h"
#include "framework/window_presenter.h"

namespace varnex::installer {

inline constexpr const char* kUninstallerWindowTitle = "Varnex Desktop Uninstaller";
inline constexpr const char* kInstallerWindowTitle = "Varnex Desktop Installer";

// Null when the title is served already (another installer window holds it).
std::unique_ptr<framework::WindowPresenter> serve_window_requests(framework::Application& app, bool uninstall_mode);

}  // namespace varnex::installer
