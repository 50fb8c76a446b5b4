/*
 * Runs a small HTTP server on threads: one accepts connections, and one more per connection reads
 * requests, passes each to the handler and writes the answer it returns. Waits for incoming data
 * and pauses between pieces are cut into short steps that recheck the shared stopping_ flag, which
 * is how the destructor ends them. Handlers of different connections can run at the same time, so
 * state they share needs its own locking.
 */
#include "common/testing/http_listener.h"

#include "common/text/strings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace varnex::testing_support {
namespace {

// The Content-Length of a request head, 0 when absent.
std::size_t content_length(const std::string& head) {
  const std::string lower = text::to_lower_ascii(head);
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:" is
  // not taken for it.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text, line break included; strtoull then skips blanks and
  // stops at the first non-digit.
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

int listen_on_loopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The bind used port 0, so the port the system picked has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

HttpListener::HttpListener(Handler handler) : handler_(std::move(handler)) {
  // Socket and port are set before the thread starts, because accept_loop reads listener_ without
  // a lock. If listening failed, listener_ is -1, which poll ignores, and the loop idles until the
  // destructor runs.
  listener_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpListener::~HttpListener() {
  stopping_ = true;
  // Joining the acceptor first means no worker can be added after the list is taken below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listener_);
}

std::string HttpListener::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

HttpListener::Answer HttpListener::reply(int status, const std::string& body,
                                         const std::vector<std::string>& header_lines) {
  std::string head = fmt::format("HTTP/1.1 {} Answer\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& line : header_lines) head += line + "\r\n";
  return Answer{{head + "\r\n" + body}};
}

void HttpListener::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpListener::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  // Reads until `done` holds, the peer leaves or the listener stops; false when no more can come.
  auto read_until = [&](auto done) {
    while (!done()) {
      if (stopping_) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  for (;;) {
    if (!read_until([&] { return buffer.find("\r\n\r\n") != std::string::npos; })) break;
    const auto head_end = buffer.find("\r\n\r\n") + 4;
    Request request;
    request.head = buffer.substr(0, head_end);
    const std::size_t length = content_length(request.head);
    if (!read_until([&] { return buffer.size() >= head_end + length; })) break;
    request.body = buffer.substr(head_end, length);
    // Bytes past this request stay for the next one: with a 40-byte head, a 5-byte body and 60
    // bytes read, 15 remain.
    buffer.erase(0, head_end + length);
    const auto first_space = request.head.find(' ');
    const auto second_space = request.head.find(' ', first_space + 1);
    request.method = request.head.substr(0, first_space);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, which gives 4 characters from position 4:
    // "/a?b".
    request.target = request.head.substr(first_space + 1, second_space - first_space - 1);
    ++requests_;

    const Answer answer = handler_(request);
    bool sent = true;
    for (std::size_t i = 0; i < answer.pieces.size() && sent; ++i) {
      if (i > 0 && answer.pause.count() > 0) {
        // Sleeps in small steps so a stopping listener is not held up.
        const auto until = std::chrono::steady_clock::now() + answer.pause;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stopping_) sent = false;
      }
      const auto& piece = answer.pieces[i];
      // MSG_NOSIGNAL turns a write to a departed peer into an error instead of a SIGPIPE that
      // would end the test process. A short write also counts as failed and drops the connection.
      if (sent && !piece.empty()) sent = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == ssize_t(piece.size());
    }
    if (!sent || answer.close_after) break;
  }
  ::close(fd);
}

}  // namespace varnex::testing_support
