#include "common/http/direct_client.h"

#include "common/http/curl_shared.h"
#include "common/text/strings.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace varnex::http {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How often a wait looks at the request's stop token, when it has one.
constexpr milliseconds kStopCheck{50};
// The longest chunk-size line (with its extensions) an answer may send.
constexpr std::size_t kMaxChunkLine = 4096;

// A hexadecimal digit's value, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using text::equal_ascii_case_insensitive;
using text::trim_ascii_space;

// Whether a comma-separated header value lists `token` (case aside).
bool lists(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equal_ascii_case_insensitive(trim_ascii_space(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A byte that would change what a request line or header line says: a line break or another control character
// (a tab is allowed in a header value, and `space_ok` allows spaces).
bool unsafe_in_line(std::string_view text, bool space_ok) {
  return std::any_of(text.begin(), text.end(), [space_ok](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x7f || (c < 0x20 && !(space_ok && c == '\t')) || (c == ' ' && !space_ok);
  });
}

struct Address {
  std::string origin;     // http://host:port
  std::string authority;  // host:port, as the Host header names it
  std::string target;     // the path and query, at least "/"
};

// The parts of an http:// address a request line needs; none for any other address or one libcurl would read
// differently (a user name, a byte a request line cannot carry).
std::optional<Address> split_address(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos || unsafe_in_line(authority, false))
    return std::nullopt;
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  target = target.substr(0, target.find('#'));  // a fragment is the client's own
  if (unsafe_in_line(target, false)) return std::nullopt;
  Address a;
  a.origin = fmt::format("http://{}", authority);
  a.authority = authority;
  a.target = target.empty() || target.front() != '/' ? fmt::format("/{}", target) : std::string(target);
  return a;
}

// Whether `request` asks only for what is spoken here; the framing headers are written here, so a request that
// names one of them itself is handed on as it is.
bool spoken_here(const Request& r) {
  if (r.on_body || r.on_headers || r.body_source || r.follow_redirects || r.stall_limit.count() > 0 ||
      r.min_bytes_per_second > 0 || r.keep_headers || r.decode_content || r.ca_file)
    return false;
  if (r.method.empty() || unsafe_in_line(r.method, false)) return false;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || unsafe_in_line(name, false) || name.find(':') != std::string::npos ||
        unsafe_in_line(value, true))
      return false;
    for (std::string_view framing : {"host", "content-length", "transfer-encoding", "connection", "expect"})
      if (equal_ascii_case_insensitive(name, framing)) return false;
  }
  return true;
}

std::string request_bytes(const Request& r, const Address& a) {
  std::string out;
  out.reserve(a.target.size() + a.authority.size() + r.body.size() + 96);
  out.append(r.method).append(" ").append(a.target).append(" HTTP/1.1\r\nHost: ").append(a.authority).append("\r\n");
  bool accept = false;
  for (const auto& [name, value] : r.headers) {
    accept = accept || equal_ascii_case_insensitive(name, "accept");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!accept) out.append("Accept: */*\r\n");
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH")
    out.append(fmt::format("Content-Length: {}\r\n", r.body.size()));
  out.append("\r\n").append(r.body);
  return out;
}

using Connection = detail::OpenConnection;

Response failed(ErrorKind kind, std::string text) {
  Response r;
  r.error = kind;
  r.error_text = std::move(text);
  return r;
}

enum class Waited { Ready, TimedOut, Stopped, Failed };

// Waits until `fd` is ready for `events`, the deadline passes or the request is stopped. An error or hang-up
// on the socket counts as ready: the read or write that follows tells what it was.
Waited wait_for(curl_socket_t fd, short events, const Request& request, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int slice = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Waited::TimedOut;
      slice = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    if (request.stop.stop_possible()) {
      if (request.stop.stop_requested()) return Waited::Stopped;
      slice = slice < 0 ? static_cast<int>(kStopCheck.count()) : std::min(slice, static_cast<int>(kStopCheck.count()));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, slice);
    if (n > 0) return Waited::Ready;
    if (n < 0 && errno != EINTR) return Waited::Failed;
  }
}

