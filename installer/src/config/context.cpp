#include "installer/src/config/context.h"

#include <algorithm>
#include <string>

VARNEX_DECLARE_ICON(installer_window_icon);

namespace varnex::installer {
namespace {

using Commands = std::vector<std::string>;

framework::PermissionManifest manifest(std::string name, const Commands& commands, const Commands& defaults) {
  auto m = framework::make_manifest(std::move(name), commands, defaults);
  // Within a manifest the permissions stand in ascending order of identifier.
  std::sort(m.permissions.begin(), m.permissions.end(),
            [](const framework::Permission& a, const framework::Permission& b) { return a.name < b.name; });
  return m;
}

}  // namespace

std::vector<framework::PermissionManifest> installer_manifests() {
  std::vector<framework::PermissionManifest> out;

  framework::PermissionManifest core;
  core.name = "core";
  core.sets.push_back({"default",
                       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                        "core:tray:default"}});
  out.push_back(std::move(core));

  out.push_back(manifest("core:app",
                         {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                          "framework_version", "identifier", "name", "register_listener", "remove_data_store",
                          "remove_listener", "set_app_theme", "set_dock_visibility", "supports_multiple_windows",
                          "version"},
                         {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
                          "remove_listener", "supports_multiple_windows"}));

  const Commands event = {"emit", "emit_to", "listen", "unlisten"};
  out.push_back(manifest("core:event", event, {"listen", "unlisten", "emit", "emit_to"}));

  const Commands image = {"from_bytes", "from_path", "new", "rgba", "size"};
  out.push_back(manifest("core:image", image, {"new", "from_bytes", "from_path", "rgba", "size"}));

  const Commands menu = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                         "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                         "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                         "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  out.push_back(manifest("core:menu", menu,
                         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                          "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                          "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                          "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}));

  const Commands path = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                         "resolve_directory"};
  out.push_back(manifest("core:path", path,
                         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                          "is_absolute"}));

  out.push_back(manifest("core:resources", {"close"}, {"close"}));

  const Commands tray = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                         "set_title", "set_tooltip", "set_visible"};
  out.push_back(manifest("core:tray", tray,
                         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                          "set_show_menu_on_left_click"}));

  out.push_back(manifest(
      "core:webview",
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));

  out.push_back(manifest(
      "core:window",
      {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
       "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
       "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
       "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
       "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
       "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
       "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
       "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
       "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
       "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
       "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
       "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
       "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
       "toggle_maximize", "unmaximize", "unminimize"},
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
       "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
       "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
       "activity_name", "scene_identifier", "internal_toggle_maximize"}));

  auto opener = manifest("opener", {"open_path", "open_url", "reveal_item_in_dir"},
                         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  framework::Permission default_urls;
  default_urls.name = "allow-default-urls";
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) default_urls.scope.allow.push_back({{"url", u}});
  opener.permissions.push_back(std::move(default_urls));
  std::sort(opener.permissions.begin(), opener.permissions.end(),
            [](const framework::Permission& a, const framework::Permission& b) { return a.name < b.name; });
  out.push_back(std::move(opener));
  return out;
}

framework::Capability installer_capability() {
  framework::Capability c;
  c.identifier = "installer";
  c.description = "What the installer's own page may call in its window";
  c.local = true;
  c.windows = {"main"};
  for (const char* p : {"core:default", "opener:default", "core:window:allow-close", "core:window:allow-minimize",
                        "core:window:allow-set-title", "core:window:allow-start-dragging"})
    c.permissions.push_back({p, {}});
  return c;
}

Result<InstallerContext> build_installer_context(framework::AssetTable assets) {
  InstallerContext ctx;
  auto& config = ctx.config;
  config.product_name = kInstallerProductName;
  config.version = VARNEX_APP_VERSION;
  config.identifier = kInstallerIdentifier;

  framework::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = kInstallerProductName;
  window.size = {900, 620};
  window.center = true;
  window.resizable = false;
  window.maximizable = true;
  window.decorations = false;
  window.visible = true;
  config.windows.push_back(window);

  // No content security policy: the pages are the installer's own, and no remote page is admitted.
  config.security.csp.clear();
  const auto capability = installer_capability();
  config.security.capabilities.push_back(capability);

  ctx.assets = assets;
  config.default_window_icon = installer_window_icon();

  ctx.package.name = kInstallerProductName;
  if (!framework::parse_semantic_version(VARNEX_APP_VERSION, ctx.package.version))
    return err(std::string("the version is not a semantic version: ") + VARNEX_APP_VERSION);
  ctx.package.authors = "Varnex Team";
  ctx.package.description = "Varnex Desktop stage-1 administrator bootstrapper (VarnexDesktopInstaller.exe)";
  ctx.package.package_name = "varnex-desktop-installer";
  // The framework's own API, then the URL opener's, on every page.
  config.global_scripts = {"core", "opener"};
  ctx.authority = framework::PermissionAuthority(installer_manifests());
  if (auto added = ctx.authority.add_capability(capability); !added)
    return err("installer capability: " + added.error());
  return ctx;
}

}  // namespace varnex::installer
