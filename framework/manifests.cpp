// The permission manifests of the framework's core modules and plug-ins: for each command an `allow-` and a
// `deny-` permission, and the `default` set each one grants when a capability names it. The one catalogue of
// both programs: each program's capability states only what it grants from it.
#include "framework/acl.h"

namespace varnex::framework {

// Builds the whole catalogue afresh on each call, one manifest per area, and returns it by value.
// Each area hands its full command list and its default grants to the manifest builder; areas
// where the two differ hold back some commands, which a capability must then name itself. Core
// modules carry the prefix "core:", plug-ins a bare name. The first manifest has no commands of
// its own and only bundles the defaults of the core areas, while the opener's gets one extra
// permission by hand.
std::vector<PermissionManifest> builtin_manifests() {
  std::vector<PermissionManifest> out;
  // Marks the areas whose default covers every command: it returns its argument unchanged, so a
  // command added to such a list is granted by default at once.
  auto all = [](const std::vector<std::string>& v) { return v; };

  PermissionManifest core;
  core.name = "core";
  // Each entry refers by name to the default set of a manifest built below, so renaming a core
  // area means changing it here too.
  core.sets.push_back({"default",
                       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                        "core:tray:default"}});
  out.push_back(std::move(core));

  // Exactly what the core module `app` answers: a command listed here that nothing answers would be granted
  // for nothing, and one it answers but not listed could never be granted.
  const std::vector<std::string> app = {"version", "name", "framework_version", "identifier"};
  out.push_back(make_manifest("core:app", app, all(app)));

  const std::vector<std::string> event = {"listen", "unlisten", "emit", "emit_to"};
  out.push_back(make_manifest("core:event", event, all(event)));

  const std::vector<std::string> image = {"new", "from_bytes", "from_path", "rgba", "size"};
  out.push_back(make_manifest("core:image", image, all(image)));

  const std::vector<std::string> menu = {
      "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
  out.push_back(make_manifest("core:menu", menu, all(menu)));

  const std::vector<std::string> path = {"resolve_directory", "resolve", "normalize", "join",
                                         "dirname", "extname", "basename", "is_absolute"};
  out.push_back(make_manifest("core:path", path, all(path)));

  out.push_back(make_manifest("core:resources", {"close"}, {"close"}));

  const std::vector<std::string> tray = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                         "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                         "set_show_menu_on_left_click"};
  out.push_back(make_manifest("core:tray", tray, all(tray)));

  // The two creating commands are missing from the second list, so the default set lets a page
  // inspect web views but not make them.
  out.push_back(make_manifest("core:webview",
                              {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
                               "create_webview", "create_webview_window"},
                              {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));

  // The default grants are mostly queries; internal_toggle_maximize is the one that changes the
  // window.
  const std::vector<std::string> window_default = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "internal_toggle_maximize"};
  // Starts from a copy of the defaults, so that a default command is always a listed one too. The
  // 14 added to the copy, such as close and set_title, stay outside the default set, giving 40
  // commands of which 26 are granted by default.
  std::vector<std::string> window = window_default;
  for (const char* c : {"create", "center", "maximize", "unmaximize", "set_resizable", "set_maximizable",
                        "start_dragging", "close", "minimize", "set_size", "show", "hide", "set_focus", "set_title"})
    window.push_back(c);
  out.push_back(make_manifest("core:window", window, window_default));

  // Only reading the current link is granted by default; the registration commands need a grant of
  // their own.
  out.push_back(make_manifest("deep-link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}));

  const std::vector<std::string> dialog = {"ask", "confirm", "message", "save", "open"};
  out.push_back(make_manifest("dialog", dialog, all(dialog)));

  // Both lists are written out and equal, so a new command has to go into both to be granted by
  // default.
  out.push_back(make_manifest("http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"},
                              {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));

  out.push_back(make_manifest("log", {"log"}, {"log"}));

  // The default takes in all 13, execute_js and execute_command among them.
  const std::vector<std::string> mcp = {
      "capture_native_screenshot", "emit_event", "execute_command", "execute_js", "get_backend_state",
      "get_ipc_events", "get_window_info", "list_windows", "report_ipc_event", "request_script_injection",
      "script_result", "start_ipc_monitor", "stop_ipc_monitor"};
  out.push_back(make_manifest("mcp-bridge", mcp, all(mcp)));

  const std::vector<std::string> notification = {
      "notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener",
      "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
      "list_channels", "delete_channel", "create_channel", "permission_state"};
  out.push_back(make_manifest("notification", notification, all(notification)));

  // The second list holds permission names here, since allow-default-urls is no command but the
  // permission added below. open_path is listed yet left out of the default.
  auto opener = make_manifest("opener", {"open_url", "open_path", "reveal_item_in_dir"},
                              {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  Permission default_urls;
  default_urls.name = "allow-default-urls";
  // One scope entry per pattern: "mailto:*" becomes an entry whose key "url" holds that pattern.
  // The permission itself names no commands here, only these URLs.
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) default_urls.scope.allow.push_back({{"url", u}});
  opener.permissions.push_back(std::move(default_urls));
  out.push_back(std::move(opener));

  // Hostname is the only command here that the default leaves out.
  out.push_back(make_manifest("os", {"platform", "version", "os_type", "family", "arch", "exe_extension", "locale", "hostname"},
                              {"platform", "version", "os_type", "family", "arch", "exe_extension", "locale"}));

  out.push_back(make_manifest("process", {"exit", "restart"}, {"exit", "restart"}));

  const std::vector<std::string> store = {"load", "get_store", "set", "get", "has", "delete", "clear",
                                          "reset", "keys", "values", "entries", "length", "reload", "save"};
  out.push_back(make_manifest("store", store, all(store)));

  // The default covers installing as well as checking, so a capability meant only to look for
  // updates should name the check permission instead of the set.
  const std::vector<std::string> updater = {"check", "download", "install", "download_and_install"};
  out.push_back(make_manifest("updater", updater, all(updater)));
  return out;
}

}  // namespace varnex::framework
