#include "common/http/http_client.h"

#include "common/process/cli.h"
#include "common/testing/http_listener.h"
#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"
#include "common/text/strings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varnex::http {
namespace {

using testing_support::HttpListener;
using testing_support::ScopedEnv;
using testing_support::ServiceSuite;
using testing_support::TempDir;
using namespace std::chrono_literals;

std::string gzip(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class HttpClient : public ServiceSuite {};

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  service_->script({{"method", "POST"}, {"path", "/api/echo"}, {"status", 201},
                    {"headers", {{"X-Answer", "yes"}}}, {"json", {{"a", 1}}}});
  Request r;
  r.method = "POST";
  r.url = service_->url("/api/echo?x=1");
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  r.body = R"({"hello":"world"})";
  auto resp = send(r);
  ASSERT_TRUE(resp.ok()) << resp.error_text;
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.reason, "Created");
  EXPECT_EQ(resp.header("x-answer"), "yes");
  EXPECT_EQ(nlohmann::json::parse(resp.body), nlohmann::json({{"a", 1}}));

  auto seen = service_->get("requests?path=/api/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["query"]["x"], "1");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer t");
  EXPECT_EQ(seen[0]["body"]["hello"], "world");
}

TEST_F(HttpClient, FailuresAreClassified) {
  service_->script({{"method", "GET"}, {"path", "/slow"}, {"status", 200}, {"delayMs", 3000}});
  service_->script({{"method", "GET"}, {"path", "/dropped"}, {"drop", true}});
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds timeout;
    ErrorKind expected;
  } cases[] = {
      {"time-out", service_->url("/slow"), 300ms, ErrorKind::Timeout},
      {"nobody listening", "http://127.0.0.1:1/", 5000ms, ErrorKind::Connect},
      {"malformed address", "ht!tp://", 5000ms, ErrorKind::Request},
      {"connection dropped", service_->url("/dropped"), 5000ms, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    r.timeout = c.timeout;
    auto resp = send(r);
    EXPECT_EQ(resp.error, c.expected) << c.name << ": " << resp.error_text;
    EXPECT_FALSE(resp.error_text.empty()) << c.name;
  }
}

TEST_F(HttpClient, StreamsTheBodyAndStopsWhenTheReaderSaysSo) {
  service_->script({{"method", "GET"}, {"path", "/big"}, {"status", 200}, {"body", std::string(200000, 'x')},
                    {"times", 2}});
  std::size_t total = 0;
  int status_seen = 0;
  Request r;
  r.url = service_->url("/big");
  r.on_headers = [&](int status, const auto&) { status_seen = status; };
  r.on_body = [&](std::string_view piece) {
    total += piece.size();
    return true;
  };
  auto resp = send(r);
  ASSERT_TRUE(resp.ok()) << resp.error_text;
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(total, 200000u);
  EXPECT_TRUE(resp.body.empty());

  std::size_t first_piece_only = 0;
  r.on_body = [&](std::string_view piece) {
    first_piece_only += piece.size();
    return false;
  };
  resp = send(r);
  EXPECT_TRUE(resp.ok()) << "stopping by the reader is no failure: " << resp.error_text;
  EXPECT_LT(first_piece_only, 200000u);
}

TEST_F(HttpClient, StopRequestCancelsAWaitingRequest) {
  service_->script({{"method", "GET"}, {"path", "/hang"}, {"status", 200}, {"delayMs", 20000}});
  std::stop_source stop;
  Request r;
  r.url = service_->url("/hang");
  r.timeout = 60000ms;
  r.stop = stop.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto resp = send(r);
  canceller.join();
  EXPECT_EQ(resp.error, ErrorKind::Cancelled) << resp.error_text;
}

TEST_F(HttpClient, ABodyCanBeKeptExactlyAsItArrived) {
  // A download stores a compressed file as the server holds it: nothing is asked for and nothing undone.
  const std::string packed = gzip("the file");
  service_->script({{"method", "GET"}, {"path", "/file.gz"}, {"times", 2}, {"status", 200},
                    {"headers", {{"Content-Encoding", "gzip"}}}, {"bodyBase64", base64(packed)}});
  Request r;
  r.url = service_->url("/file.gz");
  r.decode_content = false;
  auto resp = send(r);
  ASSERT_TRUE(resp.ok()) << resp.error_text;
  EXPECT_EQ(resp.body, packed);
  r.decode_content = true;
  EXPECT_EQ(send(r).body, "the file");
  const auto requests = service_->get("requests?path=/file.gz");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0]["headers"].contains("accept-encoding"));
  EXPECT_TRUE(requests[1]["headers"].contains("accept-encoding"));
}

