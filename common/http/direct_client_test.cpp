// The direct client against a loopback listener that writes answers byte for byte: each way an answer can be
// framed, the ways one can break, connections kept or dropped, limits, time-outs and stops, and the requests it
// hands on to libcurl.
#include "common/http/direct_client.h"

#include "common/testing/http_listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <stop_token>
#include <thread>

namespace varnex::http {
namespace {

using testing_support::HttpListener;
using namespace std::chrono_literals;

// A request as the engine client makes them: the answer kept whole, its headers not.
Request plain(const std::string& url) {
  Request r;
  r.url = url;
  // Content decoding and kept headers would each send the request to libcurl, so both must be off
  // here or the tests would no longer exercise the direct path.
  r.decode_content = false;
  r.keep_headers = false;
  return r;
}

// The bytes go out exactly as given, so a case must write its own status line, framing and line
// ends. Splitting them into pieces with a pause lets a token arrive in halves, such as
// "Content-Le" and then "ngth: 5", which a reader must join again.
HttpListener::Answer raw(std::vector<std::string> pieces, bool close_after = false) {
  HttpListener::Answer a;
  a.pieces = std::move(pieces);
  a.pause = 20ms;
  a.close_after = close_after;
  return a;
}

// Every framing an answer may have reads to the same body; only answers that leave the connection in step with
// the server keep it for the next request.
TEST(DirectClientFraming, EachFramingGivesTheBodyAndKeepsTheConnectionOnlyWhenItCan) {
  // The bodies show which framing rule was applied. Chunks "3;x=y" and "2" give "hel" and "lo",
  // and size "A" is hexadecimal for the ten bytes of "hellohello". With a length of 3 beside a
  // chunk of 5, the full "hello" proves that the length was ignored. The 304 announces 99 bytes
  // that never follow, so a reader that waited for them would hang.
  struct Case {
    std::string name;
    HttpListener::Answer answer;
    int status;
    std::string body;
    bool kept;  // the second request goes on the same connection
  } cases[] = {
      {"length", raw({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}), 200, "hello", true},
      {"length in pieces", raw({"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhe", "llo"}), 200, "hello", true},
      {"chunked with an extension and a trailer",
       raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n", "2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n"}),
       200, "hello", true},
      {"chunked, size in capitals and pieces mid-line",
       raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r", "\nhellohello\r\n0", "\r\n\r\n"}), 200,
       "hellohello", true},
      {"both a length and chunks: the chunks count",
       raw({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}), 200,
       "hello", false},
      {"lines ended by LF alone", raw({"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi"}), 200, "hi", true},
      {"no length: up to the close", raw({"HTTP/1.1 200 OK\r\n\r\nuntil ", "the end"}, true), 200, "until the end",
       false},
      {"a length, and the server says it closes",
       raw({"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi"}, true), 200, "hi", false},
      {"HTTP/1.0 closes unless it says otherwise", raw({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"}, true), 200,
       "hi", false},
      {"HTTP/1.0 kept alive", raw({"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi"}), 200,
       "hi", true},
      {"no content", raw({"HTTP/1.1 204 No Content\r\n\r\n"}), 204, "", true},
      {"not modified, with the length of what it stands for",
       raw({"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n"}), 304, "", true},
      {"an interim answer first", raw({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"}),
       201, "ok", true},
      {"bytes past the answer", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 200 OK\r\n"}), 200, "hi",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpListener server([&](const HttpListener::Request&) { return c.answer; });
    // Both sends go through this one client, so the second can find the connection that the first
    // left behind.
    const DirectClient client;
    for (int i = 0; i < 2; ++i) {
      const Response r = client.send(plain(server.url("/x")));
      ASSERT_TRUE(r.ok()) << i << ": " << r.error_text;
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_TRUE(r.headers.empty());
    }
    // Two requests on one connection mean it was kept; two connections mean it was dropped after
    // the first answer. In the "bytes past the answer" case, reuse would let the leftover bytes be
    // taken for the start of the second answer.
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
  }
}

// What the request line and headers say, and the answer's reason as it was sent or else the standard one.
TEST(DirectClientFraming, TheRequestGoesOutWhole) {
  // Declared before the server, and so destroyed after it, because the handler writes to this
  // vector by reference.
  std::vector<HttpListener::Request> seen;
  HttpListener server([&](const HttpListener::Request& r) {
    seen.push_back(r);
    // This status line has no reason phrase, so sent_reason stays empty while reason falls back to
    // the standard "Not Found".
    if (r.method == "DELETE") return raw({"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"});
    return raw({"HTTP/1.1 200 Fine Thanks\r\nContent-Length: 0\r\n\r\n"});
  });
  const DirectClient client;
  // The query and its %20 must go out untouched, while the fragment after # is not sent to the
  // server.
  Request post = plain(server.url("/v1.41/containers/create?name=a%20b#frag"));
  post.method = "POST";
  post.body = R"({"Image":"x"})";
  post.headers = {{"Content-Type", "application/json"}};
  Request stop = plain(server.url("/v1.41/containers/a/stop"));
  stop.method = "POST";
  // The address has no path at all, and the request line must still carry "/".
  Request remove = plain(server.url(""));
  remove.method = "DELETE";
  // Declarators in one declaration are evaluated from left to right, so seen[0], seen[1] and
  // seen[2] are the create, stop and delete requests in that order.
  const Response created = client.send(post), stopped = client.send(stop), removed = client.send(remove);
  ASSERT_TRUE(created.ok() && stopped.ok() && removed.ok());
  EXPECT_EQ(created.reason, "Fine Thanks");
  EXPECT_EQ(removed.status, 404);
  EXPECT_EQ(removed.sent_reason, "");
  EXPECT_EQ(removed.reason, "Not Found");
  ASSERT_EQ(seen.size(), 3u);
  // Comparing the whole head fixes the header order too: Host, the caller's own headers, Accept,
  // then the length. The JSON body counts 13 bytes.
  EXPECT_EQ(seen[0].head, fmt::format("POST /v1.41/containers/create?name=a%20b HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                      "Content-Type: application/json\r\nAccept: */*\r\nContent-Length: 13\r\n\r\n",
                                      server.port()));
  EXPECT_EQ(seen[0].body, R"({"Image":"x"})");
  EXPECT_NE(seen[1].head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << "a POST without a body says so";
  EXPECT_TRUE(seen[2].head.starts_with("DELETE / HTTP/1.1\r\n")) << seen[2].head;
  // A DELETE without a body sends no length, unlike the POST without a body above.
  EXPECT_EQ(seen[2].head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(server.connections(), 1);
}

// Answers that break or go beyond their limits fail with the kind callers classify, keep the status when the
// answer had begun, and never leave their connection for the next request.
TEST(DirectClientFailures, BrokenAndOversizedAnswersFailAndTheClientGoesOn) {
  // This line has no end: with the 110 * 1024 bytes added in the table it holds 115640 bytes. That
  // is over the 102400 allowed for one line but under the 262144 allowed for all headers, so the
  // line limit is the one that trips.
  const std::string big_head = "HTTP/1.1 200 OK\r\n" + std::string(3000, 'x');
  // Some cases rest on exact numbers. Ten bytes promised and three sent leave the 7 in the error
  // text. Chunk size 400 is hexadecimal for 1024, which just fills the limit, so the next chunk of
  // one byte breaks it. A Content-Length of 1025 fails on the header alone, as no body follows.
  // Eighteen f digits do not fit in 64 bits and get the same error as a size that is no number.
  struct Case {
    std::string name;
    HttpListener::Answer answer;
    ErrorKind kind;
    int status;  // 0: no answer had begun
    std::string text;  // the beginning of the error text
  } cases[] = {
      {"nothing at all", raw({}, true), ErrorKind::Other, 0, "Empty reply from server"},
      {"not HTTP", raw({"SSH-2.0-OpenSSH_9.2\r\n"}, true), ErrorKind::Other, 0, "the server's answer is not HTTP/1.x"},
      {"closed in the headers", raw({"HTTP/1.1 200 OK\r\nContent-Le"}, true), ErrorKind::Other, 200,
       "the connection closed within the answer's headers"},
      {"body broke off", raw({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true), ErrorKind::Other, 200,
       "transfer closed with 7 bytes remaining to read"},
      {"chunks broke off", raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, true),
       ErrorKind::Other, 200, "transfer closed with outstanding read data remaining"},
      {"a chunk size that is no number",
       raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}), ErrorKind::Other, 200,
       "a chunk's size is not a hexadecimal number"},
      {"a chunk size past any body", raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n"}),
       ErrorKind::Other, 200, "a chunk's size is not a hexadecimal number"},
      {"a chunk longer than its size",
       raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"}), ErrorKind::Other, 200,
       "a chunk does not end where its size says"},
      {"two lengths", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"}), ErrorKind::Other,
       200, "the answer's Content-Length is not one size"},
      {"a length that is no number", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab"}), ErrorKind::Other, 200,
       "the answer's Content-Length is not one size"},
      {"a length over the limit", raw({"HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n"}), ErrorKind::TooLarge, 200,
       "the answer's body is larger than the limit of 1024 bytes"},
      {"chunks over the limit",
       raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') + "\r\n1\r\na\r\n"}),
       ErrorKind::TooLarge, 200, "the answer's body is larger than the limit of 1024 bytes"},
      {"up to the close, over the limit", raw({"HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'a')}, true),
       ErrorKind::TooLarge, 200, "the answer's body is larger than the limit of 1024 bytes"},
      {"one header line over libcurl's limit", raw({big_head + std::string(110 * 1024, 'x')}), ErrorKind::TooLarge, 200,
       "the answer has a header line longer than the limit of 102400 bytes"},
      {"headers over the limit", raw({"HTTP/1.1 200 OK\r\n" + [] {
                                        std::string lines;
                                        // Each line is 1009 bytes, well within the line limit, but
                                        // 300 of them make 302700 bytes and pass the limit for the
                                        // headers as a whole.
                                        for (int i = 0; i < 300; ++i) lines += "X-Pad: " + std::string(1000, 'p') + "\r\n";
                                        return lines;
                                      }()}),
       ErrorKind::TooLarge, 200, "the answer's headers are larger than the limit of 262144 bytes"},
      {"interim answers without end", raw({[] {
         std::string interim;
         // One interim answer is 25 bytes, so 12000 make 300000. The limit has to count across
         // interim answers, or a server could keep the client reading them forever. The status
         // reported is that of the last answer begun, 100.
         for (int i = 0; i < 12000; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
         return interim;
       }()}),
       ErrorKind::TooLarge, 100, "the answer's headers are larger than the limit of 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same server gives a sound answer at /good, so the second request shows whether the
    // client has recovered from the first.
    HttpListener server([&](const HttpListener::Request& r) {
      return r.target == "/good" ? HttpListener::reply(200, "good") : c.answer;
    });
    const DirectClient client;
    Request bad = plain(server.url("/bad"));
    bad.body_limit = 1024;
    const Response r = client.send(bad);
    EXPECT_EQ(r.error, c.kind) << r.error_text;
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.error_text.starts_with(c.text)) << r.error_text;
    const Response after = client.send(plain(server.url("/good")));
    ASSERT_TRUE(after.ok()) << after.error_text;
    EXPECT_EQ(after.body, "good");
    // The count also shows that the failed request was not sent again, since a retry would have
    // opened a third connection.
    EXPECT_EQ(server.connections(), 2) << "the failed answer's connection is not used again";
  }
}

// A kept connection the server closed while it was idle, or closes as the request arrives, costs the caller
// nothing: the request goes once more on a new connection. A new connection that gets no answer is not tried
// again.
TEST(DirectClientConnections, AKeptConnectionTheServerClosedIsReplacedOnce) {
  // In the first case each of the three sends opens its own connection. In the second, request 0
  // is answered on connection 1, request 1 is read there and dropped, then repeated on connection
  // 2, where request 2 follows: four requests over two connections.
  struct Case {
    std::string name;
    bool close_idle;        // each answer is followed by a close the answer does not announce
    bool drop_second;       // the second request is read and the connection dropped without an answer
    int requests, connections;
  } cases[] = {
      {"closed while idle", true, false, 3, 3},
      {"closed as the request arrives", false, true, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This counts requests as they arrive, not sends, so the repeated request is number three and
    // gets a normal answer.
    int seen = 0;
    HttpListener server([&](const HttpListener::Request& r) {
      ++seen;
      if (c.drop_second && seen == 2) return raw({}, true);
      // The target is echoed as the body, so an answer matched to the wrong request would show.
      auto answer = HttpListener::reply(200, r.target);
      answer.close_after = c.close_idle;
      return answer;
    });
    const DirectClient client;
    for (int i = 0; i < 3; ++i) {
      if (c.close_idle) std::this_thread::sleep_for(50ms);  // the server's close has arrived
      const Response r = client.send(plain(server.url("/" + std::to_string(i))));
      ASSERT_TRUE(r.ok()) << i << ": " << r.error_text;
      EXPECT_EQ(r.body, "/" + std::to_string(i));
    }
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(server.connections(), c.connections);
  }
  // The connection is new here, so an idle close cannot explain the silence, and the request count
  // must stay at one.
  HttpListener silent([](const HttpListener::Request&) { return raw({}, true); });
  const Response r = DirectClient().send(plain(silent.url("/")));
  EXPECT_EQ(r.error_text, "Empty reply from server");
  EXPECT_EQ(silent.requests(), 1);
}

TEST(DirectClientLimits, AnAnswerThatDoesNotComeEndsByTheTimeOutOrTheStopToken) {
  HttpListener server([](const HttpListener::Request&) {
    HttpListener::Answer a;
    // The headers and two of the four body bytes come at once and the rest only after the pause,
    // so both sends below are cut off in the middle of a body.
    a.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", "cd"};
    a.pause = 5s;
    return a;
  });
  const DirectClient client;
  Request timed = plain(server.url("/"));
  timed.timeout = 300ms;
  // Both sends are measured from this one moment. They should take about 500 ms together, and the
  // 3 s bound lies below the 5 s pause, so passing means neither waited for the second piece.
  const auto start = std::chrono::steady_clock::now();
  const Response late = client.send(timed);
  EXPECT_EQ(late.error, ErrorKind::Timeout) << late.error_text;
  EXPECT_TRUE(late.error_text.starts_with("Operation timed out after ")) << late.error_text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  std::stop_source source;
  Request stoppable = plain(server.url("/"));
  // Zero sets no time-out, which leaves the stop token as the only thing to end this send before
  // the answer is complete.
  stoppable.timeout = 0ms;
  stoppable.stop = source.get_token();
  // The thread is declared after the source it refers to, so it is joined before the source is
  // destroyed. Its delay lets the send get under way first.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const Response stopped = client.send(stoppable);
  EXPECT_EQ(stopped.error, ErrorKind::Cancelled) << stopped.error_text;
  // A stop request cannot be withdrawn, so sending with the same token again is refused up front,
  // with a text of its own.
  EXPECT_EQ(client.send(stoppable).error_text, "the request was cancelled before it was sent");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(DirectClientLimits, NobodyListeningIsAConnectFailure) {
  std::uint16_t port = 0;
  // The call fills in port with the one it was given, which the address below needs after the
  // socket is closed.
  const int fd = testing_support::listen_on_loopback(port);
  ::close(fd);  // the port is free now, and nothing listens on it
  const Response r = DirectClient().send(plain(fmt::format("http://127.0.0.1:{}/", port)));
  EXPECT_EQ(r.error, ErrorKind::Connect) << r.error_text;
  EXPECT_EQ(r.status, 0);
}

// What is not spoken here goes through libcurl, answered as Client answers it.
TEST(DirectClientHandsOn, RequestsThatAskForMoreGoThroughLibcurl) {
  HttpListener server([](const HttpListener::Request& r) {
    if (r.target == "/moved") return HttpListener::reply(302, "", {"Location: /there"});
    return HttpListener::reply(200, "at " + r.target, {"X-Seen: yes"});
  });
  const DirectClient client;
  Request headers = plain(server.url("/a"));
  headers.keep_headers = true;
  // The server sends "X-Seen" and the lookup asks for "x-seen", so header names must match
  // whatever their case.
  EXPECT_EQ(client.send(headers).header("x-seen"), "yes");
  Request follow = plain(server.url("/moved"));
  follow.follow_redirects = true;
  // The body names the target that was finally served, which proves the redirect was followed.
  EXPECT_EQ(client.send(follow).body, "at /there");
  Request streamed = plain(server.url("/b"));
  std::string pieces;
  // The pieces are joined because the body may come in any number of calls; returning true lets
  // the transfer go on.
  streamed.on_body = [&](std::string_view piece) {
    pieces += piece;
    return true;
  };
  EXPECT_TRUE(client.send(streamed).ok());
  EXPECT_EQ(pieces, "at /b");
  Request framed = plain(server.url("/c"));
  // The direct path writes Content-Length itself, so a caller who sets that header takes over the
  // framing and the request is handed on.
  framed.headers = {{"Content-Length", "0"}};
  EXPECT_EQ(client.send(framed).body, "at /c");
}

}  // namespace
}  // namespace varnex::http
