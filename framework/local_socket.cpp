/*
 * Serves an abstract Unix socket from a background thread, one connection at a time. The listening
 * call binds the name and starts the thread; its loop waits on the socket and a wake descriptor,
 * asks the kernel for each peer's user and either closes the connection or hands it to the serve
 * handler. Destruction signals the wake descriptor and joins the thread.
 */
#include "framework/local_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varnex::framework {

socklen_t abstract_socket_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  // An abstract name starts after a zero byte and is delimited by this length alone, so passing
  // the full structure size would make the padding part of the name. On Linux "ab" gives 2 + 1 + 2
  // = 5.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

std::unique_ptr<LocalSocketServer> LocalSocketServer::listen(const std::string& name, bool nonblocking,
                                                             Handlers handlers, std::string* bind_error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr;
  const socklen_t len = abstract_socket_address(name, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    // Read before the close below, which may overwrite errno.
    if (bind_error) *bind_error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<LocalSocketServer> server(new LocalSocketServer());
  server->listen_fd_ = fd;
  server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  server->nonblocking_ = nonblocking;
  server->handlers_ = std::move(handlers);
  // Started last, because run() reads the fields without a lock.
  server->thread_ = std::thread([s = server.get()] { s->run(); });
  return server;
}

LocalSocketServer::~LocalSocketServer() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Joined before the descriptors are closed, so the loop never polls a closed or reused number.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void LocalSocketServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so stopping wins over a connection that is already waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking_ ? SOCK_NONBLOCK : 0));
    if (c < 0) continue;
    const auto uid = peer_uid(c);
    // Fails closed: an unknown user or an unset check counts as a refusal.
    if (!uid || !handlers_.trusted || !handlers_.trusted(*uid)) {
      ::close(c);
      if (handlers_.refused) handlers_.refused();
      continue;
    }
    handlers_.serve(c);
  }
}

}  // namespace varnex::framework
