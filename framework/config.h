// The application's configuration as the framework reads it: identity, windows, security (the local origin's
// policy, the capabilities that admit remote pages and grant plug-in commands) and each plug-in's settings.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "framework/acl.h"

namespace varnex::framework {

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // relative: a page of the embedded assets; absolute: that URL
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
  // False: no native frame or title bar; the page draws its own controls and drag region.
  bool decorations = true;
};

// One size of an icon: `width` × `height` pixels of 8-bit RGBA in rows, kept in the program image and used in
// place.
struct Icon {
  int width = 0;
  int height = 0;
  const unsigned char* rgba = nullptr;
};
// The function a program's embedded icon gives (cmake/EmbedIcon.cmake).
#define VARNEX_DECLARE_ICON(name) std::vector<::varnex::framework::Icon> name()

struct SecurityConfig {
  std::string csp;  // sent with every page of the local origin; empty sends none
  std::vector<Capability> capabilities;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse domain name; names the per-user folders and the single-instance socket
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  nlohmann::json plugins = nlohmann::json::object();  // settings by plug-in name
  // The default window icon, one image in several sizes: every window of the program, its dialogs included,
  // offers it to the desktop's taskbar and window switcher.
  std::vector<Icon> default_window_icon;
  // The scripts whose API every admitted page finds on the global object, in order: "core" (the framework's
  // own, always there) and plug-in names (see bridge_page_script).
  std::vector<std::string> global_scripts{"core"};

  const nlohmann::json& plugin_settings(const std::string& name) const;
};

}  // namespace varnex::framework
