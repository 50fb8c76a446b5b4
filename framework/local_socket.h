// The framework's local services (the window presenter, the single-instance lock) listen on sockets in the
// abstract Unix namespace. That namespace has no permissions, so the user of the other end, as the kernel saw it
// at connect or listen, is the only proof of who is there: the server hands on a connection only once its
// peer's user passes the caller's check.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace varnex::framework {

// The abstract address of `name` (cut to what an address holds) and its length.
socklen_t abstract_socket_address(const std::string& name, sockaddr_un& addr);

// The user of the other end of a connected or listening socket; nothing when the kernel does not say.
std::optional<uid_t> peer_uid(int fd);

// A listening socket served on a thread of its own until it is destroyed.
class LocalSocketServer {
 public:
  struct Handlers {
    // Whether a connection from this user is served.
    std::function<bool(uid_t)> trusted;
    // Called after a connection from another user was closed unserved.
    std::function<void()> refused;
    // Takes a trusted connection; the handler owns the descriptor and closes it.
    std::function<void(int fd)> serve;
  };
  // Null when the name is taken or no socket could be made. `nonblocking` gives the listening socket and every
  // accepted connection O_NONBLOCK. When binding or listening failed, `bind_error` (if given) gets the system's
  // text.
  static std::unique_ptr<LocalSocketServer> listen(const std::string& name, bool nonblocking, Handlers handlers,
                                                   std::string* bind_error = nullptr);
  // Stops the thread (a connection being served is finished first) and closes the socket.
  ~LocalSocketServer();
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

 private:
  LocalSocketServer() = default;
  void run();
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  bool nonblocking_ = false;
  Handlers handlers_;
  std::thread thread_;
};

}  // namespace varnex::framework
