#include "common/error_report/client.h"
#include "common/error_report/dsn.h"
#include "common/error_report/envelope.h"
#include "common/error_report/scrub.h"

#include "common/testing/service_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varnex::error_report {
namespace {

using testing_support::kErrorReportEnvelopePath;
using testing_support::ServiceSuite;
using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(Dsn, ParsesTheStandardFormAndGivesTheEnvelopeUrl) {
  struct Case {
    const char* text;
    const char* key;
    const char* host;
    int port;
    const char* project;
    const char* envelope_url;
  } cases[] = {
      {"http://abc@localhost:3000/42", "abc", "localhost", 3000, "42", "http://localhost:3000/api/42/envelope/"},
      {" https://abc@o1.ingest.example.com/4507 ", "abc", "o1.ingest.example.com", 0, "4507",
       "https://o1.ingest.example.com/api/4507/envelope/"},
      {"https://abc:legacy@host/prefix/path/7", "abc", "host", 0, "7", "https://host/prefix/path/api/7/envelope/"},
      {"http://abc@[::1]:9000/3", "abc", "[::1]", 9000, "3", "http://[::1]:9000/api/3/envelope/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = parse_dsn(c.text);
    ASSERT_TRUE(dsn.ok()) << dsn.error();
    EXPECT_EQ(dsn->public_key, c.key);
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port, c.port);
    EXPECT_EQ(dsn->project_id, c.project);
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
  }
}

TEST(Dsn, RejectsWhatCannotAddressACollector) {
  const char* cases[] = {
      "",                                 // empty
      "   ",                              // blank
      "ftp://abc@host/1",                 // scheme
      "abc@host/1",                       // no scheme
      "http://host:3000/1",               // no key
      "http://@host/1",                   // empty key
      "http://abc@/1",                    // no host
      "http://abc@host",                  // no project
      "http://abc@host/",                 // empty project
      "http://abc@host:0/1",              // port out of range
      "http://abc@host:70000/1",          // port out of range
      "http://abc@host:3k/1",             // port not a number
      "http://abc@host:/1",               // empty port
      "http://abc@host/1?x=1",            // query
      "http://abc@[::1/1",                // unclosed IPv6 address
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_dsn(text).ok()) << '"' << text << '"';
  }
}

TEST(Envelope, HeaderLineThenItemHeaderWithTheByteLengthThenThePayload) {
  auto dsn = parse_dsn("http://abc@localhost:3000/42");
  ASSERT_TRUE(dsn.ok());
  // A payload with a raw line feed and multi-byte characters: only the stated length can delimit it.
  std::string payload = "{\"m\":\"Grüße\"}\nsecond line";
  auto sent_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
  std::string envelope = build_envelope("e1", sent_at, *dsn, {{"event", payload}, {"event", "{}"}});

  auto first = envelope.find('\n');
  auto header = nlohmann::json::parse(envelope.substr(0, first));
  EXPECT_EQ(header, nlohmann::json({{"event_id", "e1"}, {"sent_at", "2024-05-01T12:00:00.123Z"},
                                    {"dsn", "http://abc@localhost:3000/42"}}));
  auto second = envelope.find('\n', first + 1);
  auto item = nlohmann::json::parse(envelope.substr(first + 1, second - first - 1));
  EXPECT_EQ(item, nlohmann::json({{"type", "event"}, {"length", payload.size()}}));
  EXPECT_EQ(envelope.substr(second + 1, payload.size()), payload);
  EXPECT_EQ(envelope.substr(second + 1 + payload.size()), "\n{\"type\":\"event\",\"length\":2}\n{}\n");

  EXPECT_EQ(auth_header(*dsn, "c/1"), "Sentry sentry_version=7, sentry_key=abc, sentry_client=c/1");
}

TEST(Envelope, EventIdsAreRandomVersion4UuidsWithoutDashes) {
  std::string a = new_event_id();
  std::string b = new_event_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  }
}

TEST(SecretScrubber, ReplacesEveryOccurrenceInEveryStringButNotInKeys) {
  SecretScrubber scrubber;
  scrubber.add("tok-123");
  scrubber.add("tok-123-long");  // contains the shorter one: replaced whole
  scrubber.add("");             // ignored
  nlohmann::json value = {{"tok-123", "a tok-123 b tok-123"},
                          {"list", {"tok-123-long", 5, nullptr}},
                          {"nested", {{"x", "none here"}}}};
  scrubber.scrub(value);
  EXPECT_EQ(value, nlohmann::json({{"tok-123", "a [redacted] b [redacted]"},
                                   {"list", {"[redacted]", 5, nullptr}},
                                   {"nested", {{"x", "none here"}}}}));
  scrubber.remove("tok-123");
  scrubber.remove("tok-123-long");
  EXPECT_EQ(scrubber.scrub("tok-123"), "tok-123");
}

