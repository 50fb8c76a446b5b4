// The one permission catalogue against the core modules that answer its commands.
#include "framework/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/app.h"
#include "framework/internal.h"
#include "framework/plugin.h"

namespace varnex::framework {
namespace {

std::set<std::string> listed_commands(const std::string& area) {
  std::set<std::string> out;
  for (const auto& manifest : builtin_manifests()) {
    if (manifest.name != area) continue;
    for (const auto& permission : manifest.permissions)
      out.insert(permission.allow_commands.begin(), permission.allow_commands.end());
  }
  return out;
}

bool answers(Plugin& module, Application& app, const std::string& command) {
  PluginCall call;
  call.command = command;
  call.reply = Reply("plugin:" + module.name() + "|" + command, [](bool, std::string) {});
  return module.handle(app, call);
}

// A command listed for `core:app` that the module does not answer is granted for nothing (the page gets
// "Command ... not found"); one it answers but is not listed can never be granted. The names asked are every
// name a catalogue of this area has carried.
TEST(Catalogue, CoreAppListsExactlyWhatTheAppModuleAnswers) {
  Application app(AppConfig{}, AssetTable{}, PermissionAuthority{});
  auto module = make_app_module();
  const auto listed = listed_commands("core:app");
  EXPECT_EQ(listed, (std::set<std::string>{"version", "name", "framework_version", "identifier"}));
  for (const char* name : {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
                           "remove_listener", "app_hide", "app_show", "default_window_icon",
                           "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
                           "set_dock_visibility", "supports_multiple_windows"})
    EXPECT_EQ(answers(*module, app, name), listed.count(name) == 1) << name;
}

// Every command the window module answers can be granted.
TEST(Catalogue, EveryWindowModuleCommandIsListed) {
  Application app(AppConfig{}, AssetTable{}, PermissionAuthority{});
  auto module = make_window_module();
  const auto listed = listed_commands("core:window");
  for (const char* name : {"show", "hide", "set_focus", "set_title", "title", "maximize", "unmaximize",
                           "is_maximized", "set_resizable", "is_resizable", "set_maximizable", "is_maximizable",
                           "is_visible", "center", "inner_size", "minimize", "is_minimized", "is_decorated", "close",
                           "start_dragging", "internal_toggle_maximize", "activity_name", "scene_identifier"}) {
    if (answers(*module, app, name)) EXPECT_EQ(listed.count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace varnex::framework
