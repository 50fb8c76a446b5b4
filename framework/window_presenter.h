// A later start asks the running program to bring its window to the front. The running program serves an abstract
// Unix socket named after its window's title; the abstract namespace has no permissions, so each end checks the
// other's user as the kernel reports it: only this logon's user or the administrator (user 0) is answered, and
// only a server of those users is asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace varnex::framework {

class LocalSocketServer;

class WindowPresenter {
 public:
  // Serves while alive. `present` runs on the main thread (Application::run_on_main_thread) and says whether a
  // window was brought to the front. Null when the name is taken (another program serves it) or no socket could
  // be made.
  static std::unique_ptr<WindowPresenter> serve(const std::string& title, std::function<bool()> present);
  ~WindowPresenter();
  WindowPresenter(const WindowPresenter&) = delete;
  WindowPresenter& operator=(const WindowPresenter&) = delete;

 private:
  WindowPresenter() = default;
  std::unique_ptr<LocalSocketServer> server_;
};

// True when a program of this user or the administrator brought its window titled `title` to the front within
// `limit`.
bool ask_to_present(const std::string& title, std::chrono::milliseconds limit);

// The socket's name in the abstract namespace (without the leading NUL).
std::string presenter_socket_name(const std::string& title);

}  // namespace varnex::framework
