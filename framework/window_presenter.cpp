#include "framework/window_presenter.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/log/log.h"
#include "common/winapi/named_mutex.h"
#include "framework/app.h"
#include "framework/local_socket.h"

namespace varnex::framework {
namespace {

constexpr const char* kWindowPresenterLogTarget = "varnex_framework::window_presenter";
constexpr std::string_view kRequest = "present\n";
constexpr std::string_view kShown = "shown\n";
constexpr std::string_view kNone = "none\n";

// Only this logon's user or the administrator is answered, and only a server of those users is asked.
bool user_trusted(uid_t uid) { return winapi::is_own_or_elevated_user(uid); }

// Waits for `fd` to be ready for `events` until `deadline`.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads until a line break, the peer's end or the deadline; at most 64 bytes.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buf[64];
  while (text.find('\n') == std::string::npos && text.size() < sizeof buf) {
    if (!wait_ready(fd, POLLIN, deadline)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf - text.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string presenter_socket_name(const std::string& title) { return "varnex-window/" + title; }

std::unique_ptr<WindowPresenter> WindowPresenter::serve(const std::string& title, std::function<bool()> present) {
  LocalSocketServer::Handlers handlers;
  handlers.trusted = user_trusted;
  handlers.refused = [] { VLOG_WARN(kWindowPresenterLogTarget, "refused a request to show the window from another user"); };
  handlers.serve = [present = std::move(present)](int c) {
    if (read_line(c, std::chrono::steady_clock::now() + std::chrono::seconds(1)) != kRequest) {
      ::close(c);
      return;
    }
    // The window is the main thread's; the answer goes back from there once it has been brought up.
    Application::run_on_main_thread([c, present] {
      const bool shown = present && present();
      VLOG_INFO(kWindowPresenterLogTarget, "a later start asked for the window: {}",
                shown ? "brought to the front" : "none shown");
      send_all(c, shown ? kShown : kNone);
      ::close(c);
    });
  };
  std::string bind_error;
  auto server = LocalSocketServer::listen(presenter_socket_name(title), true, std::move(handlers), &bind_error);
  if (!server) {
    if (!bind_error.empty()) VLOG_WARN(kWindowPresenterLogTarget, "a later start cannot reach the window {}: {}", title, bind_error);
    return nullptr;
  }
  std::unique_ptr<WindowPresenter> presenter(new WindowPresenter());
  presenter->server_ = std::move(server);
  return presenter;
}

WindowPresenter::~WindowPresenter() = default;

bool ask_to_present(const std::string& title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Not blocking: a server whose queue is full counts as no answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  const socklen_t len = abstract_socket_address(presenter_socket_name(title), addr);
  bool shown = false;
  const auto connected = [&] {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    const auto uid = peer_uid(fd);
    return uid && user_trusted(*uid);
  };
  if (connected()) {
    send_all(fd, kRequest);
    shown = read_line(fd, deadline) == kShown;
  }
  ::close(fd);
  return shown;
}

}  // namespace varnex::framework
