// The client against canned engine answers: the hosted-service stand-in plays the engine's answers and records
// what was asked; a small raw listener plays what the stand-in cannot (an answer that breaks off, a stream that
// stays open). The real engine is exercised by the runtime tests.
#include "common/docker/docker_client.h"

#include "common/testing/docker_frames.h"
#include "common/testing/http_listener.h"
#include "common/testing/service_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace varnex::docker {
namespace {

using testing_support::docker_stream_frame;
using testing_support::HttpListener;
using testing_support::ServiceSuite;
using namespace std::chrono_literals;
using nlohmann::json;

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, and then a
// terminating NUL that its return value leaves out. The buffer therefore has one extra byte, and
// the resize drops it. For 4 bytes the size is 4 * ((4 + 2) / 3) + 1 = 9, and 8 characters remain.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Asking rfind for a match no later than index 0 compares the beginning only, so a long text is
// not searched. An empty prefix matches.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A loopback listener that answers GET /version with an engine of API 1.41 and every other request with the
// given bytes, then either closes the connection or keeps it open until the listener is destroyed.
class RawEngine {
 public:
  struct Answer {
    std::string bytes;       // written as they are (status line and headers included); empty: write nothing
    bool keep_open = false;  // after writing, wait for the client to leave instead of closing
  };

  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread is started in the body, when every member that serve() reads
  // has been initialised.
  explicit RawEngine(Answer answer) : answer_(std::move(answer)) {
    listener_ = varnex::testing_support::listen_on_loopback(port_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The join must come before the close. Otherwise serve() could still poll a descriptor that is
  // closed, or that has since been given to another socket.
  ~RawEngine() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits for `fd` to become readable, giving up when the listener stops.
  bool readable(int fd) {
    // The flag is looked at again after each wait of at most 50 ms, which bounds how long the
    // destructor's join waits here. A hang-up also makes poll return a positive count, so the
    // caller's read is what finds out that the client left.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // Connections are served one after another on the single thread, one request each. An answer
  // kept open therefore holds up later connections until its client leaves. The version query and
  // the call under test arrive on separate connections, because the version answer closes its own.
  void serve() {
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      // The blank line that ends the headers is searched for in everything received so far, so it
      // is found even when two reads split it. A request body is not waited for, and a client that
      // leaves early ends the loop with whatever had arrived.
      while (request.find("\r\n\r\n") == std::string::npos && readable(fd)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (starts_with(request, "GET /version ")) {
        const std::string body = R"({"Version":"20.10.24","ApiVersion":"1.41"})";
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      } else {
        // With empty `bytes` nothing is sent, and together with `keep_open` this plays an engine
        // that accepts a request and never begins to answer.
        write_all(fd, answer_.bytes);
        // Until the client hangs up (a read of 0) or the listener stops.
        while (answer_.keep_open && readable(fd) && ::read(fd, buf, sizeof buf) > 0) {
        }
      }
      ::close(fd);
    }
  }

  // send may accept only part of the bytes, so the view shrinks until nothing is left.
  // MSG_NOSIGNAL turns a write to a client that hung up into an error return; without it SIGPIPE
  // would end the whole test process.
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Set by the destroying thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Tests share the suite's `service_`, which holds both the scripted answers and the record of
// requests. A test that plays several engines in a loop has to reset it on each turn, or answers
// and counts of the previous case would leak into the next.
class DockerClientTest : public ServiceSuite {
 protected:
  // The stand-in playing an engine whose version report names `api_version`.
  static void engine_speaks(const std::string& api_version) {
    // Each new client asks for the version by itself, so the answer is scripted for more than one
    // use.
    service_->script({{"method", "GET"}, {"path", "/version"}, {"times", 5},
                      {"json", {{"Version", "test"}, {"ApiVersion", api_version}, {"MinAPIVersion", "1.12"}}}});
  }
  // Every call makes a new client that has not yet learnt a version. ASSERT_TRUE needs a function
  // returning void, so a failed connect is recorded with EXPECT_TRUE here.
  static DockerClient client(ClientOptions options = {}) {
    auto c = DockerClient::connect("tcp://127.0.0.1:" + std::to_string(service_->port()), options);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.value();
  }
  // Gives the recorded requests for one path as a JSON array. Its size is the number of calls
  // made, and each entry holds what the tests compare, such as `query`, `headers` and `bodySize`.
  static json requests(const std::string& path) { return service_->get("requests?path=" + path); }

};

// Nothing listens at these addresses, yet the accepted ones connect successfully: connect() only
// checks and rewrites the address, and an unreachable engine shows at the first call. This is also
// why port 0 passes.
TEST(DockerClientConnect, TakesTheEnginesTcpAddressAndRefusesOtherSchemes) {
  struct Case {
    std::string url;
    std::string base;  // empty: refused
    std::string error;
  } cases[] = {
      {"tcp://127.0.0.1:2375", "http://127.0.0.1:2375", ""},
      {"tcp://[::1]:2375", "http://[::1]:2375", ""},
      {"http://localhost:2375/", "http://localhost:2375", ""},
      {"tcp://localhost:0", "http://localhost:0", ""},
      {"unix:///var/run/docker.sock", "", "Unsupported URI scheme unix:///var/run/docker.sock"},
      {"https://127.0.0.1:2376", "", "Unsupported URI scheme https://127.0.0.1:2376"},
      {"tcp://", "", "Invalid engine address tcp://"},
      {"tcp://a@b:1", "", "Invalid engine address tcp://a@b:1"},
  };
  for (const auto& c : cases) {
    auto client = DockerClient::connect(c.url);
    if (c.base.empty()) {
      ASSERT_FALSE(client.ok()) << c.url;
      EXPECT_EQ(client.error(), c.error);
    } else {
      ASSERT_TRUE(client.ok()) << c.url << ": " << client.error();
      EXPECT_EQ(client->base_url(), c.base);
      EXPECT_EQ(client->engine_url(), c.url);
      EXPECT_EQ(client->request_timeout(), 120s);
    }
  }
}

// The client speaks the engine's version up to its own highest, 1.52. An engine of 1.41 gets paths
// under /v1.41, while one of 1.60 is still asked under /v1.52.
TEST_F(DockerClientTest, PathsCarryTheNegotiatedVersionLearntOnce) {
  struct Case {
    std::string engine;
    std::string prefix;
  } cases[] = {{"1.41", "/v1.41"}, {"1.52", "/v1.52"}, {"1.60", "/v1.52"}};
  for (const auto& c : cases) {
    // Without the reset the request count checked at the end of the turn would include the version
    // queries of earlier engines.
    service_->reset();
    engine_speaks(c.engine);
    service_->script({{"method", "GET"}, {"path", c.prefix + "/containers/abc/json"}, {"times", 2},
                      {"json", {{"Id", "abc"}, {"Name", "/orchestrator"}}}});
    // The learnt version belongs to the client, so both inspections must go through this one
    // object. Calling client() inside the inner loop would ask for the version twice.
    auto engine = client();
    for (int i = 0; i < 2; ++i) {
      auto inspected = engine.inspect_container("abc");
      ASSERT_TRUE(inspected.ok()) << c.engine << ": " << inspected.error();
      EXPECT_EQ(inspected->name, "/orchestrator");
    }
    // Dropping the first two characters turns "/v1.41" into "1.41".
    EXPECT_EQ(engine.api_version()->text(), c.prefix.substr(2));
    EXPECT_EQ(requests("/version").size(), 1u) << c.engine << ": the version is asked once per client";
  }
}

// Uses a listener that counts requests and connections, which shows whether the client reuses its
// connection, something the answers alone cannot tell.
TEST(DockerClientConnections, ConsecutiveCallsAndCopiesShareOneConnection) {
  HttpListener engine([](const HttpListener::Request& r) {
    if (r.target == "/version") return HttpListener::reply(200, R"({"Version":"20.10.24","ApiVersion":"1.41"})");
    if (r.target == "/_ping") return HttpListener::reply(200, "OK");
    if (r.target.starts_with("/v1.41/containers/json")) return HttpListener::reply(200, R"([{"Id":"abc"}])");
    if (r.target.starts_with("/v1.41/containers/abc/json")) return HttpListener::reply(200, R"({"Id":"abc"})");
    // A path without the version prefix, or with a wrong one, ends here and fails the calls below.
    return HttpListener::reply(404, R"({"message":"no such thing"})");
  });
  auto connected = DockerClient::connect("tcp://127.0.0.1:" + std::to_string(engine.port()));
  ASSERT_TRUE(connected.ok()) << connected.error();
  const DockerClient client = connected.value();
  // The copy is made before any request is sent. What it later knows of the version and the
  // connection can thus come only from state shared with the original, not from values copied at
  // this point.
  const DockerClient copy = client;
  for (int i = 0; i < 5; ++i) {
    // Even turns use the original and odd turns the copy, so consecutive turns always switch
    // between the two.
    const DockerClient& c = i % 2 ? copy : client;
    ASSERT_TRUE(c.ping().ok());
    auto listed = c.list_containers({});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    auto inspected = c.inspect_container("abc");
    ASSERT_TRUE(inspected.ok()) << inspected.error();
  }
  EXPECT_EQ(engine.requests(), 16);  // the version once, then three calls five times
  // Separate connections per copy would give 2 here, and a new connection per call would give 16.
  EXPECT_EQ(engine.connections(), 1);
}

// The ping goes to the bare path /_ping. It needs no version prefix, so the engine must not be
// asked for its version at all.
TEST_F(DockerClientTest, APingNeedsNoNegotiation) {
  service_->script({{"method", "GET"}, {"path", "/_ping"}, {"body", "OK"}});
  auto answer = client().ping();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "OK");
  EXPECT_EQ(requests("/version").size(), 0u);
}

TEST_F(DockerClientTest, AVersionReportWithoutAReadableApiVersionSettlesNothing) {
  // Two answers are needed: one for the explicit version() call, and one for the negotiation that
  // list_containers() starts because the first report left no version to remember.
  service_->script({{"method", "GET"}, {"path", "/version"}, {"times", 2}, {"json", {{"Version", "odd"}}}});
  auto engine = client();
  // The report itself is a success, as its missing members merely read as absent. Only a call that
  // must build a versioned path fails.
  auto report = engine.version();
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->version, "odd");
  auto listed = engine.list_containers({});
  ASSERT_FALSE(listed.ok());
  // Nothing follows the colon because the report had no version text to quote.
  EXPECT_EQ(listed.error(), "Failed to parse API version: ");
}

// The first container is complete and the second lacks most members, so the test covers both the
// values read and the difference between an absent member and an empty one.
TEST_F(DockerClientTest, ListsContainersWithJsonFiltersInTheQuery) {
  engine_speaks("1.41");
  service_->script({{"method", "GET"},
                    {"path", "/v1.41/containers/json"},
                    {"json", json::parse(R"J([
                      {"Id": "0123456789abcdef", "Names": ["/orchestrator"], "Image": "varnex/orchestrator:test",
                       "State": "running", "Status": "Up 2 minutes (healthy)", "Created": 1714558830,
                       "Ports": [{"IP": "127.0.0.1", "PrivatePort": 8080, "PublicPort": 18080, "Type": "tcp"},
                                 {"PrivatePort": 9090, "Type": "tcp"}]},
                      {"Names": ["/varnex_sandbox_workspace"], "State": "exited"}])J")}});
  ListContainersOptions options;
  options.all = true;
  options.filters = {{"name", {"orchestrator", "varnex_sandbox"}}};
  auto listed = client().list_containers(options);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const auto& first = (*listed)[0];
  EXPECT_EQ(first.id, "0123456789abcdef");
  EXPECT_EQ(first.names, std::vector<std::string>{"/orchestrator"});
  EXPECT_EQ(first.status, "Up 2 minutes (healthy)");
  EXPECT_EQ(first.created, 1714558830);
  // The check for presence comes first, since the size may only be asked of a list that is there.
  // ASSERT stops the test before the element accesses below.
  ASSERT_TRUE(first.ports && first.ports->size() == 2);
  EXPECT_EQ((*first.ports)[0].public_port, 18080);
  // The second port has only a private number. Its address and public port must read as absent,
  // not as an empty text and 0.
  EXPECT_EQ((*first.ports)[1].ip, std::nullopt);
  EXPECT_EQ((*first.ports)[1].public_port, std::nullopt);
  const auto& second = (*listed)[1];
  EXPECT_EQ(second.id, std::nullopt);
  EXPECT_EQ(second.status, std::nullopt);

  auto seen = requests("/v1.41/containers/json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"]["all"], "true");
  // Options left at their defaults are sent too, so `size` appears although the test never set it.
  EXPECT_EQ(seen[0]["query"]["size"], "false");
  // The filters travel as JSON text inside one query parameter. Parsing both sides compares their
  // content and ignores spacing and the order of keys.
  EXPECT_EQ(json::parse(seen[0]["query"]["filters"].get<std::string>()),
            json::parse(R"({"name": ["orchestrator", "varnex_sandbox"]})"));
}

// Each case provokes one kind of failure and compares its text. The first three are answers the
// engine completed, the others are failures of time or transport.
TEST_F(DockerClientTest, FailuresAreWordedAsCallersRecogniseThem) {
  engine_speaks("1.41");
  service_->script({{"method", "GET"}, {"path", "/v1.41/containers/gone/json"}, {"status", 404},
                    {"json", {{"message", "No such container: gone"}}}});
  // This body is not JSON, so the message is the body itself, with its final newline trimmed away.
  service_->script({{"method", "GET"}, {"path", "/v1.41/containers/broken/json"}, {"status", 500},
                    {"body", "boom\n"}});
  service_->script({{"method", "GET"}, {"path", "/v1.41/containers/html/json"}, {"body", "<html>"}});
  // The delay is ten times the 300 ms limit given to this call, so a slow machine does not turn
  // the time-out into a success.
  service_->script({{"method", "GET"}, {"path", "/v1.41/containers/slow/json"}, {"delayMs", 3000}, {"json", json::object()}});
  service_->script({{"method", "GET"}, {"path", "/v1.41/containers/dropped/json"}, {"drop", true}});
  // The headers promise 100 bytes but only the 6 bytes of `{"Id":` follow before the connection
  // closes. The status line has arrived by then, so this counts as a broken body and not as a
  // request without an answer.
  RawEngine cut_short({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"Id\":"});

  // No engine is expected on port 1 of the loopback address, so the connection attempt is refused.
  // connect() itself still succeeds.
  auto nobody = DockerClient::connect("tcp://127.0.0.1:1").value();
  auto cut = DockerClient::connect(cut_short.url()).value();
  const auto engine = client();
  CallOptions short_limit;
  short_limit.timeout = 300ms;
  // The calls run while the array is being initialised, in the order of its entries, and the loop
  // afterwards only inspects the stored results.
  struct Case {
    std::string name;
    Result<ContainerInspect> result;
    std::string text;  // the whole error text, or its beginning when `prefix`
    bool prefix = false;
  } cases[] = {
      {"engine refused", engine.inspect_container("gone"), "Docker responded with status code 404: No such container: gone"},
      {"plain error body", engine.inspect_container("broken"), "Docker responded with status code 500: boom"},
      {"not JSON", engine.inspect_container("html"), "Failed to deserialize JSON: ", true},
      {"too slow", engine.inspect_container("slow", {}, short_limit), "Timeout error"},
      {"dropped", engine.inspect_container("dropped"), "Error in the hyper legacy client: client error (SendRequest)", true},
      {"nobody listening", nobody.inspect_container("x"), "Error in the hyper legacy client: client error (Connect)", true},
      {"body broke off", cut.inspect_container("x"), "error reading a body from connection", true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    // Where the transport adds its own detail after the fixed text, or the parser its own message,
    // only the beginning can be compared.
    if (c.prefix) {
      EXPECT_TRUE(starts_with(c.result.error(), c.text)) << c.name << ": " << c.result.error();
    } else {
      EXPECT_EQ(c.result.error(), c.text) << c.name;
    }
  }
}

TEST_F(DockerClientTest, StopsRemovesAndTagsWithTheirOptions) {
  engine_speaks("1.41");
  service_->script({{"method", "POST"}, {"path", "/v1.41/containers/abc/stop"}, {"status", 204}});
  // The engine answers 304 when the container is not running, and stop_container() must report
  // that as success.
  service_->script({{"method", "POST"}, {"path", "/v1.41/containers/idle/stop"}, {"status", 304}});
  service_->script({{"method", "DELETE"}, {"path", "/v1.41/containers/abc"}, {"status", 204}});
  service_->script({{"method", "DELETE"}, {"path", "/v1.41/containers/gone"}, {"status", 404},
                    {"json", {{"message", "No such container: gone"}}}});
  service_->script({{"method", "POST"}, {"path", "/v1.41/images/busybox:1/tag"}, {"status", 201}});
  // The image name contains a registry port and slashes. The path scripted here shows that they
  // are sent as they stand, without percent-encoding.
  service_->script({{"method", "GET"}, {"path", "/v1.41/images/127.0.0.1:5000/varnex/sandbox:test/json"},
                    {"json", {{"Id", "sha256:feed"}, {"RepoTags", {"127.0.0.1:5000/varnex/sandbox:test"}}}}});
  const auto engine = client();

  StopContainerOptions stop;
  stop.t = 10;
  EXPECT_TRUE(engine.stop_container("abc", stop).ok());
  EXPECT_TRUE(engine.stop_container("idle").ok()) << "already stopped counts as stopped";
  RemoveContainerOptions force;
  force.v = true;
  force.force = true;
  EXPECT_TRUE(engine.remove_container("abc", force).ok());
  auto gone = engine.remove_container("gone", force);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Docker responded with status code 404: No such container: gone");
  EXPECT_EQ(gone.error_code(), 404) << "callers decide on the engine's status, not on the text";
  auto unreachable = DockerClient::connect("tcp://127.0.0.1:1").value().remove_container("gone", force);
  ASSERT_FALSE(unreachable.ok());
  // No engine answered, so there is no status to carry. The 0 lets callers tell this from a
  // container that is really gone, which gives 404 for the same call.
  EXPECT_EQ(unreachable.error_code(), 0);
  EXPECT_TRUE(engine.tag_image("busybox:1", {"varnex/test", "copy"}).ok());
  auto image = engine.inspect_image("127.0.0.1:5000/varnex/sandbox:test");
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->id, "sha256:feed");

  // Whole query objects are compared here and below, so a parameter that is missing, extra or
  // differently spelled fails the test. In the removal `link` is sent as "false" although it was
  // not set.
  EXPECT_EQ(requests("/v1.41/containers/abc/stop")[0]["query"], json({{"t", "10"}}));
  EXPECT_EQ(requests("/v1.41/containers/abc")[0]["query"], json({{"v", "true"}, {"force", "true"}, {"link", "false"}}));
  EXPECT_EQ(requests("/v1.41/images/busybox:1/tag")[0]["query"], json({{"repo", "varnex/test"}, {"tag", "copy"}}));
}

TEST_F(DockerClientTest, LogsAreDemultiplexedUnlessTheContainerHasATty) {
  const std::string multiplexed =
      docker_stream_frame(1, "2024-05-01T10:20:30.123456789Z started worker\n") + docker_stream_frame(2, "warn\n");
  struct Case {
    std::string name;
    std::string engine;
    // When absent, no inspect answer is scripted and the test demands that none was asked for.
    std::optional<bool> tty;          // the inspect answer, when the engine is asked
    std::string content_type;
    std::string body;
    // Consecutive pieces of the same stream count once.
    std::vector<LogStream> streams;   // what comes out
    std::string joined;
  } cases[] = {
      {"old engine, no TTY", "1.41", false, "application/octet-stream", multiplexed,
       {LogStream::StdOut, LogStream::StdErr}, "2024-05-01T10:20:30.123456789Z started worker\nwarn\n"},
      {"old engine, TTY", "1.41", true, "application/octet-stream", "raw output\r\n", {LogStream::Console},
       "raw output\r\n"},
      {"new engine says multiplexed", "1.45", std::nullopt, "application/vnd.docker.multiplexed-stream", multiplexed,
       {LogStream::StdOut, LogStream::StdErr}, "2024-05-01T10:20:30.123456789Z started worker\nwarn\n"},
      {"new engine says raw", "1.45", std::nullopt, "application/vnd.docker.raw-stream", "raw output", {LogStream::Console},
       "raw output"},
  };
  for (const auto& c : cases) {
    service_->reset();
    engine_speaks(c.engine);
    const std::string prefix = "/v" + c.engine;
    if (c.tty) {
      service_->script({{"method", "GET"}, {"path", prefix + "/containers/orch/json"},
                        {"json", {{"Id", "orch"}, {"Config", {{"Tty", *c.tty}}}}}});
    }
    service_->script({{"method", "GET"}, {"path", prefix + "/containers/orch/logs"},
                      {"headers", {{"content-type", c.content_type}}}, {"bodyBase64", base64(c.body)}});
    LogsOptions options;
    options.follow = true;
    options.show_stdout = true;
    options.show_stderr = true;
    options.timestamps = true;
    options.since = 1714558770;
    std::vector<LogStream> streams;
    std::string joined;
    auto done = client().logs("orch", options, [&](LogOutput&& out) {
      // The client may deliver one stream's output in several pieces. Recording only changes of
      // stream keeps the expectation independent of how the bytes were split.
      if (streams.empty() || streams.back() != out.stream) streams.push_back(out.stream);
      joined += out.bytes;
      // Returning true asks for the next piece.
      return true;
    });
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error();
    EXPECT_EQ(streams, c.streams) << c.name;
    EXPECT_EQ(joined, c.joined) << c.name;
    EXPECT_EQ(requests(prefix + "/containers/orch/json").size(), c.tty ? 1u : 0u) << c.name;
    // `until` and `tail` were left alone and are still sent, as "0" and "all".
    EXPECT_EQ(requests(prefix + "/containers/orch/logs")[0]["query"],
              json({{"follow", "true"}, {"stdout", "true"}, {"stderr", "true"}, {"since", "1714558770"},
                    {"until", "0"}, {"timestamps", "true"}, {"tail", "all"}}))
        << c.name;
  }
}

// The body holds two events, one per line, and the second lacks several members. When the body
// ends, the call returns success, because an ended stream is not an error.
TEST_F(DockerClientTest, EventsArriveOneByOneAndTheCallEndsWithTheStream) {
  engine_speaks("1.41");
  service_->script({{"method", "GET"}, {"path", "/v1.41/events"}, {"headers", {{"content-type", "application/json"}}},
                    {"body",
                     R"({"Type":"container","Action":"start","Actor":{"ID":"abc","Attributes":{"name":"orchestrator","image":"x"}},"scope":"local","time":1714558830,"timeNano":1714558830000000001})"
                     "\n"
                     R"({"Type":"container","Action":"health_status: healthy","Actor":{"ID":"def","Attributes":{"name":"varnex_sandbox_workspace"}}})"
                     "\n"}});
  EventsOptions options;
  options.filters = {{"type", {"container"}}, {"event", {"start", "die", "stop", "kill", "health_status", "create"}}};
  std::vector<EventMessage> seen;
  auto done = client().events(options, [&](EventMessage&& e) {
    seen.push_back(std::move(e));
    return true;
  });
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].action, "start");
  EXPECT_EQ(seen[0].actor->attributes.at("name"), "orchestrator");
  // This value is far above 2^53, so reading it through a double would lose the final 1. It must
  // be read as a 64-bit integer.
  EXPECT_EQ(seen[0].time_nano, 1714558830000000001);
  EXPECT_EQ(seen[1].action, "health_status: healthy");
  EXPECT_EQ(seen[1].time, std::nullopt);
  auto query = requests("/v1.41/events")[0]["query"];
  // Unlike the time bounds of the logs call, an unset `since` is left out of the events query
  // altogether.
  EXPECT_FALSE(query.contains("since"));
  EXPECT_EQ(json::parse(query["filters"].get<std::string>()),
            json::parse(R"({"type":["container"],"event":["start","die","stop","kill","health_status","create"]})"));
}

// A refusal comes as an ordinary JSON error body instead of a stream. It must be worded like any
// other failed call and keep its status, not be handed to the callback as an event.
TEST_F(DockerClientTest, AStreamRefusedByTheEngineCarriesItsMessage) {
  engine_speaks("1.41");
  service_->script({{"method", "GET"}, {"path", "/v1.41/events"}, {"status", 400},
                    {"json", {{"message", "invalid filter 'bogus'"}}}});
  auto done = client().events({}, [](EventMessage&&) { return true; });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Docker responded with status code 400: invalid filter 'bogus'");
  EXPECT_EQ(done.error_code(), 400);
}

// An event stream whose headers came but no event yet is a stream that has begun: the answer limit does not cut
// it, the caller's stop token ends it, and a stream limit bounds the whole call.
TEST(DockerClientStreams, AStreamSilentAfterItsHeadersRunsUntilStoppedOrItsStreamLimit) {
  // The headers are complete and announce chunks, but no chunk is ever sent, so the stream has
  // begun and stays silent.
  RawEngine engine({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", true});
  auto client = DockerClient::connect(engine.url()).value();
  // Learning the version beforehand leaves the events call with only the stream to wait for, so
  // the limits below are not spent on the version query.
  ASSERT_TRUE(client.api_version().ok());

  std::stop_source stop;
  CallOptions call;
  call.timeout = 300ms;
  call.stop = stop.get_token();
  // The thread uses `stop`, which is declared before it and therefore outlives it: the jthread
  // joins in its destructor.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(1500ms);  // well past the answer limit
    stop.request_stop();
  });
  int events = 0;
  // The callback counts its calls, and the count of 0 below shows that the client made up no event
  // for the silent stream.
  auto done = client.events({}, [&](EventMessage&&) { return ++events > 0; }, call);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Request cancelled");
  EXPECT_EQ(events, 0);

  // The answer limit is ten times the stream limit here, so the time-out must come from the stream
  // limit.
  CallOptions bounded;
  bounded.timeout = 5s;
  bounded.stream_limit = 500ms;
  auto limited = client.events({}, [](EventMessage&&) { return true; }, bounded);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), "Timeout error");
}

