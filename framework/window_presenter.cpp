#include "framework/window_presenter.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/log/log.h"
#include "common/winapi/named_mutex.h"
#include "framework/app.h"

namespace varnex::framework {
namespace {

constexpr const char* kWindowPresenterLogTarget = "varnex_framework::window_presenter";
constexpr std::string_view kRequest = "present\n";
constexpr std::string_view kShown = "shown\n";
constexpr std::string_view kNone = "none\n";

socklen_t fill_address(sockaddr_un& addr, const std::string& name) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The other end's user as the kernel saw it at connect or listen: only ours or the administrator's will do.
bool peer_trusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         winapi::is_own_or_elevated_user(cred.uid);
}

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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr;
  const socklen_t len = fill_address(addr, presenter_socket_name(title));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    VLOG_WARN(kWindowPresenterLogTarget, "a later start cannot reach the window {}: {}", title, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<WindowPresenter> presenter(new WindowPresenter());
  presenter->listen_fd_ = fd;
  presenter->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  presenter->present_ = std::move(present);
  presenter->thread_ = std::thread([p = presenter.get()] { p->run(); });
  return presenter;
}

WindowPresenter::~WindowPresenter() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void WindowPresenter::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    if (!peer_trusted(c)) {
      VLOG_WARN(kWindowPresenterLogTarget, "refused a request to show the window from another user");
      ::close(c);
      continue;
    }
    if (read_line(c, std::chrono::steady_clock::now() + std::chrono::seconds(1)) != kRequest) {
      ::close(c);
      continue;
    }
    // The window is the main thread's; the answer goes back from there once it has been brought up.
    Application::run_on_main_thread([c, present = present_] {
      const bool shown = present && present();
      VLOG_INFO(kWindowPresenterLogTarget, "a later start asked for the window: {}",
                shown ? "brought to the front" : "none shown");
      send_all(c, shown ? kShown : kNone);
      ::close(c);
    });
  }
}

bool ask_to_present(const std::string& title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Not blocking: a server whose queue is full counts as no answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  const socklen_t len = fill_address(addr, presenter_socket_name(title));
  bool shown = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && peer_trusted(fd)) {
    send_all(fd, kRequest);
    shown = read_line(fd, deadline) == kShown;
  }
  ::close(fd);
  return shown;
}

}  // namespace varnex::framework
