#include "common/socketio/socketio_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/http/http_client.h"
#include "common/json/strict_json.h"
#include "common/testing/eventually.h"
#include "common/testing/service_process.h"

namespace varnex::socketio {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::ServiceProcess;

TEST(SocketIoWire, PacketsReadBackAsWritten) {
  struct Case {
    std::string text;
    int type;
    std::string ns;
    std::optional<std::uint64_t> id;
    std::string data;  // dumped, "null" for none
  };
  const Case cases[] = {
      {"0", Packet::Connect, "/", std::nullopt, "null"},
      {"0/discovery,", Packet::Connect, "/discovery", std::nullopt, "null"},
      {"0/discovery,{\"sid\":\"x\"}", Packet::Connect, "/discovery", std::nullopt, "{\"sid\":\"x\"}"},
      {"2/discovery,12[\"ping\",{}]", Packet::Event, "/discovery", 12, "[\"ping\",{}]"},
      {"3/discovery,0[{}]", Packet::Ack, "/discovery", 0, "[{}]"},
      {"30[]", Packet::Ack, "/", 0, "[]"},
      {"4/discovery,{\"message\":\"no\"}", Packet::ConnectError, "/discovery", std::nullopt, "{\"message\":\"no\"}"},
      {"1/discovery,", Packet::Disconnect, "/discovery", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = decode_packet(c.text);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->ns, c.ns);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->data.dump(), c.data);
    auto again = decode_packet(encode_packet(*p));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ns, p->ns);
    EXPECT_EQ(again->id, p->id);
    EXPECT_EQ(again->data, p->data);
  }
  for (std::string bad : {"", "9", "5-1/x,", "2/discovery,1[\"ping\"", "2/d,99999999999999999999[]"}) {
    EXPECT_FALSE(decode_packet(bad).ok()) << bad;
  }
  EXPECT_EQ(split_payload("2\x1e" "40/discovery,\x1e\x1e" "6"), (std::vector<std::string>{"2", "40/discovery,", "6"}));
  EXPECT_EQ(join_payload({"41/discovery,", "1"}), "41/discovery,\x1e" "1");
}

// A server's data is read by the strict reader: nesting past its limit refuses the packet (400,000 levels of it
// used to run the stack out on the receiving thread), as does a key given twice.
TEST(SocketIoWire, DataNestedPastTheReadersLimitIsRefused) {
  auto ack_of_depth = [](std::size_t depth) { return "3/discovery,0" + std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: decoded
  } cases[] = {
      {"at the limit", ack_of_depth(json::kMaxDepth), ""},
      {"one level past it", ack_of_depth(json::kMaxDepth + 1), "packet data is not JSON: recursion limit exceeded"},
      {"400,000 levels", ack_of_depth(400000), "packet data is not JSON: recursion limit exceeded"},
      {"a key twice", R"(3/discovery,0[{"a":1,"a":2}])", "packet data is not JSON: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto p = decode_packet(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.what << ": " << p.error();
      EXPECT_EQ(json::nesting_depth(p->data), json::kMaxDepth) << c.what;
    } else {
      ASSERT_FALSE(p.ok()) << c.what;
      EXPECT_EQ(p.error(), c.error) << c.what;
    }
  }
}