class ErrorReportClient : public ServiceSuite {
 protected:
  ClientOptions options() const {
    ClientOptions o;
    auto dsn = parse_dsn(fmt::format("http://{}@127.0.0.1:{}/42", kKey, service_->port()));
    EXPECT_TRUE(dsn.ok());
    o.dsn = *dsn;
    o.release = "varnex-desktop@1.2.3";
    o.environment = "test";
    return o;
  }
  static nlohmann::json envelope_requests() {
    return service_->get(std::string("requests?path=") + kErrorReportEnvelopePath);
  }
  static nlohmann::json errors() { return service_->get("errors"); }

};

TEST_F(ErrorReportClient, SendsACompletedEventWithTheScopeAndCredentials) {
  auto client = Client::start(options());
  client->set_tag("runtime", "test-runtime");
  client->set_user({{"id", "u1"}, {"email", "ana@example.com"}});
  client->add_breadcrumb({{"message", "first"}, {"level", "info"}});
  client->add_breadcrumb({{"message", "second"}, {"level", "warning"}});
  auto id = client->capture_event({{"message", "it broke"}, {"tags", {{"own", "x"}}}});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(client->flush(10s));

  auto seen = errors();
  ASSERT_EQ(seen["envelopes"].size(), 1u);
  const auto& envelope = seen["envelopes"][0];
  EXPECT_EQ(envelope["project"], "42");
  EXPECT_EQ(envelope["auth"]["from"], "header");
  EXPECT_EQ(envelope["auth"]["sentryKey"], kKey);
  EXPECT_EQ(envelope["auth"]["sentryVersion"], "7");
  EXPECT_EQ(envelope["auth"]["sentryClient"], "varnex.error-report/1.0.0");
  EXPECT_EQ(envelope["header"]["event_id"], *id);
  EXPECT_TRUE(envelope["header"].contains("sent_at"));
  EXPECT_EQ(envelope["header"]["dsn"], client->options().dsn.text);
  ASSERT_EQ(envelope["items"].size(), 1u);
  EXPECT_EQ(envelope["items"][0]["type"], "event");

  const auto& event = seen["events"][0];
  EXPECT_EQ(event["event_id"], *id);
  EXPECT_EQ(event["message"], "it broke");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], "varnex-desktop@1.2.3");
  EXPECT_EQ(event["environment"], "test");
  EXPECT_EQ(event["sdk"]["name"], "varnex.error-report");
  EXPECT_EQ(event["tags"], nlohmann::json({{"own", "x"}, {"runtime", "test-runtime"}}));
  EXPECT_EQ(event["user"], nlohmann::json({{"id", "u1"}, {"email", "ana@example.com"}}));
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 2u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "first");
  EXPECT_EQ(event["breadcrumbs"]["values"][1]["message"], "second");
  EXPECT_TRUE(event["breadcrumbs"]["values"][0].contains("timestamp"));
  client->close(5s);
}

TEST_F(ErrorReportClient, KeepsOnlyTheLatestBreadcrumbs) {
  auto o = options();
  o.max_breadcrumbs = 3;
  auto client = Client::start(o);
  for (int i = 0; i < 5; ++i) client->add_breadcrumb({{"message", fmt::format("b{}", i)}});
  ASSERT_TRUE(client->capture_event({{"message", "m"}}).has_value());
  client->set_user(nullptr);
  ASSERT_TRUE(client->flush(10s));
  auto event = errors()["events"][0];
  EXPECT_EQ(event["breadcrumbs"]["values"].size(), 3u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "b2");
  EXPECT_EQ(event["breadcrumbs"]["values"][2]["message"], "b4");
  EXPECT_FALSE(event.contains("user"));
  client->close(5s);
}

TEST_F(ErrorReportClient, HookAndScrubberSeeEveryEvent) {
  auto scrubber = std::make_shared<SecretScrubber>();
  auto o = options();
  o.scrubber = scrubber;
  o.before_send = [](nlohmann::json event) -> std::optional<nlohmann::json> {
    if (event.value("message", "") == "drop me") return std::nullopt;
    event["fingerprint"] = {event.value("message", "")};
    return event;
  };
  auto client = Client::start(o);
  scrubber->add("s3cr3t");
  client->add_breadcrumb({{"message", "early s3cr3t"}});
  scrubber->remove("s3cr3t");  // forgotten later: the breadcrumb was already scrubbed when it was recorded
  scrubber->add("p4ss");
  EXPECT_FALSE(client->capture_event({{"message", "drop me"}}).has_value());
  ASSERT_TRUE(client->capture_event({{"message", "with p4ss inside"}}).has_value());
  ASSERT_TRUE(client->flush(10s));
  auto seen = errors();
  ASSERT_EQ(seen["events"].size(), 1u);
  auto event = seen["events"][0];
  EXPECT_EQ(event["message"], "with [redacted] inside");
  EXPECT_EQ(event["fingerprint"], nlohmann::json({"with [redacted] inside"}));
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "early [redacted]");
  client->close(5s);
}

