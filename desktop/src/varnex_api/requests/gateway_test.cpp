// The latency probe, region discovery, the gateway allocation request and the runtime instance against the
// hosted-service stand-in and its real Socket.IO gateway hosts: choices, retries and back-off, fallbacks,
// hostile answers, time limits, the token kept out of every text, and one allocation at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/testing/service_process.h"
#include "desktop/src/utils/env_file.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/varnex_api/requests/gateway.h"
#include "desktop/src/varnex_api/requests/runtime_instance.h"

namespace varnex::desktop::varnex_api::requests {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServiceSuite;
using Clock = std::chrono::steady_clock;

// Feeds host and path pairs straight into the URL builder; no service is involved.
TEST(GatewayProbe, SocketUrlFromHostAndPath) {
  struct Case {
    const char* host;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"https://gw.example//", "/socket.io", "https://gw.example"},
      {"http://gw.example:8080///", "/gw/socket.io/", "http://gw.example:8080/gw/socket.io/"},
      {"gw.example", "", "https://gw.example"},
      {"gw.example", "/", "https://gw.example"},
      {"gw.example", "socket.io", "https://gw.example"},
      {"gw.example", "/socket.io/", "https://gw.example"},
      {"gw.example:9/", "/socket.io", "https://gw.example:9/"},
      {"gw.example", "/Socket.IO", "https://gw.example/Socket.IO/"},
      {"HTTPS://gw.example", "/socket.io", "https://HTTPS://gw.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_socket_url(c.host, c.path), c.url) << c.host << " " << c.path;
}

TEST(GatewayProbe, MedianOfSamples) {
  const double inf = std::numeric_limits<double>::infinity();
  const double big = std::numeric_limits<double>::max();
  struct Case {
    std::vector<double> samples;
    double median;
  };
  // The last row guards the overflow branch: the sum of two largest doubles is infinity, so the
  // plain mean would come out as infinity instead of `big`.
  const Case cases[] = {
      {{3.0, 1.0, 2.0}, 2.0}, {{4.0, 1.0, 3.0, 2.0}, 2.5}, {{}, inf}, {{7.5}, 7.5}, {{big, big}, big},
  };
  for (const auto& c : cases) EXPECT_EQ(median_rtt(c.samples), c.median);
  // The samples are in the order the acknowledgements came, and taking the median must not sort
  // the caller's vector.
  std::vector<double> kept = {3.0, 1.0, 2.0};
  median_rtt(kept);
  EXPECT_EQ(kept, (std::vector<double>{3.0, 1.0, 2.0}));
}

// Returns the response whatever its status; the callers check it.
http::Response post_json(const std::string& url, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  return http::send(request);
}

// Matches a part of the message. When a level is given, text and level must be found in the same
// record; without one, any level will do.
bool has_line(log::MemorySink& sink, std::string_view text, std::optional<log::Level> level = std::nullopt) {
  for (const auto& r : sink.records())
    if (r.message.find(text) != std::string::npos && (!level || r.level == *level)) return true;
  return false;
}

// Counts records, not occurrences: each comparison adds 0 or 1, even if the text appears twice in
// one message.
int count_lines(log::MemorySink& sink, std::string_view text) {
  int n = 0;
  for (const auto& r : sink.records()) n += r.message.find(text) != std::string::npos;
  return n;
}

class GatewayTest : public ServiceSuite {
 protected:
  void SetUp() override {
    utils::reset_stores_for_testing();
    service_->reset();
    auto r = post_json(service_->url("/auth/desktop/session"), R"({"email":"ana@example.com"})");
    // A failed ASSERT returns from SetUp at once, so an error body is not parsed for a token.
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = json::parse(r.body)["token"];
    user_id_ = json::parse(r.body)["user_id"];
  }
  // Drops the cached stores so that values loaded from this test's temporary folder do not reach
  // the next test.
  void TearDown() override { utils::reset_stores_for_testing(); }

  // Short pauses: the probe's sequence is the same, only faster.
  static GatewayService fast(std::string suffix = "") {
    GatewayService s;
    // The suffix lets a test put extra slashes behind the base address and check that the request
    // paths still come out right.
    s.base_url = service_->url() + suffix;
    s.probe.after_connect = 20ms;
    s.probe.after_ping = 10ms;
    // One probe now takes at least 20 + 5 * 10 + 150 = 220 ms. The last ping has about 160 ms to
    // be answered, so hosts used with these settings need delays well below that to give all five
    // samples.
    s.probe.drain = 150ms;
    s.probe.ack_timeout = 1s;
    s.probe.connect_limit = 2s;
    s.probe.send_limit = 2s;
    s.discovery_timeout = 5s;
    s.allocation_timeout = 5s;
    return s;
  }
  // Starts the gateway hosts; answers their URLs in the order given.
  static std::vector<std::string> gateways(const json& hosts, int allocation_delay_ms = 0) {
    // Replaces the gateway hosts behind the discovery route. Tests that need only the route's own
    // map ignore the returned addresses.
    auto r = post_json(service_->url("/__control/gateways"),
                       json{{"hosts", hosts}, {"allocationDelayMs", allocation_delay_ms}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const auto answer = json::parse(r.body);
    for (const auto& h : answer["hosts"]) out.push_back(h["host"]);
    return out;
  }
  static json requests(const std::string& path) {
    return service_->get("requests?path=" + http::url_encode(path, "/"));
  }
  // A store that cannot be read and a missing key both come out as nullopt.
  std::optional<std::string> stored_region() {
    auto v = utils::store_get_string(app_, "selected_region");
    return v.ok() ? *v : std::nullopt;
  }

  // Declared before `lad_`, which reads its path while being constructed. Members are destroyed in
  // reverse order, so the variable's guard is gone before the folder is.
  app_folders::testing::TempDir dir_;
  // Sends the program's data folder into the temporary directory, which keeps the store and the
  // environment file of a test away from those of the user.
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  AppHandle app_;
  std::string token_;
  std::string user_id_;
};

// Checks the same five pings from three sides: the returned samples, the log lines and the count
// kept by the gateway host.
TEST_F(GatewayTest, AProbeTimesFiveAcknowledgedPings) {
  auto hosts = gateways({{{"region", "a"}, {"delayMs", 5}}});
  log::ScopedCapture capture;
  auto rtts = probe_gateway_host(hosts[0], "/socket.io", fast().probe);
  ASSERT_TRUE(rtts.ok()) << rtts.error();
  ASSERT_EQ(rtts->size(), 5u);
  // The host holds each acknowledgement for 5 ms, so a shorter time would mean that the clock was
  // started too late or stopped too early.
  for (double v : *rtts) EXPECT_GE(v, 5.0);
  EXPECT_TRUE(has_line(capture.sink(), "[Region Discovery] Connecting to " + hosts[0] + " on namespace /discovery..."));
  EXPECT_TRUE(has_line(capture.sink(), "[Region Discovery] Connected to " + hosts[0] + ", starting 5 ping tests..."));
  EXPECT_EQ(count_lines(capture.sink(), "[Region Discovery] " + hosts[0] + " - Ping "), 5);
  EXPECT_TRUE(has_line(capture.sink(), "[Region Discovery] Completed 5 pings to " + hosts[0]));
  EXPECT_EQ(service_->get("gateways")["pings"], 5);
}

// Covers hosts that accept the connection but give no sample, and hosts that cannot be joined at
// all. The two groups have different error texts.
TEST_F(GatewayTest, ProbesThatGetNoSampleSayWhy) {
  auto hosts = gateways({{{"region", "s"}, {"mode", "silent"}},
                         {{"region", "r"}, {"mode", "refuse"}},
                         {{"region", "h"}, {"mode", "close-handshake"}},
                         {{"region", "j"}, {"mode", "close-on-join"}},
                         {{"region", "d"}, {"mode", "deep-ack"}, {"depth", 400000}}});
  struct Case {
    std::string host;
    std::string error_start;
    // True if the failure comes after joining. Only then may the log hold the "Connected to" and
    // "Completed 0 pings" lines, since a failed connect returns before both.
    bool connected;
  };
  const Case cases[] = {
      {hosts[0], "No successful pings to " + hosts[0], true},
      {hosts[1], "Failed to connect to " + hosts[1] + ": ", false},
      {hosts[2], "Failed to connect to " + hosts[2] + ": ", false},
      {hosts[3], "Failed to connect to " + hosts[3] + ": ", false},
      // Its acknowledgement nests 400,000 deep: refused, and the session ends without a sample.
      {hosts[4], "No successful pings to " + hosts[4], true},
      {"not a host!", "Failed to connect to not a host!: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A new capture for each case, so that lines from an earlier host cannot satisfy or break the
    // checks.
    log::ScopedCapture capture;
    const auto started = Clock::now();
    auto rtts = probe_gateway_host(c.host, "/socket.io", fast().probe);
    ASSERT_FALSE(rtts.ok());
    EXPECT_TRUE(rtts.error().starts_with(c.error_start)) << rtts.error();
    // The limits from fast() are 2 s for joining and 1 s for an acknowledgement, so a call that
    // takes 5 s has ignored one of them.
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(has_line(capture.sink(), "Connected to "), c.connected);
    EXPECT_EQ(has_line(capture.sink(), "[Region Discovery] Completed 0 pings to " + c.host), c.connected);
  }
}

// Three hosts at about 5 ms, 400 ms (far enough apart that a busy machine cannot swap them) and never, with the
// program's own pauses.
TEST_F(GatewayTest, DiscoveryChoosesTheNearestRegionAndStoresIt) {
  auto hosts = gateways({{{"region", "eu-west1"}, {"delayMs", 400}},
                         {{"region", "us-west1"}, {"delayMs", 5}},
                         {{"region", "asia-east1"}, {"mode", "silent"}}});
  // Uses the default timing on purpose. fast() leaves only about 200 ms after the first ping, too
  // little for the host that answers after 400 ms, which would then count as failed instead of
  // slower.
  GatewayService service;
  service.base_url = service_->url();
  log::ScopedCapture capture;
  EXPECT_EQ(discover_region(app_, service), "us-west1");
  EXPECT_EQ(stored_region(), "us-west1");
  auto& sink = capture.sink();
  EXPECT_TRUE(has_line(sink, "[Region Discovery] Found 3 gateway host(s) to probe"));
  EXPECT_TRUE(has_line(sink, "[Region Discovery] Selected region: us-west1 (" + hosts[1] + ")"));
  EXPECT_TRUE(has_line(sink, "  " + hosts[2] + " (asia-east1): FAILED"));
  // Exactly one mark also shows that the hosts in the summary are told apart by address.
  EXPECT_EQ(count_lines(sink, " ⭐ SELECTED"), 1);
  EXPECT_EQ(count_lines(sink, "probing " + hosts[2] + ": No successful pings"), 2);  // two retries, then given up
  EXPECT_TRUE(has_line(sink, "[Region Discovery] Failed to probe host " + hosts[2] + ": No successful pings", log::Level::Warn));
  // Two events for three hosts: the silent one has no median to report, so it sends none.
  EXPECT_EQ(count_lines(sink, "[event] region_probe_rtt result=ok"), 2);
  EXPECT_TRUE(has_line(sink, "[Region Discovery] Persisted selected_region='us-west1' to store"));
  // Survives a reload from the file.
  utils::reset_stores_for_testing();
  EXPECT_EQ(stored_region(), "us-west1");
}

// How the fetch of the map ends: statuses, retries with back-off, fallbacks and their telemetry.
TEST_F(GatewayTest, DiscoveryFetchOutcomes) {
  // One scripted exchange with the discovery route and everything it must lead to.
  struct Case {
    std::string name;
    // Each scripted answer serves one request; after the last one the route gives its own map with
    // eu-west1 again.
    json script;  // the answers of /api/v1/discovery before the route's own
    std::string region;
    int requests;
    // The sum of the back-off pauses: 500 ms for one retry, 500 + 1000 = 1500 ms for two, and
    // nothing when the first answer is final.
    std::chrono::milliseconds at_least;
    std::vector<std::string> lines;  // each must appear
    std::string event;               // the fallback event line, "" for none
    std::optional<log::Level> event_level;
  };
  // Appears only in maps that are refused while being parsed, so nothing is ever probed at this
  // address.
  const std::string map_host = "http://127.0.0.1:1";
  // Three kinds of ending: 408, 5xx and a dropped connection are retried; any other bad status
  // falls back at once with an event; a map that is malformed or empty falls back with a log line
  // but without an event.
  const Case cases[] = {
      {"503 503 then the map",
       json::array({{{"status", 503}}, {{"status", 503}}}),
       "eu-west1", 3, 1500ms,
       {"[Region Discovery] transient failure on attempt 1/3: discovery returned 503 Service Unavailable — retrying",
        "[Region Discovery] transient failure on attempt 2/3: discovery returned 503 Service Unavailable — retrying",
        "[event] varnex_api_request result=fail reason=5xx"},
       "", std::nullopt},
      {"408 is retried too", json::array({{{"status", 408}}}), "eu-west1", 2, 500ms,
       {"attempt 1/3: discovery returned 408 Request Timeout — retrying"}, "", std::nullopt},
      {"404 is final at once", json::array({{{"status", 404}, {"json", {{"detail", "no"}}}}}), "us-east1", 1, 0ms,
       {"[Region Discovery] Discovery endpoint returned status 404 Not Found after 3 attempts, using default region"},
       "[event] region_discovery_fallback_default result=fail reason=discovery_bad_status", log::Level::Warn},
      {"three 503s", json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}}), "us-east1", 3, 1500ms,
       {"returned status 503 Service Unavailable after 3 attempts"},
       "[event] region_discovery_fallback_default result=fail reason=discovery_bad_status", log::Level::Error},
      {"an array", json::array({{{"json", json::array({"a"})}}}), "us-east1", 1, 0ms,
       {"[Region Discovery] Failed to parse discovery response: "}, "", std::nullopt},
      {"a numeric region", json::array({{{"json", {{map_host, 3}}}}}), "us-east1", 1, 0ms,
       {"[Region Discovery] Failed to parse discovery response: "}, "", std::nullopt},
      {"not JSON", json::array({{{"body", "<html>"}}}), "us-east1", 1, 0ms,
       {"Failed to parse discovery response: "}, "", std::nullopt},
      {"duplicate hosts", json::array({{{"body", "{\"" + map_host + "\":\"a\",\"" + map_host + "\":\"b\"}"},
                                        {"headers", {{"content-type", "application/json"}}}}}),
       "us-east1", 1, 0ms, {"Failed to parse discovery response: duplicate field"}, "", std::nullopt},
      {"an empty map", json::array({{{"json", json::object()}}}), "us-east1", 1, 0ms,
       {"[Region Discovery] Found 0 gateway host(s) to probe",
        "[Region Discovery] No hosts found in discovery map, using default region"},
       "", std::nullopt},
      {"a dropped connection, then the map", json::array({{{"drop", true}}}), "eu-west1", 2, 500ms,
       {"[Region Discovery] transient failure on attempt 1/3: "}, "", std::nullopt},
  };
  // Each case starts with a fresh session, gateway host and script, because leftover scripted
  // answers would shift the request counts of the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    SetUp();
    gateways({{{"region", "eu-west1"}, {"delayMs", 1}}});
    service_->script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"responses", c.script}});
    log::ScopedCapture capture;
    const auto started = Clock::now();
    // Three slashes behind the base address; the lookup of the recorded requests below still finds
    // them under the plain path.
    EXPECT_EQ(discover_region(app_, fast("///")), c.region);
    // Only a lower bound, since a sleep cannot end early while a busy machine may stretch it.
    EXPECT_GE(Clock::now() - started, c.at_least);
    // The default region must be stored in the same way as a measured one.
    EXPECT_EQ(stored_region(), c.region);
    auto got = requests("/api/v1/discovery");
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.requests));
    for (const auto& r : got) EXPECT_EQ(r["method"], "GET");
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(capture.sink(), line)) << line;
    // An empty event means the fallback event must be absent, not merely unchecked.
    if (c.event.empty()) {
      EXPECT_FALSE(has_line(capture.sink(), "region_discovery_fallback_default"));
    } else {
      EXPECT_TRUE(has_line(capture.sink(), c.event, c.event_level));
    }
  }
}