TEST(SocketIoWire, PollingEndpointFollowsTheUrlsPath) {
  struct Case {
    std::string url;
    std::string endpoint;  // "" when refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/socket.io/?EIO=4&transport=polling"},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/socket.io/?EIO=4&transport=polling"},
      {"https://gw.example:443/gw/socket.io/", "https://gw.example/gw/socket.io/?EIO=4&transport=polling"},
      {"http://h/custom", "http://h/custom/?EIO=4&transport=polling"},
      {"http://h/?a=1", "http://h/socket.io/?a=1&EIO=4&transport=polling"},
      {"ftp://h/", ""},
      {"https://", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto e = polling_endpoint(c.url);
    if (c.endpoint.empty()) {
      EXPECT_FALSE(e.ok()) << c.url;
    } else {
      ASSERT_TRUE(e.ok()) << c.url << ": " << e.error();
      EXPECT_EQ(*e, c.endpoint);
    }
  }
}

// Starts gateway hosts on the stand-in; answers host -> region in the order given.
std::vector<std::string> start_gateways(const ServiceProcess& service, const nlohmann::json& hosts) {
  http::Request request;
  request.method = "POST";
  request.url = service.url("/__control/gateways");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = nlohmann::json{{"hosts", hosts}}.dump();
  auto response = http::send(request);
  EXPECT_EQ(response.status, 200) << response.body;
  std::vector<std::string> out;
  const auto answer = nlohmann::json::parse(response.body);
  for (const auto& h : answer["hosts"]) out.push_back(h["host"]);
  return out;
}

Options options(std::string url, std::string ns) {
  Options o;
  o.url = std::move(url);
  o.ns = std::move(ns);
  return o;
}

class SocketIoClientTest : public ::testing::Test {
 protected:
  ServiceProcess service;
};

TEST_F(SocketIoClientTest, PingsAreAcknowledgedWithTheServersData) {
  auto hosts = start_gateways(service, {{{"region", "a"}, {"delayMs", 0}}});
  Client client(options(hosts[0], "/discovery"));
  ASSERT_TRUE(client.connect(5s).ok());
  EXPECT_TRUE(client.connected());
  std::mutex m;
  std::vector<nlohmann::json> acks;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.emit_with_ack("ping", nlohmann::json::object(), 5s, [&](const nlohmann::json& args) {
      std::lock_guard lock(m);
      acks.push_back(args);
    }).ok());
  }
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return acks.size() == 3; }, 5s));
  EXPECT_EQ(acks[0], nlohmann::json::parse("[{}]"));
  EXPECT_TRUE(client.disconnect().ok());
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.emit_with_ack("ping", {}, 1s, [](const nlohmann::json&) {}).ok());
}

TEST_F(SocketIoClientTest, TheDefaultNamespaceAndTheServicesOwnPath) {
  // The stand-in's own server joins "/" and acknowledges nothing there; joining alone proves the path.
  Client client(options(service.url(), "/"));
  ASSERT_TRUE(client.connect(5s).ok());
  EXPECT_TRUE(client.disconnect().ok());
}

TEST_F(SocketIoClientTest, ALateAcknowledgementIsNotDelivered) {
  auto hosts = start_gateways(service, {{{"region", "slow"}, {"delayMs", 400}}});
  Client client(options(hosts[0], "/discovery"));
  ASSERT_TRUE(client.connect(5s).ok());
  std::atomic<int> late{0}, timely{0};
  ASSERT_TRUE(client.emit_with_ack("ping", nlohmann::json::object(), 100ms, [&](const nlohmann::json&) { ++late; }).ok());
  ASSERT_TRUE(client.emit_with_ack("ping", nlohmann::json::object(), 3s, [&](const nlohmann::json&) { ++timely; }).ok());
  ASSERT_TRUE(eventually([&] { return timely.load() == 1; }, 5s));
  EXPECT_EQ(late.load(), 0);
  EXPECT_TRUE(client.disconnect().ok());
}

TEST_F(SocketIoClientTest, FailedConnectionsEndWithinTheirLimit) {
  auto hosts = start_gateways(service, {{{"region", "r"}, {"mode", "refuse"}},
                                        {{"region", "j"}, {"mode", "close-on-join"}},
                                        {{"region", "h"}, {"mode", "close-handshake"}}});
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed_port = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(fd);

  struct Case {
    std::string url;
    std::string error_part;
  };
  const Case cases[] = {
      {hosts[0], "refused namespace /discovery: gateway refuses connections"},
      {hosts[1], "the server closed the connection"},
      {hosts[2], "handshake failed"},
      {closed_port, "handshake failed"},
      {"https://", "invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Client client(options(c.url, "/discovery"));
    const auto started = std::chrono::steady_clock::now();
    auto status = client.connect(3s);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find(c.error_part), std::string::npos) << status.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.disconnect().ok());
  }
}

TEST_F(SocketIoClientTest, ASilentServerNeverCallsTheCallback) {
  auto listener_hosts = start_gateways(service, {{{"region", "s"}, {"mode", "silent"}}});
  Client client(options(listener_hosts[0], "/discovery"));
  ASSERT_TRUE(client.connect(5s).ok());
  std::atomic<int> acks{0};
  ASSERT_TRUE(client.emit_with_ack("ping", nlohmann::json::object(), 200ms, [&](const nlohmann::json&) { ++acks; }).ok());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(acks.load(), 0);
  EXPECT_TRUE(client.disconnect().ok());
}

