// Test support for driving the real window: child processes in their own process group, an Xvfb display, close
// requests sent to a program's windows, a W3C WebDriver client on the programs' HTTP client, and a tiny HTTP
// server on 127.0.0.1 serving one page.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http_client.h"
#include "common/result.h"

namespace varnex::framework::testing {

// A child process in its own process group; the whole group is ended when the object goes.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                                     const std::map<std::string, std::string>& extra_env,
                                                     int keep_fd = -1, const std::string& log_path = "");
  ~ChildProcess();
  int pid() const { return pid_; }
  bool running();

 private:
  int pid_ = -1;
};

// Finds a program on PATH; empty when missing.
std::string find_program(const std::string& name);
int free_port();

// Xvfb on a display it chooses itself; `display()` is ":N".
class VirtualDisplay {
 public:
  static Result<std::unique_ptr<VirtualDisplay>> start(const std::string& log_path);
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

// Asks every shown top-level window of process `pid` on `display` to close, as a window manager does when the
// window's close button is pressed (a WM_DELETE_WINDOW message). Returns how many windows were asked.
Result<int> request_window_close(const std::string& display, int pid);

// A person at the display itself, for what the web view's driver cannot reach: the program's native dialogs.
// A shown window is found by its exact title (through the whole window tree: without a window manager the
// toolkit's windows are the root's children); keys go through the X test extension to the focused window.
Result<bool> window_shown(const std::string& display, const std::string& title);
// Gives the shown window with this title the keyboard focus, as a person's click on it does.
Status focus_window(const std::string& display, const std::string& title);
// Types ASCII text, key by key, shift held where the character needs it.
Status type_text(const std::string& display, const std::string& text);
// Presses one key with its modifiers held, named as X names keys: "Return", "ctrl+l", "Escape".
Status press_key(const std::string& display, const std::string& combination);
// The whole screen, dialogs included, as PNG bytes.
Result<std::string> screen_png(const std::string& display);

// The icons a process's shown top-level window offers the desktop (_NET_WM_ICON), each as ARGB pixels in rows.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};
Result<std::vector<WindowIcon>> window_icons(const std::string& display, unsigned long window);

// The shown top-level windows of process `pid` (any process when pid is 0) with this exact title (any when
// empty), bottom to top as the display stacks them: their ids.
Result<std::vector<unsigned long>> shown_windows(const std::string& display, int pid, const std::string& title = "");
// The one shown top-level window of process `pid` (any when 0) with this exact title, waited for up to
// `timeout`; 0 when there is none, or more than one, by then.
unsigned long one_shown_window(const std::string& display, int pid, const std::string& title,
                               std::chrono::milliseconds timeout);
// The top-level window stacked highest, and the top-level window that holds the keyboard focus (0: none).
struct Stacking {
  unsigned long top = 0;
  unsigned long focused = 0;
};
Result<Stacking> stacking(const std::string& display);

// A plain window over the whole screen, mapped on top and given the keyboard focus, as another program's window
// in front of the one under test; gone with the object.
class CoverWindow {
 public:
  static Result<std::unique_ptr<CoverWindow>> open(const std::string& display);
  ~CoverWindow();
  unsigned long id() const { return window_; }

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  unsigned long window_ = 0;
};

// The whole screen as a PNG file (screen_png written out).
Status screenshot_display(const std::string& display, const std::string& png_path);

// A private session bus and, when asked, Debian's notification server `dunst` on it, showing notifications on
// `display`. Both end with the object. Programs reach them with DBUS_SESSION_BUS_ADDRESS=bus_address().
class NotificationServer {
 public:
  static Result<std::unique_ptr<NotificationServer>> start(const std::string& display, const std::string& folder,
                                                           bool with_dunst = true);
  ~NotificationServer();
  const std::string& bus_address() const { return address_; }
  // How many notifications the server shows now.
  Result<int> displayed();
  struct Shown {
    std::string app_name;
    std::string summary;
    std::string body;
  };
  // Closes what is shown, then every notification the server has shown since it started, newest first.
  Result<std::vector<Shown>> history();

 private:
  Result<std::string> dunstctl(const std::vector<std::string>& args);
  std::string display_;
  std::string folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> dunst_;
};

// Serves `html` for every GET on a loopback address (127.0.0.1 unless given) and a free port until destroyed.
class PageServer {
 public:
  explicit PageServer(std::string html, const char* address = "127.0.0.1");
  ~PageServer();
  int port() const { return port_; }

 private:
  void serve();
  std::string html_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WebDriver {
 public:
  explicit WebDriver(int port) : base_(fmt_base(port)) {}
  // Waits (bounded) until the driver answers /status.
  bool wait_ready(std::chrono::milliseconds timeout);
  Status new_session(const nlohmann::json& capabilities);
  Status delete_session();
  Status navigate(const std::string& url);
  // Closes the session's current window (the W3C "Close Window" command).
  Status close_window();
  Result<std::string> current_url();
  // Runs an asynchronous script; the script calls `arguments[arguments.length - 1](value)`.
  Result<nlohmann::json> execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  Result<nlohmann::json> request(const std::string& method, const std::string& path, const nlohmann::json* body,
                                 long timeout_ms = 60000);

  // A person's input: the first element matching a CSS selector (its web element reference), a click on it
  // (the pointer moves to it and presses, as in the window), keys typed into it, and its text cleared.
  Result<std::string> find_element(const std::string& css);
  Status click(const std::string& element);
  Status send_keys(const std::string& element, const std::string& text);
  Status clear(const std::string& element);
  // What the window shows now, as PNG bytes.
  Result<std::string> screenshot_png();

 private:
  // The largest answer kept: page sources and screenshots are the big ones.
  static constexpr std::size_t kAnswerLimit = 64 * 1024 * 1024;
  static std::string fmt_base(int port);
  std::string base_;
  std::string session_;
  http::Client http_;  // one connection to the driver for the session's requests
};

}  // namespace varnex::framework::testing
