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
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/app.h"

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

// One call of a page through the plug-in, answered now or from the task pool; {ok, payload} once answered.
std::pair<bool, nlohmann::json> page_call(HttpPlugin& plugin, Application& app, const std::string& page,
                                          const ResolvedAccess& access, const std::string& command,
                                          nlohmann::json args) {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, nlohmann::json>> value;
  };
  auto answer = std::make_shared<Answer>();
  PluginCall call;
  call.command = command;
  call.args = std::move(args);
  call.window_label = page;
  call.access = access;
  call.reply = Reply(command, [answer](bool ok, std::string payload) {
    std::lock_guard lock(answer->m);
    answer->value.emplace(ok, ok ? nlohmann::json::parse(payload) : nlohmann::json(payload));
    answer->cv.notify_all();
  });
  EXPECT_TRUE(plugin.handle(app, call)) << command;
  std::unique_lock lock(answer->m);
  EXPECT_TRUE(answer->cv.wait_for(lock, std::chrono::seconds(20), [&] { return answer->value.has_value(); }))
      << command << " was not answered";
  return answer->value.value_or(std::make_pair(false, nlohmann::json("no answer")));
}

// Answers a page has not read count against its own bound: a fetch that would go past it is refused (before it
// is sent when no room is left), and reading or dropping a body makes room again. Before, 30 unread answers of
// a page that unpacked to 32 MB each were all kept.
TEST(HttpPluginFetch, UnreadAnswersOfAPageAreBoundedInTotal) {
  TinyServer server;
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  const auto access = scope_for(base + "/*");
  Application app(AppConfig{}, AssetTable{}, PermissionAuthority{});
  const std::size_t big = TinyServer::kBig;
  struct Step {
    std::string page;
    std::string op;    // "fetch PATH", "read N" or "drop N" (N: the how-manieth fetch that succeeded)
    std::string error; // empty: succeeds
    bool sent = true;  // whether a fetch reaches the server
  };
  auto refusal = [](std::size_t held, std::size_t limit) {
    return fmt::format("fetch refused: this page holds {} bytes of answers it has not read (limit {} bytes)", held,
                       limit);
  };
  struct Case {
    const char* what;
    std::size_t limit;
    std::vector<Step> steps;
  } cases[] = {
      {"room for two and a half answers", 2 * big + big / 2,
       {{"main", "fetch /big", ""},
        {"main", "fetch /big", ""},
        {"main", "fetch /big", refusal(2 * big, 2 * big + big / 2)},
        {"second", "fetch /big", ""},  // another page has a bound of its own
        {"main", "read 0", ""},
        {"main", "fetch /big", ""},
        {"main", "drop 1", ""},
        {"main", "fetch /big", ""},
        {"main", "fetch /big", refusal(2 * big, 2 * big + big / 2)}}},
      {"room for exactly one answer", big,
       {{"main", "fetch /big", ""},
        {"main", "fetch /ok", refusal(big, big), false},
        {"main", "read 0", ""},
        {"main", "fetch /ok", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPlugin plugin(c.limit);
    std::vector<std::uint64_t> fetched;  // rids of the fetches that succeeded
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.page + " " + step.op);
      const auto space = step.op.find(' ');
      const std::string verb = step.op.substr(0, space), operand = step.op.substr(space + 1);
      if (verb == "fetch") {
        auto made = page_call(plugin, app, step.page, access, "fetch", {{"url", base + operand}});
        ASSERT_TRUE(made.first) << made.second;
        const int before = server.requests();
        auto sent = page_call(plugin, app, step.page, access, "fetch_send", {{"rid", made.second}});
        EXPECT_EQ(server.requests() - before, step.sent ? 1 : 0);
        if (step.error.empty()) {
          ASSERT_TRUE(sent.first) << sent.second;
          EXPECT_EQ(sent.second["status"], 200);
          fetched.push_back(made.second.get<std::uint64_t>());
        } else {
          EXPECT_FALSE(sent.first);
          EXPECT_EQ(sent.second, step.error);
        }
      } else {
        const auto rid = fetched.at(std::stoul(operand));
        auto done = page_call(plugin, app, step.page, access, verb == "read" ? "fetch_read_body" : "fetch_cancel_body",
                              {{"rid", rid}});
        ASSERT_TRUE(done.first) << done.second;
        // A body is handed over or dropped once.
        EXPECT_FALSE(page_call(plugin, app, step.page, access, "fetch_read_body", {{"rid", rid}}).first);
      }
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
