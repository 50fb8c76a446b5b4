// The desktop application: windows with one web view each, the embedded web interface under the local origin,
// the command bridge and its permission checks, plug-ins, events, and the GTK main loop it all runs on.
// Product code uses this header; GTK and WebKit stay inside the framework's sources.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/bridge.h"
#include "framework/chosen_paths.h"
#include "framework/config.h"
#include "framework/origin.h"
#include "framework/plugin.h"

namespace varnex::framework {

// One native window. Call its methods on the main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual bool is_visible() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool is_maximized() const = 0;
  virtual void set_resizable(bool value) = 0;
  virtual bool is_resizable() const = 0;
  virtual void set_maximizable(bool value) = 0;
  virtual bool is_maximizable() const = 0;
  virtual void center() = 0;
  virtual void minimize() = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_decorated() const = 0;
  // Moves the window with the pointer, as dragging a title bar does (a frameless window's drag region).
  virtual void start_dragging() = 0;
  virtual Size inner_size() const = 0;
  virtual std::string url() const = 0;
  virtual void navigate(const std::string& url) = 0;
  // Asks the window to close as its close button does: the close request goes to the window-event hook, which
  // may keep the window open.
  virtual void close() = 0;
};

// A close request of a window: its close button, the window manager or desktop asking it to close, or its page
// asking (window.close(), a driver's close-window command). Without a handler, or when the handler lets it, the
// window closes.
struct WindowEvent {
  std::string window_label;
  std::optional<std::string> webview_label;  // the label of the window's web view; none when it holds none
  bool close_prevented = false;
  // Keeps the window open.
  void prevent_close() { close_prevented = true; }
};

// The application is about to end: an exit asked by the program or a page, a restart, or its last window
// closed. The exit goes on after the handler returns.
struct RunEvent {
  int exit_code = 0;
};

class Application {
 public:
  Application(AppConfig config, AssetTable assets, PermissionAuthority authority);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registration, before run(). Plug-ins initialize in the order they were added.
  void add_plugin(std::shared_ptr<Plugin> plugin);
  void set_command_handler(CommandHandler handler);
  // Called once on the main thread when the configured windows exist.
  void on_setup(std::function<void(Application&)> setup);
  // Called on the main thread for every close request of a window.
  void on_window_event(std::function<void(Window&, WindowEvent&)> handler);
  // Called on the main thread when a window's page goes: another page replaced it (a load committed), its web
  // process ended, or the window was destroyed. What the program keeps on a page's behalf can go with it.
  void on_page_gone(std::function<void(const std::string& window_label)> handler);
  // Called once on the main thread when the application is asked to end, before the exit closes the windows
  // that are still open.
  void on_run_event(std::function<void(Application&, const RunEvent&)> handler);

  // Runs the program on the calling thread, which becomes the main thread; returns the exit code.
  // `--automation` lets WebKitWebDriver drive the window, and only when VARNEX_AUTOMATION=1 is set too.
  int run(int argc, char** argv);
  // After run(): why the application could not be built (the window system's own error, such as a display that
  // cannot be opened); none when it ran.
  const std::optional<std::string>& start_failure() const;

  // Any thread: `fn` runs on the main thread, in posting order.
  static void run_on_main_thread(std::function<void()> fn);
  bool on_main_thread() const;

  // Any thread: delivers the event to every web view whose page listens for it, and to program listeners.
  // False when the name is refused.
  bool emit(const std::string& event, const nlohmann::json& payload);
  // Same, keeping the payload's member order for the pages.
  bool emit(const std::string& event, const nlohmann::ordered_json& payload);
  // Same, to the web view of one window only.
  bool emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
  // Program-side listeners for events (emitted by the program or by pages); called on the main thread.
  std::uint64_t listen(const std::string& event, std::function<void(const nlohmann::json&)> handler);
  void unlisten(std::uint64_t id);

  // Any thread: raises the run event, shuts the plug-ins down, closes the windows and ends the main loop;
  // run() then returns `code`, the process's exit code. The first exit or restart asked wins.
  void exit(int code);
  // Any thread: ends the program as exit(0) does, then starts it again with the same arguments once this
  // process has ended.
  void restart();

  // Main thread. Null when no window has that label.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  std::shared_ptr<Plugin> plugin(std::string_view name) const;
  template <typename T>
  std::shared_ptr<T> plugin() const {
    for (const auto& p : plugins())
      if (auto t = std::dynamic_pointer_cast<T>(p)) return t;
    return nullptr;
  }
  std::vector<std::shared_ptr<Plugin>> plugins() const;

  const AppConfig& config() const;
  const AssetTable& assets() const;
  PermissionAuthority& authority();
  const Admission& admission() const;
  const std::vector<std::string>& args() const;  // the program's arguments, program path first
  // Any thread: the files the user dropped onto each window or chose in its file dialogs, while it lives.
  std::shared_ptr<ChosenPaths> chosen_paths() const;
  // Per-user data folder derived from the identifier ($XDG_DATA_HOME or ~/.local/share, then the identifier).
  std::filesystem::path data_dir() const;

  // The bridge's dispatch, exposed for the framework's own sources: judges and routes one call.
  void dispatch(BridgeCall call);

  struct Impl;

 private:
  friend void change_event_subscription(Application&, const std::string&, const std::string&, int);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnex::framework