TEST_F(HttpClient, TheBodyLimitCountsDecodedBytesAndSparesStreamedBodies) {
  const std::string bomb = gzip(std::string(64 << 20, '\0'));  // about 64 KiB on the wire
  const std::string small_json = R"({"status":"ok","items":[1,2,3]})";
  struct Case {
    std::string name;
    nlohmann::json answer;  // the scripted answer, without method and path
    std::size_t limit;
    bool streamed;
    ErrorKind expected;
    std::size_t body_size;  // of the body kept or streamed, when it passes
  } cases[] = {
      {"gzip bomb", {{"headers", {{"Content-Encoding", "gzip"}}}, {"bodyBase64", base64(bomb)}}, 1 << 20, false,
       ErrorKind::TooLarge, 0},
      {"normal gzip answer", {{"headers", {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}}},
       {"bodyBase64", base64(gzip(small_json))}}, kDefaultBodyLimit, false, ErrorKind::None, small_json.size()},
      {"plain body at the limit", {{"body", std::string(1000, 'a')}}, 1000, false, ErrorKind::None, 1000},
      {"plain body one byte over", {{"body", std::string(1001, 'a')}}, 1000, false, ErrorKind::TooLarge, 0},
      {"streamed body over the limit", {{"body", std::string(100000, 'a')}}, 1000, true, ErrorKind::None, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json script = c.answer;
    script["method"] = "GET";
    script["path"] = "/answer";
    script["status"] = 200;
    service_->script(script);
    Request r;
    r.url = service_->url("/answer");
    r.body_limit = c.limit;
    std::size_t streamed = 0;
    if (c.streamed) {
      r.on_body = [&](std::string_view piece) {
        streamed += piece.size();
        return true;
      };
    }
    auto resp = send(r);
    EXPECT_EQ(resp.error, c.expected) << resp.error_text;
    if (c.expected == ErrorKind::TooLarge) {
      EXPECT_EQ(resp.error_text, fmt::format("the answer's body is larger than the limit of {} bytes", c.limit));
      EXPECT_LE(resp.body.size(), c.limit);
    } else {
      EXPECT_EQ(c.streamed ? streamed : resp.body.size(), c.body_size);
    }
  }
}

TEST(HttpLoopback, EverySpellingOfLoopbackAndNothingElse) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://localhost:3000/x", true},          {"http://LOCALHOST./", true},
      {"http://app.localhost/", true},            {"http://127.0.0.1/", true},
      {"http://127.255.0.9:80/", true},           {"http://[::1]:8080/", true},
      {"http://[::ffff:127.0.0.1]:1/", true},     {"http://[::FFFF:7f00:2]/", true},
      {"http://[::ffff:10.0.0.1]/", false},       {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},   {"http://128.0.0.1/", false},
      {"http://[::2]/", false},                   {"http://user:pw@127.0.0.1/", true},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(varnex::http::is_loopback_url(c.url), c.loopback) << c.url;
}