// One request and its answer on one connection.
class Exchange {
 public:
  Exchange(curl_socket_t fd, const Request& request, std::optional<Clock::time_point> deadline,
           Clock::time_point started, bool reused)
      : fd_(fd), request_(request), deadline_(deadline), started_(started), reused_(reused) {}

  // The answer, or its failure.
  Response run(std::string_view bytes) {
    if (!send_all(bytes)) return std::move(response_);
    if (!read_answer()) {
      reusable_ = false;
      return std::move(response_);
    }
    if (response_.reason.empty()) response_.reason = reason_phrase(response_.status);
    reusable_ = reusable_ && pos_ == buffer_.size();  // bytes past the answer: the connection is out of step
    return std::move(response_);
  }
  // The connection was kept from an earlier call and turned out closed before any of the answer came: the
  // request may go again on a new one.
  bool closed_before_answer() const { return closed_before_answer_; }
  // The answer was read to its end and the server keeps the connection open.
  bool reusable() const { return reusable_; }

 private:
  enum class Got { Bytes, Closed, Failed };

  void fail(ErrorKind kind, std::string text) {
    response_.error = kind;
    response_.error_text = std::move(text);
  }
  // Says why a wait ended other than ready; false always.
  bool waited_badly(Waited w) {
    if (w == Waited::TimedOut) {
      const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count();
      fail(ErrorKind::Timeout, fmt::format("Operation timed out after {} milliseconds with {} bytes received", spent,
                                           received_));
    } else if (w == Waited::Stopped) {
      fail(ErrorKind::Cancelled, "the request was cancelled");
    } else {
      fail(ErrorKind::Other, fmt::format("waiting for the connection failed: {}", std::strerror(errno)));
    }
    return false;
  }
  // Before any byte of the answer, a kept connection found closed is the server's idle close, not a failure.
  bool closed_early(std::string text) {
    if (reused_ && received_ == 0) {
      closed_before_answer_ = true;
      fail(ErrorKind::Other, "the kept connection was closed");
      return false;
    }
    fail(ErrorKind::Other, std::move(text));
    return false;
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto w = wait_for(fd_, POLLOUT, request_, deadline_); w != Waited::Ready) return waited_badly(w);
        continue;
      }
      // On a kept connection, the server's idle close shows as a broken send.
      closed_before_answer_ = reused_;
      fail(ErrorKind::Request, fmt::format("Failed sending data to the peer: {}", std::strerror(errno)));
      return false;
    }
    return true;
  }

  // Reads what has arrived into the buffer, waiting for it as needed. A read that got less than it could take
  // has most likely emptied the socket, so the next one waits first rather than find nothing.
  Got more() {
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    } else if (pos_ > 64 * 1024) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char piece[kReadSize];
    for (;;) {
      if (wait_first_) {
        if (auto w = wait_for(fd_, POLLIN, request_, deadline_); w != Waited::Ready) {
          waited_badly(w);
          return Got::Failed;
        }
      }
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n > 0) {
        buffer_.append(piece, static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
        wait_first_ = static_cast<std::size_t>(n) < sizeof piece;
        return Got::Bytes;
      }
      if (n == 0) return Got::Closed;
      wait_first_ = errno == EAGAIN || errno == EWOULDBLOCK;
      if (errno == EINTR || wait_first_) continue;
      closed_early(fmt::format("Recv failure: {}", std::strerror(errno)));
      return Got::Failed;
    }
  }

  // The next line of the answer's head or of its chunk framing, without its line end (CR LF, or LF alone), at
  // most `limit` bytes; false when it cannot be had, the reason set. `closed` words an end of the connection.
  // `line_bytes_` counts the line with its end.
  bool line(std::string_view& out, std::size_t limit, bool& too_long, std::string_view closed) {
    too_long = false;
    for (;;) {
      const auto end = buffer_.find('\n', pos_);
      if (end != std::string::npos) {
        if (end - pos_ > limit) {
          too_long = true;
          return false;
        }
        out = std::string_view(buffer_).substr(pos_, end - pos_);
        if (out.ends_with('\r')) out.remove_suffix(1);
        line_bytes_ = end + 1 - pos_;
        pos_ = end + 1;
        return true;
      }
      if (buffer_.size() - pos_ > limit) {
        too_long = true;
        return false;
      }
      // Searched again from the line's start: a line is at most `limit` bytes, and the buffer may move its unread
      // bytes to the front.
      const Got got = more();
      if (got == Got::Failed) return false;
      if (got == Got::Closed) return closed_early(std::string(closed));
    }
  }

  bool head_too_large() {
    fail(ErrorKind::TooLarge, fmt::format("the answer's headers are larger than the limit of {} bytes", kMaxHeaderBytes));
    return false;
  }
  bool line_too_long() {
    fail(ErrorKind::TooLarge, fmt::format("the answer has a header line longer than the limit of {} bytes",
                                          static_cast<long>(CURL_MAX_HTTP_HEADER)));
    return false;
  }
  bool body_too_large() {
    fail(ErrorKind::TooLarge,
         fmt::format("the answer's body is larger than the limit of {} bytes", request_.body_limit));
    return false;
  }

  // Reads the status line and headers of the final answer. Interim 1xx answers are passed over, their bytes
  // counted with the final answer's against the header limit, so a server cannot send them forever.
  bool read_head() {
    std::size_t head_bytes = 0;
    for (;;) {
      std::string_view status_line;
      bool too_long = false;
      if (!line(status_line, CURL_MAX_HTTP_HEADER, too_long, "Empty reply from server"))
        return too_long ? line_too_long() : false;
      head_bytes += line_bytes_;
      if (head_bytes > kMaxHeaderBytes) return head_too_large();
      // "HTTP/1.x NNN reason"
      if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
          !std::all_of(status_line.begin() + 9, status_line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
          (status_line.size() > 12 && status_line[12] != ' ')) {
        fail(ErrorKind::Other, "the server's answer is not HTTP/1.x");
        return false;
      }
      const bool http10 = status_line[7] == '0';
      response_.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
      response_.sent_reason = std::string(trim_ascii_space(status_line.size() > 12 ? status_line.substr(13) : ""));
      response_.reason = response_.sent_reason;
      bool keep_alive = !http10, chunked = false, coded = false;
      std::optional<std::uint64_t> length;
      for (;;) {
        std::string_view header;
        if (!line(header, CURL_MAX_HTTP_HEADER, too_long, "the connection closed within the answer's headers"))
          return too_long ? line_too_long() : false;
        head_bytes += line_bytes_;
        if (head_bytes > kMaxHeaderBytes) return head_too_large();
        if (header.empty()) break;
        const auto colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim_ascii_space(header.substr(0, colon)), value = trim_ascii_space(header.substr(colon + 1));
        if (equal_ascii_case_insensitive(name, "content-length")) {
          std::uint64_t n = 0;
          const bool digits = !value.empty() && value.size() <= 18 &&
                              std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
          for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
          if (!digits || (length && *length != n)) {
            fail(ErrorKind::Other, fmt::format("the answer's Content-Length is not one size: {}", value));
            return false;
          }
          length = n;
        } else if (equal_ascii_case_insensitive(name, "transfer-encoding")) {
          coded = true;
          const auto last = value.rfind(',');
          chunked = equal_ascii_case_insensitive(trim_ascii_space(last == std::string_view::npos ? value : value.substr(last + 1)), "chunked");
        } else if (equal_ascii_case_insensitive(name, "connection")) {
          if (lists(value, "close")) keep_alive = false;
          else if (lists(value, "keep-alive")) keep_alive = true;
        }
      }
      const int s = response_.status;
      if (s >= 100 && s < 200 && s != 101) continue;  // an interim answer; the final one follows
      // A length beside a transfer coding is ignored, and such an answer may have been read otherwise by
      // something between: its connection is not used again.
      keep_alive_ = keep_alive && s != 101 && !(coded && length);
      if (request_.method == "HEAD" || s == 101 || s == 204 || s == 304 || (s >= 100 && s < 200)) {
        body_ = Body::None;
      } else if (chunked) {
        body_ = Body::Chunked;
      } else if (coded || !length) {
        body_ = Body::UntilClose;  // a coding that is not chunked, or no length: the close ends the body
      } else {
        body_ = Body::Length;
        length_ = *length;
      }
      return true;
    }
  }

  // Moves up to `count` body bytes from the buffer into the body.
  std::size_t take(std::size_t count) {
    const std::size_t n = std::min(count, buffer_.size() - pos_);
    response_.body.append(buffer_, pos_, n);
    pos_ += n;
    return n;
  }

  // Moves `count` bytes into the body, reading them as needed. False when the connection failed (the reason set)
  // or closed first, with `left` the bytes that did not come.
  bool body_bytes(std::size_t count, std::size_t& left) {
    left = count - take(count);
    while (left > 0) {
      const Got got = more();
      if (got != Got::Bytes) return false;
      left -= take(left);
    }
    return true;
  }

  bool read_length_body() {
    if (length_ > request_.body_limit) return body_too_large();
    response_.body.reserve(length_);
    if (std::size_t left = 0; !body_bytes(length_, left)) {
      if (response_.error == ErrorKind::None)
        fail(ErrorKind::Other, fmt::format("transfer closed with {} bytes remaining to read", left));
      return false;
    }
    reusable_ = keep_alive_;
    return true;
  }

  bool read_until_close() {
    for (;;) {
      if (buffer_.size() - pos_ > request_.body_limit - std::min(response_.body.size(), request_.body_limit))
        return body_too_large();
      take(buffer_.size() - pos_);
      const Got got = more();
      if (got == Got::Failed) return false;
      if (got == Got::Closed) return true;
    }
  }

  bool read_chunked_body() {
    constexpr std::string_view kClosed = "transfer closed with outstanding read data remaining";
    bool too_long = false;
    for (;;) {
      std::string_view size_line;
      if (!line(size_line, kMaxChunkLine, too_long, kClosed)) {
        if (too_long) fail(ErrorKind::Other, "a chunk's size line is too long");
        return false;
      }
      std::uint64_t size = 0;
      std::size_t digits = 0;
      for (char c : size_line) {
        const int d = hex_value(c);
        if (d < 0) break;
        size = size * 16 + static_cast<std::uint64_t>(d);
        ++digits;
      }
      const std::string_view after = trim_ascii_space(size_line.substr(digits));
      if (digits == 0 || digits > 15 || !(after.empty() || after.front() == ';')) {
        fail(ErrorKind::Other, "a chunk's size is not a hexadecimal number");
        return false;
      }
      if (size == 0) break;
      if (size > request_.body_limit - std::min(response_.body.size(), request_.body_limit)) return body_too_large();
      if (std::size_t left = 0; !body_bytes(static_cast<std::size_t>(size), left)) {
        if (response_.error == ErrorKind::None) fail(ErrorKind::Other, std::string(kClosed));
        return false;
      }
      std::string_view end;
      if (!line(end, kMaxChunkLine, too_long, kClosed) || !end.empty()) {
        if (response_.error == ErrorKind::None) fail(ErrorKind::Other, "a chunk does not end where its size says");
        return false;
      }
    }
    // The trailer fields, up to an empty line.
    std::size_t trailer_bytes = 0;
    for (;;) {
      std::string_view trailer;
      if (!line(trailer, CURL_MAX_HTTP_HEADER, too_long, kClosed)) return too_long ? line_too_long() : false;
      trailer_bytes += line_bytes_;
      if (trailer_bytes > kMaxHeaderBytes) return head_too_large();
      if (trailer.empty()) break;
    }
    reusable_ = keep_alive_;
    return true;
  }

  bool read_answer() {
    if (!read_head()) return false;
    switch (body_) {
      case Body::None: reusable_ = keep_alive_; return true;
      case Body::Length: return read_length_body();
      case Body::Chunked: return read_chunked_body();
      case Body::UntilClose: return read_until_close();
    }
    return false;
  }

  static constexpr std::size_t kReadSize = 16 * 1024;
  enum class Body { None, Length, Chunked, UntilClose };

  curl_socket_t fd_;
  const Request& request_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point started_;
  bool reused_;
  Response response_;
  std::string buffer_;
  std::size_t pos_ = 0;  // where the unread bytes of the buffer begin
  std::size_t received_ = 0;
  std::size_t line_bytes_ = 0;
  bool wait_first_ = true;  // the answer takes a while to come after the request
  bool closed_before_answer_ = false;
  bool keep_alive_ = false;
  bool reusable_ = false;
  Body body_ = Body::None;
  std::uint64_t length_ = 0;
};

}  // namespace

