// Hooks between the framework's own sources (not for product code).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/config.h"

namespace varnex::framework {

class Application;
class Plugin;

// Counts a page's listeners per event; events reach a web view only while its page listens. Main thread.
void change_event_subscription(Application& app, const std::string& window_label, const std::string& event, int delta);

// Files dropped onto a window's web view (as the drop carried them: "file://" URIs): recorded as handed to that
// window and announced to its page as "varnex://drag-drop" {"paths": [...]} with their host paths. Main thread.
void files_dropped(Application& app, const std::string& window_label, const std::vector<std::string>& uris);

// Every window made from now on, dialogs included, offers these sizes to the desktop. Main thread, after GTK
// started.
void set_default_window_icon(const std::vector<Icon>& icon);

// The core modules every application has: `window`, `event`, `app`.
std::shared_ptr<Plugin> make_window_module();
std::shared_ptr<Plugin> make_event_module();
std::shared_ptr<Plugin> make_app_module();

}  // namespace varnex::framework