TEST_F(HttpClient, LoopbackIsNeverReachedThroughAProxy) {
  service_->script({{"method", "GET"}, {"path", "/direct"}, {"status", 200}, {"body", "direct"}, {"times", 30}});
  // A proxy on loopback that counts the connections made to it and answers each with 502.
  varnex::testing_support::HttpListener proxy([](const auto&) {
    auto answer = varnex::testing_support::HttpListener::reply(502, "");
    answer.close_after = true;
    return answer;
  });
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv https_proxy("https_proxy", proxy.url());
  ScopedEnv all_proxy("ALL_PROXY", proxy.url());
  const std::string port = std::to_string(service_->port());
  struct Case {
    std::string name;
    std::optional<std::string> no_proxy;
    std::string url;
    bool reaches_proxy;
  } cases[] = {
      {"127.0.0.1", std::nullopt, "http://127.0.0.1:" + port + "/direct", false},
      {"localhost", std::nullopt, "http://localhost:" + port + "/direct", false},
      {"another loopback address", std::nullopt, "http://127.0.0.2:" + port + "/direct", false},
      {"IPv6 loopback", std::nullopt, "http://[::1]:" + port + "/direct", false},
      {"IPv4 loopback written as IPv6", std::nullopt, "http://[::ffff:127.0.0.1]:" + port + "/direct", false},
      {"loopback with the user's own exceptions", "example.invalid", "http://127.0.0.1:" + port + "/direct", false},
      {"an outside host", std::nullopt, "http://example.invalid/", true},
      {"an outside host the user excepts", " example.invalid ", "http://example.invalid/", false},
  };
  // Alone, and through one client that has sent to every host before (it keeps what it learnt of each).
  const Client kept;
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (pass == 0 ? " alone" : " through a kept client"));
      ScopedEnv no_proxy("no_proxy", c.no_proxy);
      ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
      const int before = proxy.connections();
      Request r;
      r.url = c.url;
      r.timeout = 5000ms;
      r.connect_timeout = 5000ms;
      auto resp = pass == 0 ? send(r) : kept.send(r);
      EXPECT_EQ(proxy.connections() - before, c.reaches_proxy ? 1 : 0) << resp.error_text;
      if (c.reaches_proxy) {
        EXPECT_EQ(resp.status, 502);
      }
    }
  }
}

TEST(HttpAnswer, HeadersAreKeptAsSentBesideTheLowerCaseLookup) {
  HttpListener server([](const HttpListener::Request& r) -> HttpListener::Answer {
    if (r.target == "/interim") {
      // An interim answer's headers belong to it alone.
      return {{"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
               "HTTP/1.1 200 Fine\r\nContent-Length: 2\r\nX-Final: 2\r\n\r\nok"}};
    }
    if (r.target == "/bare") return {{"HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n"}};
    if (r.target == "/moved") return HttpListener::reply(302, "", {"Location: /elsewhere?a=1"});
    return HttpListener::reply(200, "ok", {"X-Mixed-Case: a", "set-cookie: one=1", "ETag: \"v1\"",
                                           "Set-Cookie: two=2"});
  });
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string path;
    int status;
    std::string reason;
    std::string sent_reason;
    Pairs header_list;
    std::string redirect_url;
  } cases[] = {
      {"/mixed", 200, "Answer", "Answer",
       {{"Content-Length", "2"}, {"X-Mixed-Case", "a"}, {"set-cookie", "one=1"}, {"ETag", "\"v1\""},
        {"Set-Cookie", "two=2"}},
       ""},
      {"/interim", 200, "Fine", "Fine", {{"Content-Length", "2"}, {"X-Final", "2"}}, ""},
      {"/bare", 204, "No Content", "", {{"Content-Length", "0"}}, ""},
      {"/moved", 302, "Answer", "Answer", {{"Content-Length", "0"}, {"Location", "/elsewhere?a=1"}},
       server.url("/elsewhere?a=1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.url = server.url(c.path);
    auto resp = send(r);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.reason, c.reason);
    EXPECT_EQ(resp.sent_reason, c.sent_reason);
    EXPECT_EQ(resp.header_list, c.header_list);
    EXPECT_EQ(resp.redirect_url, c.redirect_url);
    for (const auto& [name, value] : c.header_list) {
      const std::string lower = text::to_lower_ascii(name);
      EXPECT_EQ(resp.headers.count(lower), std::size_t(std::count_if(c.header_list.begin(), c.header_list.end(),
                                                                     [&](const auto& h) {
                                                                       return strcasecmp(h.first.c_str(),
                                                                                         name.c_str()) == 0;
                                                                     })))
          << name;
    }
  }
  // Repeated names are all kept by the lookup too, in order.
  Request r;
  r.url = server.url("/mixed");
  auto resp = send(r);
  auto [from, to] = resp.headers.equal_range("set-cookie");
  ASSERT_EQ(std::distance(from, to), 2);
  EXPECT_EQ(from->second, "one=1");
  EXPECT_EQ(std::next(from)->second, "two=2");
}

