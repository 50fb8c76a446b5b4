// The http plug-in's request path against a local server: the scope is checked before anything is sent, and
// again for every redirect hop.
#include "framework/plugins/http.h"

#include "common/testing/scoped_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace varnex::framework {
namespace {

// Answers /ok with a body, /in with a redirect to /ok, /out with a redirect to another host name, /big with
// kBig bytes, /stall with headers and then silence; counts requests.
class TinyServer {
 public:
  static constexpr std::size_t kBig = 100000;
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      for (int i = 0; i < 50 && req.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string resp;
      if (path == "/big") {
        resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", kBig,
                           std::string(kBig, 'b'));
      } else if (path == "/stall") {
        // The headers, then nothing until the test ends.
        resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
        (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resp.clear();
      } else if (path == "/in") resp = "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n";
      else if (path == "/out")
        resp = fmt::format("HTTP/1.1 302 Found\r\nLocation: http://localhost:{}/ok\r\nContent-Length: 0\r\n\r\n", port_);
      else resp = "HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

ResolvedAccess scope_for(const std::string& pattern) {
  ResolvedAccess access;
  Scope s;
  s.allow.push_back({{"url", pattern}});
  access.command_scopes.push_back(s);
  return access;
}

TEST(HttpFetch, FollowsRedirectsOnlyWithinTheScope) {
  TinyServer server;
  std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  auto access = scope_for(base + "/*");

  HttpRequest ok;
  ok.url = base + "/ok";
  auto r = perform_fetch(ok, access, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), std::make_pair(std::string("X-Test"), std::string("yes"))),
            r->headers.end());

  HttpRequest in;
  in.url = base + "/in";
  r = perform_fetch(in, access, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->url, base + "/ok");

  HttpRequest out;
  out.url = base + "/out";
  r = perform_fetch(out, access, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("url not allowed on the configured scope: http://localhost:{}/ok", server.port()));
}

TEST(HttpFetch, OutOfScopeUrlIsNeverRequested) {
  TinyServer server;
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/ok", server.port());
  for (const auto& access : {scope_for("https://*.varnex.com"), ResolvedAccess{}}) {
    auto r = perform_fetch(req, access, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + req.url);
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpFetch, CancelledBeforeStartEndsWithCancelText) {
  TinyServer server;
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/ok", server.port());
  std::stop_source cancel;
  cancel.request_stop();
  auto r = perform_fetch(req, scope_for("http://127.0.0.1:*"), cancel.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Request cancelled");
}

TEST(HttpFetch, BodyLimitAndStallGuardEndAFetch) {
  TinyServer server;
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  struct Case {
    std::string name;
    std::string path;
    std::size_t body_limit;
    std::chrono::milliseconds stall_limit;
    std::string error;  // empty: the fetch succeeds
  } cases[] = {
      {"body within the limit", "/big", TinyServer::kBig, std::chrono::seconds(60), ""},
      {"body over the limit", "/big", TinyServer::kBig - 1, std::chrono::seconds(60),
       fmt::format("the answer's body is larger than the limit of {} bytes", TinyServer::kBig - 1)},
      {"stalled answer", "/stall", kFetchBodyLimit, std::chrono::milliseconds(500), "no data moved for 0.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = base + c.path;
    req.body_limit = c.body_limit;
    req.stall_limit = c.stall_limit;
    auto r = perform_fetch(req, scope_for(base + "/*"), {});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body.size(), TinyServer::kBig);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(HttpFetch, LoopbackIsReachedDirectlyWhateverProxyIsSet) {
  TinyServer server;
  testing_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  testing_support::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/ok", server.port());
  auto r = perform_fetch(req, scope_for("http://127.0.0.1:*"), {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "hello");
}

}  // namespace
}  // namespace varnex::framework
