// A small HTTP/1.1 server on loopback for tests that need what a scripted service cannot show: how many
// connections a client opened, answers whose header names and timing are exact, and connections closed under a
// client without notice. Each connection is served on its own thread and kept open between requests unless the
// answer says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnex::testing_support {

// A listening TCP socket on 127.0.0.1 at a port the system picks; the port is written to `port`. A failure is
// reported to the running test and answers -1.
int listen_on_loopback(std::uint16_t& port, int backlog = 16);

class HttpListener {
 public:
  struct Request {
    std::string method;
    std::string target;  // the path and query as sent
    std::string head;    // the request line and headers as sent
    std::string body;
  };
  // What to send for one request. `pieces` are written in order with `pause` before each piece after the first,
  // so an answer can trickle or stall; `close_after` drops the connection once written, without saying so in a
  // header when the answer itself does not.
  struct Answer {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
    bool close_after = false;
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit HttpListener(Handler handler);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;  // http://127.0.0.1:<port><path>
  int connections() const { return connections_; }
  int requests() const { return requests_; }

  // A complete answer with a Content-Length, in one piece.
  static Answer reply(int status, const std::string& body, const std::vector<std::string>& header_lines = {});

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace varnex::testing_support