// A caller that reads no header still gets the answer's status, reason, body and where a redirect points; a
// redirect it asks to follow is followed; the header limits still hold.
TEST(HttpAnswer, AnAnswerReadWithoutItsHeadersKeepsEverythingElse) {
  HttpListener server([](const HttpListener::Request& r) -> HttpListener::Answer {
    if (r.target == "/moved") return HttpListener::reply(302, "", {"Location: /elsewhere?a=1"});
    if (r.target == "/huge") return HttpListener::reply(200, "ok", {"X-Big: " + std::string(1 << 20, 'a')});
    return HttpListener::reply(200, "at " + r.target, {"X-Mixed-Case: a", "ETag: \"v1\""});
  });
  struct Case {
    std::string path;
    bool follow;
    int status;
    std::string body;
    std::string redirect_url;
    ErrorKind error;
  } cases[] = {
      {"/plain", false, 200, "at /plain", "", ErrorKind::None},
      {"/moved", false, 302, "", server.url("/elsewhere?a=1"), ErrorKind::None},
      {"/moved", true, 200, "at /elsewhere?a=1", "", ErrorKind::None},
      {"/huge", false, 0, "", "", ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " followed" : ""));
    Request r;
    r.url = server.url(c.path);
    r.keep_headers = false;
    r.follow_redirects = c.follow;
    const auto resp = Client().send(r);
    EXPECT_EQ(resp.error, c.error) << resp.error_text;
    if (c.error != ErrorKind::None) continue;
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.reason, "Answer");
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.redirect_url, c.redirect_url);
    if (!c.follow) {
      EXPECT_TRUE(resp.headers.empty());
      EXPECT_TRUE(resp.header_list.empty());
    }
  }
}

// Headers larger than any server we talk to sends end the transfer as too large (not as a lack of memory, which
// reads as worth another try); headers just under the limits pass.
TEST(HttpAnswer, HeadersTooLargeAreReportedAsTooLarge) {
  std::string block;
  for (int i = 0; block.size() < kMaxHeaderBytes; ++i) block += fmt::format("X-Pad-{}: {}\r\n", i, std::string(1000, 'c'));
  block.resize(block.size() - 2);
  struct Case {
    const char* name;
    std::string header;
    ErrorKind kind;
    const char* says;
  } cases[] = {
      {"a 1 MB line", "X-Big: " + std::string(1 << 20, 'a'), ErrorKind::TooLarge, "header line longer than"},
      {"a line just over 100 KiB", "ETag: \"" + std::string(100 * 1024, 'b') + "\"", ErrorKind::TooLarge,
       "header line longer than"},
      {"a block over the limit", block, ErrorKind::TooLarge, "headers are larger than"},
      {"a 90 KiB line", "ETag: \"" + std::string(90 * 1024, 'b') + "\"", ErrorKind::None, ""},
  };
  for (const Case& c : cases) {
    HttpListener server([&](const HttpListener::Request&) { return HttpListener::reply(200, "ok", {c.header}); });
    http::Request req;
    req.url = server.url("/");
    bool streamed = false;
    req.on_body = [&](std::string_view) { return streamed = true; };
    const auto r = http::Client().send(req);
    EXPECT_EQ(r.error, c.kind) << c.name << ": " << r.error_text;
    EXPECT_NE(r.error_text.find(c.says), std::string::npos) << c.name << ": " << r.error_text;
    EXPECT_EQ(streamed, c.kind == ErrorKind::None) << c.name;
  }
}

TEST(HttpStallGuard, EndsATransferOnlyWhenNoByteMovesForItsLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds stall_limit;
    ErrorKind expected;
  } cases[] = {
      // Headers, then silence far beyond the guard.
      {"silent after its headers", {head, "abcdef"}, 8000ms, 500ms, ErrorKind::Timeout},
      // Silent before the answer begins at all.
      {"silent before answering", {"", head + "abcdef"}, 8000ms, 500ms, ErrorKind::Timeout},
      // A slow answer whose bytes keep moving runs longer than the guard in total.
      {"trickling", {head, "a", "b", "c", "d", "e", "f"}, 400ms, 1500ms, ErrorKind::None},
      // Without a guard a pause is only bounded by the time-out.
      {"no guard", {head, "abcdef"}, 1500ms, 0ms, ErrorKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpListener server([&](const HttpListener::Request&) { return HttpListener::Answer{c.pieces, c.pause}; });
    Request r;
    r.url = server.url("/answer");
    r.timeout = 20000ms;
    r.stall_limit = c.stall_limit;
    const auto started = std::chrono::steady_clock::now();
    auto resp = send(r);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(resp.error, c.expected) << resp.error_text;
    if (c.expected == ErrorKind::None) {
      EXPECT_EQ(resp.body, "abcdef");
    } else {
      EXPECT_NE(resp.error_text.find("no data"), std::string::npos) << resp.error_text;
      EXPECT_LT(took, 4000ms) << "the guard ends the transfer long before the server would have gone on";
    }
  }
}