// The idle connections of a client and its copies, and which origins are loopback.
class DirectClient::Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (auto& idle : idle_) detail::close_connection(idle.connection);
  }

  bool loopback(const std::string& origin) { return loopback_.loopback(origin); }

  // The most recently used idle connection to `origin` that the server has not closed since; one it has closed
  // (it reads as ready: its end, or bytes no request asked for) is dropped.
  std::optional<Connection> take(const std::string& origin) {
    for (;;) {
      std::optional<Connection> found;
      {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.origin == origin; });
        if (it == idle_.rend()) return std::nullopt;
        found = it->connection;
        idle_.erase(std::next(it).base());
      }
      pollfd p{found->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return found;
      detail::close_connection(*found);
    }
  }

  void give_back(Connection connection, std::string origin) {
    std::optional<Connection> surplus;
    {
      std::lock_guard lock(mutex_);
      idle_.push_back({connection, std::move(origin)});
      if (idle_.size() > kMaxIdle) {
        surplus = idle_.front().connection;
        idle_.erase(idle_.begin());
      }
    }
    if (surplus) detail::close_connection(*surplus);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  struct Idle {
    Connection connection;
    std::string origin;
  };
  std::mutex mutex_;
  std::vector<Idle> idle_;  // least recently used first
  detail::LoopbackOrigins loopback_;
};

