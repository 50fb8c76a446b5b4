// Test support for driving the real window: child processes in their own process group, an Xvfb display, close
// requests sent to a program's windows, a W3C WebDriver client on the programs' HTTP client, and a tiny HTTP
// server on 127.0.0.1 serving one page.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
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

  // A person's actions on the session's page: the element a CSS selector finds first (its reference), a click
  // on it and typed text, as the driver performs them (scrolled into view, refused when hidden or covered).
  Result<std::string> find_element(const std::string& css);
  Status click(const std::string& element);
  Status send_keys(const std::string& element, const std::string& text);
  // Empties an input, as selecting its text and deleting it would.
  Status clear(const std::string& element);
  // The window's contents as PNG bytes.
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