// A gateway whose acknowledgement nests 400,000 deep: the packet is refused and the session ends at once with
// the reason, so the pending acknowledgement is never delivered and the process stays up.
TEST_F(SocketIoClientTest, AnAnswerNestedPastTheLimitEndsTheSession) {
  auto hosts = start_gateways(service, {{{"region", "d"}, {"mode", "deep-ack"}, {"depth", 400000}}});
  std::mutex m;
  std::vector<std::string> errors;
  auto o = options(hosts[0], "/discovery");
  o.on_error = [&](const std::string& e) {
    std::lock_guard lock(m);
    errors.push_back(e);
  };
  Client client(std::move(o));
  ASSERT_TRUE(client.connect(5s).ok());
  std::atomic<int> acks{0};
  ASSERT_TRUE(client.emit_with_ack("ping", nlohmann::json::object(), 30s, [&](const nlohmann::json&) { ++acks; }).ok());
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return !errors.empty(); }, 10s));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "the server sent a packet that was refused: packet data is not JSON: recursion limit exceeded");
  }
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(acks.load(), 0);
}

// A session held while a gateway allocation takes a long time, on a host that pings every 200 ms and drops a
// session whose pong is 300 ms late: the client answers every ping, stays joined through the allocation, and its
// events are still acknowledged afterwards.
TEST_F(SocketIoClientTest, ASessionHeldThroughALongAllocationAnswersEveryPing) {
  http::Request hosts_request;
  hosts_request.method = "POST";
  hosts_request.url = service.url("/__control/gateways");
  hosts_request.headers = {{"Content-Type", "application/json"}};
  hosts_request.body = nlohmann::json{{"hosts", {{{"region", "a"}, {"pingIntervalMs", 200}, {"pingTimeoutMs", 300}}}},
                                      {"allocationDelayMs", 2000}}
                           .dump();
  auto started = http::send(hosts_request);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string host = nlohmann::json::parse(started.body)["hosts"][0]["host"];
  auto heartbeats = [&] {
    http::Request r;
    r.url = service.url("/__control/gateways");
    return nlohmann::json::parse(http::send(r).body)["heartbeats"][0];
  };

  std::atomic<int> errors{0};
  auto o = options(host, "/discovery");
  o.on_error = [&](const std::string&) { ++errors; };
  Client client(std::move(o));
  ASSERT_TRUE(client.connect(5s).ok());

  // The allocation, signed in as the desktop program is; it answers after two seconds, ten ping intervals.
  http::Request sign_in;
  sign_in.method = "POST";
  sign_in.url = service.url("/auth/desktop/session");
  sign_in.headers = {{"Content-Type", "application/json"}};
  sign_in.body = R"({"email":"ana@example.com"})";
  auto signed_in = http::send(sign_in);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  http::Request allocate;
  allocate.method = "POST";
  allocate.url = service.url("/api/v1/local_runtime/getting_gateway");
  allocate.headers = {{"Content-Type", "application/json"},
                      {"Cookie", "token=" + nlohmann::json::parse(signed_in.body)["token"].get<std::string>()}};
  allocate.body = R"({"machine_name":"m","is_gpu":false,"region":"a","is_desktop_app":true,"docker_image_id":null})";
  allocate.timeout = 60s;
  auto allocated = http::send(allocate);
  ASSERT_EQ(allocated.status, 200) << allocated.body;

  ASSERT_TRUE(eventually([&] { return heartbeats()["pongs"].get<int>() >= 3; }, 20s)) << heartbeats().dump();
  EXPECT_TRUE(client.connected());
  std::atomic<int> acks{0};
  ASSERT_TRUE(client.emit_with_ack("ping", nlohmann::json::object(), 10s, [&](const nlohmann::json&) { ++acks; }).ok());
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }, 10s));
  const auto seen = heartbeats();
  EXPECT_GE(seen["pongs"].get<int>(), seen["pings"].get<int>() - 1) << seen.dump();
  EXPECT_EQ(seen["closed"], nlohmann::json::array()) << seen.dump();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_TRUE(client.disconnect().ok());
}

TEST_F(SocketIoClientTest, AConnectionBrokenAfterJoiningIsReportedOnceAndNotRepaired) {
  auto hosts = start_gateways(service, {{{"region", "a"}}});
  std::atomic<int> errors{0};
  auto o = options(hosts[0], "/discovery");
  o.on_error = [&](const std::string&) { ++errors; };
  Client client(std::move(o));
  ASSERT_TRUE(client.connect(5s).ok());
  // Closing every gateway host breaks the held poll.
  start_gateways(service, nlohmann::json::array());
  ASSERT_TRUE(eventually([&] { return errors.load() == 1; }, 5s));
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.emit_with_ack("ping", nlohmann::json::object(), 1s, [](const nlohmann::json&) {}).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(errors.load(), 1);
}

}  // namespace
}  // namespace varnex::socketio