// Four maps or settings that could keep discovery busy: too many hosts, useless hosts, a map that
// does not arrive and a spent probing budget. All of them must end in the default region.
TEST_F(GatewayTest, HostileMapsEndInTheDefaultRegionWithinLimits) {
  // More hosts than are ever probed.
  json many = json::object();
  // Every address has its own path, so the map is not refused for duplicates. At roughly 150 KB it
  // also stays below the 1 MiB answer limit, which leaves the host count as the reason for
  // refusal.
  for (int i = 0; i < 5000; ++i) many["http://127.0.0.1:1/h" + std::to_string(i)] = "r";
  service_->script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"json", many}});
  log::ScopedCapture capture;
  auto service = fast();
  EXPECT_EQ(discover_region(app_, service), "us-east1");
  EXPECT_TRUE(has_line(capture.sink(), "Failed to parse discovery response: the map names 5000 hosts, more than the 16"));

  // Hosts that are no URLs, or name nothing that answers: every probe fails, the default is used.
  capture.sink().clear();
  service_->script({{"method", "GET"}, {"path", "/api/v1/discovery"},
                    {"json", {{"not a host!", "a"}, {"http://[::1", "b"}, {"http://127.0.0.1:1", "c"}}}});
  EXPECT_EQ(discover_region(app_, service), "us-east1");
  // All three hosts stay in the summary, although none of them ever gave a sample.
  EXPECT_EQ(count_lines(capture.sink(), "): FAILED"), 3);
  EXPECT_TRUE(has_line(capture.sink(), "[event] region_discovery_fallback_default result=fail reason=all_probes_failed",
                       log::Level::Error));
  EXPECT_TRUE(has_line(capture.sink(), "[Region Discovery] All probes failed, using default region"));

  // A map that never comes: the request's time limit ends each attempt.
  capture.sink().clear();
  // Each answer is held back for 3000 ms, far beyond the 200 ms limit set below, and `times`
  // covers all three attempts.
  service_->script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"times", 3}, {"delayMs", 3000}});
  service.discovery_timeout = 200ms;
  const auto started = Clock::now();
  EXPECT_EQ(discover_region(app_, service), "us-east1");
  // Three limits of 200 ms and pauses of 500 + 1000 ms make about 2.1 s. Waiting for the delayed
  // answers would take at least 9 s.
  EXPECT_LT(Clock::now() - started, 4s);
  EXPECT_TRUE(has_line(capture.sink(), "[Region Discovery] Failed to fetch discovery map after 3 attempts: "));
  EXPECT_TRUE(has_line(capture.sink(), "[event] region_discovery_fallback_default result=fail reason=discovery_unreachable"));
  EXPECT_TRUE(has_line(capture.sink(), "[event] varnex_api_request result=fail reason=timeout"));

  // Probing has a budget of its own: hosts after it is spent fail without being tried.
  capture.sink().clear();
  // The silent host is probed first and needs at least 220 ms, more than the whole budget of 100
  // ms. The second host would answer at once, but its turn comes after the deadline.
  auto silent = gateways({{{"region", "x"}, {"mode", "silent"}}, {{"region", "y"}, {"delayMs", 0}}});
  service = fast();
  service.probe_budget = 100ms;
  EXPECT_EQ(discover_region(app_, service), "us-east1");
  EXPECT_TRUE(has_line(capture.sink(), "[Region Discovery] Failed to probe host " + silent[1] + ": the probing time"));
}