TEST_F(ErrorReportClient, AFullQueueDropsEventsInsteadOfBlocking) {
  // The first send is held by the stand-in, so later events wait in the queue of two.
  service_->script({{"method", "POST"},
                    {"path", kErrorReportEnvelopePath},
                    {"status", 200},
                    {"json", nlohmann::json::object()},
                    {"delayMs", 1500}});
  auto o = options();
  o.queue_capacity = 2;
  auto client = Client::start(o);
  int accepted = 0;
  for (int i = 0; i < 6; ++i) {
    if (client->capture_event({{"message", fmt::format("e{}", i)}})) ++accepted;
  }
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);  // one being sent and two queued at the most
  ASSERT_TRUE(client->flush(20s));
  EXPECT_EQ(envelope_requests().size(), static_cast<std::size_t>(accepted));
  client->close(5s);
}

TEST_F(ErrorReportClient, FlushGivesUpAtItsDeadlineAndCloseCancelsTheSend) {
  service_->script({{"method", "POST"},
                    {"path", kErrorReportEnvelopePath},
                    {"status", 200},
                    {"json", nlohmann::json::object()},
                    {"delayMs", 20000}});
  auto client = Client::start(options());
  ASSERT_TRUE(client->capture_event({{"message", "slow"}}).has_value());
  EXPECT_FALSE(client->flush(300ms));
  client->close(100ms);
  EXPECT_FALSE(client->capture_event({{"message", "after close"}}).has_value());
  client->close(100ms);  // a second close does nothing
}

TEST_F(ErrorReportClient, RateLimitsOfTheCollectorDropEventsWithoutSending) {
  struct Case {
    const char* name;
    int status;
    nlohmann::json headers;
    bool second_sent;
  } cases[] = {
      {"429 with Retry-After", 429, {{"retry-after", "60"}}, false},
      {"429 without Retry-After", 429, nlohmann::json::object(), false},
      {"limit on errors", 200, {{"x-sentry-rate-limits", "60:error;transaction:key"}}, false},
      {"limit on every category", 200, {{"x-sentry-rate-limits", "60::organization"}}, false},
      {"limit on other categories only", 200, {{"x-sentry-rate-limits", "60:transaction;session:key"}}, true},
      {"limit already over", 200, {{"x-sentry-rate-limits", "0:error:key"}}, true},
      // Figures from the network that overflow a clock are cut to a day's back-off, not dropped.
      {"limit of 1e300 seconds", 200, {{"x-sentry-rate-limits", "1e300:error:key"}}, false},
      {"limit past 64 bits of milliseconds", 200, {{"x-sentry-rate-limits", "9223372036854775808::org"}}, false},
      {"Retry-After of 1e300 seconds", 429, {{"retry-after", "1e300"}}, false},
      {"Retry-After past 64 bits", 429, {{"retry-after", "99999999999999999999"}}, false},
      // Figures that are no duration: a limit entry is skipped, a Retry-After means the default 60 seconds.
      {"non-finite limit", 200, {{"x-sentry-rate-limits", "inf:error:key"}}, true},
      {"NaN limit", 200, {{"x-sentry-rate-limits", "nan::org"}}, true},
      {"negative limit", 200, {{"x-sentry-rate-limits", "-60:error:key"}}, true},
      {"non-finite Retry-After", 429, {{"retry-after", "inf"}}, false},
      {"NaN Retry-After", 429, {{"retry-after", "nan"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    service_->script({{"method", "POST"},
                      {"path", kErrorReportEnvelopePath},
                      {"status", c.status},
                      {"headers", c.headers},
                      {"json", nlohmann::json::object()}});
    auto client = Client::start(options());
    ASSERT_TRUE(client->capture_event({{"message", "first"}}).has_value());
    ASSERT_TRUE(client->flush(10s));
    ASSERT_TRUE(client->capture_event({{"message", "second"}}).has_value());
    ASSERT_TRUE(client->flush(10s));
    EXPECT_EQ(envelope_requests().size(), c.second_sent ? 2u : 1u);
    client->close(5s);
  }
}

}  // namespace
}  // namespace varnex::error_report