TEST(DockerClientStreams, AnAnswerThatNeverBeginsRunsIntoTheAnswerLimit) {
  // The version query is still answered normally. Only the events request meets silence, without
  // even a status line.
  RawEngine engine({"", true});
  auto client = DockerClient::connect(engine.url()).value();
  CallOptions call;
  // No stream limit is set, so this limit alone can end the call. It applies because no headers
  // ever arrive.
  call.timeout = 300ms;
  auto done = client.events({}, [](EventMessage&&) { return true; }, call);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Timeout error");
}

// The engine's status is a success by the time the pull fails, so the failure can only appear as a
// message inside the stream. That message ends the call with an error, is not handed to the
// callback, and keeps the line after it from being read.
TEST_F(DockerClientTest, APullReportsProgressUntilAMessageCarriesAnError) {
  engine_speaks("1.41");
  service_->script({{"method", "POST"}, {"path", "/v1.41/images/create"},
                    {"body",
                     R"({"status":"Pulling from varnex/sandbox","id":"test"})" "\n"
                     R"({"status":"Downloading","progressDetail":{"current":512,"total":2048},"progress":"[==> ]","id":"a1b2"})" "\n"
                     R"({"errorDetail":{"message":"unexpected EOF"},"error":"unexpected EOF"})" "\n"
                     R"({"status":"never read"})" "\n"}});
  std::vector<CreateImageInfo> seen;
  auto done = client().create_image({"127.0.0.1:5000/varnex/sandbox", "test"}, [&](CreateImageInfo&& info) {
    seen.push_back(std::move(info));
    return true;
  });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Docker stream error: unexpected EOF");
  // Both messages before the error were delivered, so a caller can already have shown progress for
  // a pull that then fails.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, "Pulling from varnex/sandbox");
  EXPECT_EQ(seen[1].id, "a1b2");
  EXPECT_EQ(seen[1].progress_detail->current, 512);
  EXPECT_EQ(seen[1].progress_detail->total, 2048);
  auto asked = requests("/v1.41/images/create");
  EXPECT_EQ(asked[0]["query"], json({{"fromImage", "127.0.0.1:5000/varnex/sandbox"}, {"tag", "test"}}));
  // The image is named in the query alone, and the POST has an empty body.
  EXPECT_EQ(asked[0]["bodySize"], 0);
}