TEST_F(GatewayTest, AFailedStoreWriteStillGivesTheRegion) {
  auto hosts = gateways({{{"region", "eu-west1"}, {"delayMs", 0}}});
  // A plain file under the folder's name keeps the data folder from being created, so the store
  // write fails while discovery itself works.
  std::ofstream(dir_.path() / "Varnex") << "a file where the data folder must go";
  log::ScopedCapture capture;
  // The measured region is returned rather than the default: failing to store it is no reason to
  // discard it.
  EXPECT_EQ(discover_region(app_, fast()), "eu-west1");
  EXPECT_TRUE(has_line(capture.sink(), "[Region Discovery] Failed to persist selected_region='eu-west1' to store: ",
                       log::Level::Warn));
}

// Follows one successful allocation through: what was sent, what the service noted, what came back
// and what was logged.
TEST_F(GatewayTest, TheAllocationRequestCarriesCookieAndBody) {
  auto hosts = gateways({{{"region", "eu-west1"}, {"delayMs", 0}}});
  log::ScopedCapture capture;
  auto data = request_gateway(token_, "ana Desktop 417", "varnex/sandbox:base", false, app_, fast("//"));
  ASSERT_TRUE(data.ok()) << data.error();
  auto posted = requests("/api/v1/local_runtime/getting_gateway");
  // A success on the first attempt must not be followed by a second POST, which would allocate
  // another gateway.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["headers"]["cookie"], "token=" + token_);
  EXPECT_EQ(posted[0]["headers"]["content-type"], "application/json");
  // The bytes as sent, in their order (the recorded copy keeps the text's member order).
  auto raw = http::send(http::Request{.url = service_->url("/__control/requests?path=/api/v1/local_runtime/getting_gateway")});
  // Parsed with ordered_json because plain nlohmann::json sorts members by key and would hide the
  // order in which they were sent.
  EXPECT_EQ(nlohmann::ordered_json::parse(raw.body)[0]["body"].dump(),
            R"({"machine_name":"ana Desktop 417","is_gpu":false,"region":"eu-west1","is_desktop_app":true,"docker_image_id":"varnex/sandbox:base"})");
  auto allocation = service_->get("gateways")["allocations"][0];
  EXPECT_EQ(allocation["connection_id"], data->connection_id);
  // The request body names no user, so the matching id shows that the service took the user from
  // the cookie.
  EXPECT_EQ(allocation["user_id"], user_id_);
  EXPECT_TRUE(has_line(capture.sink(), "Using region: eu-west1"));
  EXPECT_TRUE(has_line(capture.sink(), "Gateway data: GatewayResponseData { connection_id: \"" + data->connection_id));
  EXPECT_TRUE(has_line(capture.sink(), "[event] varnex_api_request result=ok"));
  // Runs over the whole log, so both the login token and the new connection token are checked
  // against the debug line of the gateway data as well.
  for (const auto& r : capture.sink().records()) {
    EXPECT_EQ(r.message.find(token_), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(data->connection_token), std::string::npos) << r.message;
  }
}