TEST(HttpConnections, ConsecutiveCallsOfOneClientShareAConnection) {
  HttpListener server([](const HttpListener::Request& r) {
    return HttpListener::reply(200, r.method + " " + r.target + " " + r.body);
  });
  Client client;
  for (int i = 0; i < 20; ++i) {
    Request r;
    r.method = i % 2 ? "POST" : "GET";
    r.url = server.url("/call/" + std::to_string(i));
    if (i % 2) r.body = "body " + std::to_string(i);
    auto resp = client.send(r);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.body, r.method + " /call/" + std::to_string(i) + " " + r.body);
  }
  EXPECT_EQ(server.requests(), 20);
  EXPECT_EQ(server.connections(), 1);

  // A copy shares the connection; a client of its own does not.
  Client copy = client;
  Request r;
  r.url = server.url("/copy");
  ASSERT_TRUE(copy.send(r).ok());
  EXPECT_EQ(server.connections(), 1);
  ASSERT_TRUE(Client().send(r).ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpConnections, CallsFromTwoThreadsEachGetTheirOwnAnswer) {
  HttpListener server([](const HttpListener::Request& r) {
    return HttpListener::Answer{{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", r.target.size(),
                                             r.target)},
                                0ms};
  });
  Client client;
  std::mutex mutex;
  std::vector<std::string> failures;
  auto worker = [&](const std::string& name) {
    for (int i = 0; i < 30; ++i) {
      Request r;
      const std::string path = fmt::format("/{}/{}", name, i);
      r.url = server.url(path);
      auto resp = client.send(r);
      if (!resp.ok() || resp.body != path) {
        std::lock_guard lock(mutex);
        failures.push_back(fmt::format("{}: {} {}", path, resp.body, resp.error_text));
      }
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(server.requests(), 60);
  EXPECT_LE(server.connections(), 2);
}

TEST(HttpConnections, AConnectionTheServerClosedIsReplacedByANewOne) {
  struct Case {
    std::string name;
    bool says_close;  // "Connection: close" in the answer, or a silent close
  } cases[] = {{"announced close", true}, {"silent close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpListener server([&](const HttpListener::Request& r) {
      auto answer = HttpListener::reply(200, r.target, c.says_close ? std::vector<std::string>{"Connection: close"}
                                                                   : std::vector<std::string>{});
      answer.close_after = true;
      return answer;
    });
    Client client;
    for (int i = 0; i < 10; ++i) {
      Request r;
      r.method = i % 2 ? "PUT" : "GET";
      r.body = i % 2 ? "x" : "";
      r.url = server.url("/" + std::to_string(i));
      auto resp = client.send(r);
      ASSERT_TRUE(resp.ok()) << i << ": " << resp.error_text;
      EXPECT_EQ(resp.body, "/" + std::to_string(i));
    }
    EXPECT_EQ(server.connections(), 10);
  }
}

TEST(HttpConnections, ACallEndedEarlyLeavesTheClientUsable) {
  HttpListener server([](const HttpListener::Request& r) {
    if (r.target == "/big") return HttpListener::reply(200, std::string(300000, 'x'));
    return HttpListener::reply(200, "small");
  });
  Client client;
  Request big;
  big.url = server.url("/big");
  big.body_limit = 1000;
  EXPECT_EQ(client.send(big).error, ErrorKind::TooLarge);
  big.body_limit = kDefaultBodyLimit;
  big.on_body = [](std::string_view) { return false; };
  EXPECT_TRUE(client.send(big).ok());
  Request small;
  small.url = server.url("/small");
  for (int i = 0; i < 3; ++i) {
    auto resp = client.send(small);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.body, "small");
  }
  // The cut-off transfers could not leave their connection reusable; the small answers share one.
  EXPECT_LE(server.connections(), 3);
}

