// The desktop program's start-up: everything between the process start and the window framework's event loop,
// in one fixed order, and the compiled-in application context the framework is built from.
#pragma once

#include "common/result.h"
#include "desktop/src/shell/app_context.h"
#include "framework/app.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop {

// The program entry: web view data folder, old web view folders, the stage-1 switches, the per-user hand-off,
// error reporting, plug-ins, logging, the context, then the event loop. Returns the process exit code.
int desktop_main(int argc, char** argv);

// Removes %LOCALAPPDATA%\com.varnex.desktop and %LOCALAPPDATA%\Varnex Desktop (web view folders of older
// versions) with everything inside. Does nothing without LOCALAPPDATA; never fails; logs nothing.
void reset_legacy_webview_folders();

// A later start of the program handed its arguments to this one: deep links go to the deep-link plug-in, and
// the window `main` is shown and focused. Runs on the main thread; the working folder is not used.
void single_instance_callback(framework::Application& app, std::vector<std::string> args, std::string cwd);

// The application context: configuration (identity, the window `main`, the interface's content-security
// policy, the deep-link and updater settings, the capability `default`), the embedded web interface, the
// package information and the permission authority resolved from the capability.
struct AppContext {
  framework::AppConfig config;
  PackageInfo package;
  framework::AssetTable assets;
  framework::PermissionAuthority authority;
};

// The compiled-in text of the capability `default`.
std::string_view default_capability_text();

// The configuration builder. Fails only when a compiled-in constant does not resolve.
Result<AppContext> build_app_context();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `builder` on a thread of its own with an 8 MiB stack and waits for it. Stops the process when the
// thread cannot be created, and exits with status 101 when the builder fails.
AppContext build_context_on_big_stack(const std::function<Result<AppContext>()>& builder = build_app_context);

// The per-user installation hand-off. This build has no per-user copy to hand over to: the decision is always
// Stay and the program never counts as the per-user copy, until the install-health subsystem provides them.
enum class HandoffDecision { Stay, Bootstrap, Relaunch };
HandoffDecision per_user_handoff_decision();
bool is_running_per_user();

}  // namespace varnex::desktop