// Every way an allocation ends short of a gateway: the text, how many requests were sent, and neither the
// token nor our body in the text.
TEST_F(GatewayTest, AllocationOutcomes) {
  // Sent as the machine name. Finding it in an error text would mean that the request body had
  // been quoted there.
  const std::string body_marker = "machine-name-7f3a";
  struct Case {
    std::string name;
    json script;
    std::string error;  // the exact text, or its start when it ends in "*"
    int requests;
    std::chrono::milliseconds at_least{0};
  };
  // A complete record, so that in the success=false case nothing but the flag can be the reason
  // for refusal.
  const std::string valid_data =
      R"({"connection_id":"c","connection_script":"s","connection_name":"n","connection_token":"t","gateway_url":"u","orchestrator_image":"o","image_registry":"i","machine_id":"m"})";
  // The rows differ from discovery in one status: 408 is final here after a single request. The
  // record that breaks off has escaped quotes inside its connection token, which checks that the
  // mask reaches to the real end of the value.
  const Case cases[] = {
      {"503 503 then a gateway", json::array({{{"status", 503}}, {{"status", 503}}}), "", 3, 1500ms},
      {"three 503s",
       json::array({{{"status", 503}, {"body", "one"}}, {{"status", 503}, {"body", "two"}}, {{"status", 503}, {"body", "three"}}}),
       "Gateway returned status 503 Service Unavailable body: three", 3, 1500ms},
      {"408 is final", json::array({{{"status", 408}, {"body", "slow"}}}), "Gateway returned status 408 Request Timeout body: slow", 1},
      {"three dropped connections", json::array({{{"drop", true}}, {{"drop", true}}, {{"drop", true}}}), "Gateway request failed: *", 3, 1500ms},
      {"success false with data",
       json::array({{{"body", R"({"success":false,"data":)" + valid_data + "}"}, {"headers", {{"content-type", "application/json"}}}}}),
       "Gateway responded success=false", 1},
      {"success without data", json::array({{{"json", {{"success", true}}}}}), "Gateway missing data", 1},
      {"not JSON", json::array({{{"body", "<html>oops</html>"}}}), "Gateway parse failed: * body: <html>oops</html>", 1},
      {"a gateway record that does not parse",
       json::array({{{"body", R"({"success":true,"data":{"connection_token" : "ct-\"secret\"-9", "connection_id":)"}}}),
       R"(Gateway parse failed: * body: {"success":true,"data":{"connection_token" : "<redacted>", "connection_id":)", 1},
      {"an answer that echoes the cookie",
       json::array({{{"status", 400}, {"body", "bad cookie token={TOKEN}"}}}),
       "Gateway returned status 400 Bad Request body: bad cookie token=<redacted>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    SetUp();
    gateways({{{"region", "eu-west1"}, {"delayMs", 0}}});
    std::string script = c.script.dump();
    // The real token exists only after SetUp has run, so the table holds a placeholder of 7
    // characters that is swapped here for the case's own token.
    if (auto at = script.find("{TOKEN}"); at != std::string::npos) script.replace(at, 7, token_);
    service_->script({{"method", "POST"}, {"path", "/api/v1/local_runtime/getting_gateway"},
                      {"responses", json::parse(script)}});
    log::ScopedCapture capture;
    const auto started = Clock::now();
    auto data = request_gateway(token_, body_marker, "varnex/sandbox:base", true, app_, fast());
    EXPECT_GE(Clock::now() - started, c.at_least);
    if (c.error.empty()) {
      ASSERT_TRUE(data.ok()) << data.error();
      // Two 503 answers come before the gateway, and each of them must leave one retry line.
      EXPECT_EQ(count_lines(capture.sink(), "[Gateway] transient failure on attempt "), 2);
    } else {
      ASSERT_FALSE(data.ok());
      if (c.error.find('*') == std::string::npos) {
        EXPECT_EQ(data.error(), c.error);
      } else {
        // The star stands for text that may vary. The parts before and after it must still match;
        // when the star comes last, the second part is empty and always fits.
        auto star = c.error.find('*');
        EXPECT_TRUE(data.error().starts_with(c.error.substr(0, star))) << data.error();
        EXPECT_TRUE(data.error().ends_with(c.error.substr(star + 1))) << data.error();
      }
      EXPECT_EQ(data.error().find(token_), std::string::npos);
      EXPECT_EQ(data.error().find(body_marker), std::string::npos);
    }
    auto posted = requests("/api/v1/local_runtime/getting_gateway");
    EXPECT_EQ(posted.size(), static_cast<std::size_t>(c.requests));
    // Every retry must carry the cookie again, not just the first request.
    for (const auto& p : posted) EXPECT_EQ(p["headers"]["cookie"], "token=" + token_);
    for (const auto& r : capture.sink().records()) EXPECT_EQ(r.message.find(token_), std::string::npos) << r.message;
  }

  // A token the service never handed out is refused by the service; an empty one still sends "token=".
  service_->reset();
  // An empty token holds no line break or NUL, so it passes the local check and the refusal comes
  // from the service.
  auto refused = request_gateway("", "m", "img", false, app_, fast());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Gateway returned status 401 Unauthorized body: ")) << refused.error();
  EXPECT_EQ(requests("/api/v1/local_runtime/getting_gateway")[0]["headers"]["cookie"], "token=");

  // A token that would break the header line is refused before anything is sent.
  service_->reset();
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end there
  // and the test would send a plain "a".
  for (const std::string& bad : {std::string("a\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("a\nb")}) {
    auto r = request_gateway(bad, "m", "img", false, app_, fast());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Gateway request refused: the token holds a line break or NUL");
  }
  // Counts requests on all paths, which shows that the token is checked before discovery starts,
  // not merely before the POST.
  EXPECT_EQ(service_->get("requests").size(), 0u);
}

// The 404 ends discovery without retries, and the allocation has to go on with the region that was
// fallen back to.
TEST_F(GatewayTest, DiscoveryThatFallsBackStillAllocatesInTheDefaultRegion) {
  service_->script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"status", 404}});
  auto data = request_gateway(token_, "m", "img", false, app_, fast());
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(requests("/api/v1/local_runtime/getting_gateway")[0]["body"]["region"], "us-east1");
}

// Keys come from the file's lines in their order, values from the program's own reader, so a test
// compares values as the program would read them. If that reader fails, the keys stay and their
// values are empty.
std::vector<std::pair<std::string, std::string>> env_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  auto parsed = utils::read_env_file(path);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto key = line.substr(0, line.find('='));
    out.emplace_back(key, parsed.ok() ? (*parsed)[key] : "");
  }
  return out;
}

// Runs three allocations in a row against the same store and file: one with an owner, one without,
// and one that is refused.
TEST_F(GatewayTest, ARuntimeInstanceIsStoredAndWrittenToTheEnvironmentFile) {
  auto hosts = gateways({{{"region", "eu-west1"}, {"delayMs", 0}}});
  // An open project's key stays.
  ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), {{"PROJECT_NAME", "atlas"}}));
  log::ScopedCapture capture;
  auto data = create_runtime_instance(app_, token_, user_id_, "ana Desktop 417", "varnex/sandbox:base", true, fast());
  ASSERT_TRUE(data.ok()) << data.error();

  // Reads the file itself instead of asking the store, so a value that exists only in memory would
  // not pass.
  std::ifstream store_file(utils::store_path());
  auto store = json::parse(store_file);
  EXPECT_EQ(store["connection_id"], data->connection_id);
  EXPECT_EQ(store["gateway_owner_user_id"], user_id_);
  EXPECT_EQ(store["gateway_params"],
            json({{"instance_name", "ana Desktop 417"}, {"docker_image_id", "varnex/sandbox:base"}, {"is_gpu", true}}));
  EXPECT_EQ(store["selected_region"], "eu-west1");

  // Ten entries: the project's key that was there before, and the nine that the runtime instance
  // adds.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PROJECT_NAME", "atlas"},
      {"VARNEX_LOCAL_RUNTIME_IMAGE", "varnex/sandbox:base"},
      {"CONNECTION_ID", data->connection_id},
      {"CONNECTION_TOKEN", data->connection_token},
      {"GATEWAY_URL", data->gateway_url},
      {"ORCHESTRATOR_IMAGE", data->orchestrator_image},
      {"IMAGE_REGISTRY", data->image_registry},
      {"MACHINE_ID", data->machine_id},
      {"OS_TYPE", "windows"},
      {"CONNECTION_OWNER_USER_ID", user_id_},
  };
  auto lines = env_lines(utils::env_file_path());
  // The file itself keeps its keys sorted; what counts is that all nine arrive with their values.
  for (const auto& kv : expected) EXPECT_NE(std::find(lines.begin(), lines.end(), kv), lines.end()) << kv.first;
  EXPECT_TRUE(has_line(capture.sink(), "[env_file] Async writing 9 vars to "));
  // Store writes are logged before the environment file is written, and the success line comes
  // last.
  const char* order[] = {"Creating gateway for instance: ana Desktop 417", "Gateway obtained - Connection ID: ",
                         "Gateway URL: ", "Gateway owner user_id saved: " , "Gateway parameters saved",
                         "[env_file] Async writing 9 vars", "✓ Gateway created and .env written successfully"};
  // The position only moves forward, so a step logged too early is not found again. If one is
  // missing, the position reaches the end and the later steps are reported too.
  std::size_t at = 0;
  auto records = capture.sink().records();
  for (const char* step : order) {
    while (at < records.size() && records[at].message.find(step) == std::string::npos) ++at;
    EXPECT_LT(at, records.size()) << "out of order or missing: " << step;
  }
  for (const auto& r : records) EXPECT_EQ(r.message.find(token_), std::string::npos) << r.message;

  // Without an owner: eight entries; the earlier owner stays in the store and in the file.
  capture.sink().clear();
  auto again = create_runtime_instance(app_, token_, std::nullopt, "ana Desktop 417", "varnex/sandbox:gpu", false, fast());
  ASSERT_TRUE(again.ok()) << again.error();
  // One entry fewer than before, because CONNECTION_OWNER_USER_ID is left out when no owner is
  // given.
  EXPECT_TRUE(has_line(capture.sink(), "[env_file] Async writing 8 vars to "));
  EXPECT_FALSE(has_line(capture.sink(), "Gateway owner user_id saved"));
  auto env = utils::read_env_file(utils::env_file_path());
  ASSERT_TRUE(env.ok());
  EXPECT_EQ((*env)["CONNECTION_OWNER_USER_ID"], user_id_);
  // The new connection replaces the old one, while keys that were not written this time keep their
  // values.
  EXPECT_EQ((*env)["CONNECTION_ID"], again->connection_id);
  EXPECT_EQ((*env)["VARNEX_LOCAL_RUNTIME_IMAGE"], "varnex/sandbox:gpu");
  EXPECT_EQ(*utils::store_get_string(app_, "gateway_owner_user_id"), user_id_);

  // A failed allocation leaves store and file as they were.
  const auto env_before = *utils::read_env_file(utils::env_file_path());
  // A 401 is not retried, so a single scripted answer is enough to make the whole call fail.
  service_->script({{"method", "POST"}, {"path", "/api/v1/local_runtime/getting_gateway"}, {"status", 401}});
  // Owner, name and image all differ from the earlier calls, so a value written before the failure
  // would show up in the comparisons below.
  auto failed = create_runtime_instance(app_, token_, "someone-else", "x", "y", false, fast());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*utils::read_env_file(utils::env_file_path()), env_before);
  EXPECT_EQ(*utils::store_get_string(app_, "connection_id"), again->connection_id);
  EXPECT_EQ(*utils::store_get_string(app_, "gateway_owner_user_id"), user_id_);
}