DirectClient::DirectClient(Client other) : pool_(std::make_shared<Pool>()), other_(std::move(other)) {}

Response DirectClient::send(const Request& request) const {
  if (!spoken_here(request)) return other_.send(request);
  const auto address = split_address(request.url);
  if (!address || !pool_->loopback(address->origin)) return other_.send(request);
  if (request.stop.stop_requested()) return failed(ErrorKind::Cancelled, "the request was cancelled before it was sent");
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (request.timeout.count() > 0) deadline = started + request.timeout;
  const std::string bytes = request_bytes(request, *address);
  // A kept connection the server closed while idle shows only when the request meets it: the request then goes
  // once more, on a new connection.
  for (bool first = true;; first = false) {
    std::optional<Connection> connection;
    const bool reused = first && (connection = pool_->take(address->origin)).has_value();
    if (!reused) {
      milliseconds limit = request.connect_timeout.count() > 0 ? request.connect_timeout : milliseconds(300000);
      if (deadline) {
        const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0)
          return failed(ErrorKind::Timeout, fmt::format("Operation timed out after {} milliseconds with 0 bytes received",
                                                        request.timeout.count()));
        limit = std::min(limit, left);
      }
      Response failure;
      connection = detail::open_connection(address->origin, request.stop, limit, failure);
      if (!connection) return failure;
    }
    Exchange exchange(connection->fd, request, deadline, started, reused);
    Response response = exchange.run(bytes);
    if (exchange.reusable()) {
      pool_->give_back(*connection, address->origin);
    } else {
      detail::close_connection(*connection);
    }
    if (!exchange.closed_before_answer()) return response;
  }
}

}  // namespace varnex::http