// A body read from a source goes out piece by piece with its Content-Length, also again from its start on a
// fresh connection, and never as one whole: no piece the source is asked for comes near the body's size. A
// source that fails ends the request with its text.
TEST(HttpBodySource, StreamsTheBodyInPiecesAndReportsAFailingSource) {
  std::mutex mutex;
  std::vector<std::string> heads;
  HttpListener server([&](const HttpListener::Request& r) {
    {
      std::lock_guard lock(mutex);
      heads.push_back(r.head);
    }
    // A server that closes says so: without the header the client may reuse the connection before the close
    // reaches it, and a body already under way then meets a broken pipe (a race of the test, not the client).
    const bool closing = r.target == "/closing";
    auto answer = HttpListener::reply(200, fmt::format("{} {}", r.body.size(), std::hash<std::string>{}(r.body)),
                                      closing ? std::vector<std::string>{"Connection: close"}
                                              : std::vector<std::string>{});
    answer.close_after = closing;
    return answer;
  });
  const std::uint64_t size = 3 * 1024 * 1024 + 7;
  auto byte_at = [](std::uint64_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xff); };
  std::string whole(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) whole[i] = byte_at(i);
  const std::string expected = fmt::format("{} {}", size, std::hash<std::string>{}(whole));

  std::size_t largest = 0;
  auto source = [&](std::optional<std::uint64_t> fail_at) {
    BodySource body;
    body.size = size;
    body.read = [&, fail_at](std::uint64_t offset, char* buffer, std::size_t capacity) -> Result<std::size_t> {
      if (fail_at && offset >= *fail_at) return err("disk gone");
      largest = std::max(largest, capacity);
      for (std::size_t i = 0; i < capacity; ++i) buffer[i] = byte_at(offset + i);
      return capacity;
    };
    return body;
  };
  Client client;
  for (const std::string target : {"/closing", "/closing", "/kept", "/kept"}) {
    SCOPED_TRACE(target);
    Request r;
    r.method = "PUT";
    r.url = server.url(target);
    r.headers = {{"Content-Type", ""}};
    r.body_source = source(std::nullopt);
    auto resp = client.send(r);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.body, expected);
  }
  EXPECT_LT(largest, std::size_t{1024 * 1024});
  {
    std::lock_guard lock(mutex);
    for (const auto& head : heads) {
      EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", size)), std::string::npos) << head;
      EXPECT_EQ(text::to_lower_ascii(head).find("content-type"), std::string::npos) << head;
      EXPECT_TRUE(head.starts_with("PUT ")) << head;
    }
  }

  Request failing;
  failing.method = "PUT";
  failing.url = server.url("/kept");
  failing.body_source = source(1024 * 1024);
  auto resp = client.send(failing);
  EXPECT_EQ(resp.error, ErrorKind::Other);
  EXPECT_EQ(resp.error_text, "reading the request body failed: disk gone");
}

TEST(HttpText, ReasonPhrasesAndEncoding) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(599), "");
  EXPECT_EQ(url_encode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
}

// A single-byte locale counts some bytes from 0x80 up as letters; an address still gets them encoded.
TEST(HttpText, EncodingIsTheSameInASingleByteLocale) {
  TempDir folder;
  process::Command make("localedef", {"-i", "fr_FR", "-f", "ISO-8859-1", (folder.path() / "fr_FR.ISO-8859-1").string()});
  make.stdin_mode = process::Stdio::Null;
  const auto made = process::run_streaming_command(make, "localedef");
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(made->success()) << "localedef could not make a Latin-1 locale (package locales): " << made->stderr;
  ScopedEnv path("LOCPATH", folder.path().string());
  locale_t latin1 = ::newlocale(LC_ALL_MASK, "fr_FR.ISO-8859-1", nullptr);
  ASSERT_NE(latin1, locale_t{}) << "the locale made in " << folder.path() << " could not be loaded";
  const locale_t before = ::uselocale(latin1);
  const bool a_letter = std::isalnum(0xE9) != 0;
  const std::string encoded = url_encode("caf\xE9 \xC9t\xE9");
  ::uselocale(before);
  ::freelocale(latin1);
  EXPECT_TRUE(a_letter) << "the locale takes 0xE9 for a letter, which is what this case is about";
  EXPECT_EQ(encoded, "caf%E9%20%C9t%E9");
}

}  // namespace
}  // namespace varnex::http