// The pipeline and a command allocating at once: the store and the file end describing one gateway, and the
// same request twice at once allocates once.
TEST_F(GatewayTest, OneAllocationAtATime) {
  // The delay of 300 ms stretches each allocation so that the four calls overlap.
  gateways({{{"region", "eu-west1"}, {"delayMs", 0}}}, /*allocation_delay_ms=*/300);
  auto service = fast();
  // Prefilled with errors, so a slot that was never written fails the check. Each thread writes
  // only its own element, which needs no lock.
  std::vector<Result<GatewayResponseData>> results(4, Result<GatewayResponseData>(err("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Two distinct requests, each made twice.
      results[i] = create_runtime_instance(app_, token_, user_id_, "machine-" + std::to_string(i % 2), "img", false, service);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error();
  auto allocations = service_->get("gateways")["allocations"];
  // Two different requests need at least two gateways. Whether the equal ones share depends on how
  // the threads overlap, so any number up to four is accepted.
  EXPECT_GE(allocations.size(), 2u);
  EXPECT_LE(allocations.size(), 4u);
  auto env = utils::read_env_file(utils::env_file_path());
  ASSERT_TRUE(env.ok());
  auto stored = utils::store_get(app_, "connection_id");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The store and the file are written separately; equal ids show that no other call got in
  // between the two writes.
  EXPECT_EQ((*env)["CONNECTION_ID"], stored->value().get<std::string>());
  auto params = utils::store_get(app_, "gateway_params");
  // The stored parameters belong to the same allocation as the file's connection.
  std::string machine = (**params)["instance_name"];
  bool found = false;
  // Finds the allocation the file describes and compares its machine name with the stored
  // parameters. If no allocation has that id, `found` stays false and the test fails.
  for (const auto& a : allocations)
    if (a["connection_id"] == (*env)["CONNECTION_ID"]) found = a["machine_name"] == machine;
  EXPECT_TRUE(found);

  // The same arguments at the same moment: one gateway, both callers get it.
  service_->reset();
  SetUp();
  // The first call takes at least 220 ms for its probe and 500 ms for the allocation, 720 ms in
  // all, so it is still running when the second one starts after 300 ms.
  gateways({{{"region", "eu-west1"}, {"delayMs", 0}}}, 500);
  Result<GatewayResponseData> a = err("not run"), b = err("not run");
  std::thread ta([&] { a = create_runtime_instance(app_, token_, user_id_, "same", "img", false, service); });
  std::this_thread::sleep_for(300ms);  // well inside the first one's discovery or request
  std::thread tb([&] { b = create_runtime_instance(app_, token_, user_id_, "same", "img", false, service); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok() && b.ok());
  // Both callers must hold the same connection, not just a successful result each.
  EXPECT_EQ(a->connection_id, b->connection_id);
  // Exactly one this time, since the pause above makes sure that the calls overlap.
  EXPECT_EQ(service_->get("gateways")["allocations"].size(), 1u);
}

}  // namespace
}  // namespace varnex::desktop::varnex_api::requests