// Differs from a pull: a message carrying an error is handed on like the others and the call still
// succeeds. Callers must look at `error` in each message to learn that a load failed.
TEST_F(DockerClientTest, ALoadSendsTheArchiveAndHandsOnTheEnginesMessages) {
  engine_speaks("1.41");
  service_->script({{"method", "POST"}, {"path", "/v1.41/images/load"},
                    {"body", R"({"stream":"Loaded image: varnex/sandbox:test\n"})" "\n"
                             R"({"errorDetail":{"message":"bad layer"},"error":"bad layer"})" "\n"}});
  std::vector<LoadImageInfo> seen;
  const std::string tar(3000, 't');
  auto done = client().load_image(tar, {}, [&](LoadImageInfo&& info) {
    seen.push_back(std::move(info));
    return true;
  });
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(seen.size(), 2u);
  // The `\n` inside the raw literal is a JSON escape and becomes a real newline in the text read,
  // whereas the separate "\n" literals end the lines of the stream.
  EXPECT_EQ(seen[0].stream, "Loaded image: varnex/sandbox:test\n");
  EXPECT_EQ(seen[1].error, "bad layer");
  auto asked = requests("/v1.41/images/load");
  EXPECT_EQ(asked[0]["headers"]["content-type"], "application/x-tar");
  // The recorded size equals the 3000 bytes of `tar`, so the archive was sent whole and without
  // any wrapping.
  EXPECT_EQ(asked[0]["bodySize"], 3000);
  EXPECT_EQ(asked[0]["query"], json({{"quiet", "false"}}));
}

}  // namespace
}  // namespace varnex::docker
