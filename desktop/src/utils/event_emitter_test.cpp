/*
 * Sends events through a recording web view and compares two outputs for each: the captured log
 * line and what was delivered. The two may differ on purpose, since the log is cut, summarized or
 * switched off while the delivery stays whole. Further tests make the name, the web view or the
 * payload fail and check that the caller does not notice.
 */
#include "desktop/src/utils/event_emitter.h"

#include "common/log/log.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

namespace varnex::desktop::utils {
namespace {

using nlohmann::json;
using log::Level;

constexpr const char* kLogTarget = "varnex_desktop_lib::utils::event_emitter";
const std::string kEllipsis = "\xE2\x80\xA6";

// A payload record written with the emitter's field helpers, as every feature's records are.
struct Sample {
  std::string name;
  std::optional<int> count;
  double percent = 0;
  std::optional<std::string> note;
};
// Having this function is what makes Sample an EventPayload, so the calls below pick the template
// overloads. It starts from an empty object, and the order of the assignments is the order on the
// wire.
void to_json(nlohmann::ordered_json& j, const Sample& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.name;
  j["count"] = value_or_null(p.count);
  j["percent"] = finite_or_null(p.percent);
  put_if_present(j, "note", p.note);
}

// The two references point into rec_, so rec_ has to be declared before them.
class EventEmitterTest : public ::testing::Test {
 protected:
  // The log level outlives a single test, so it is put back here for the tests that follow one
  // that raised it.
  void TearDown() override { log::set_level(Level::Info); }
  std::vector<std::string> messages() { return capture_.sink().messages(); }

  utils::testing::RecordingApp rec_;
  const AppHandle& app_ = rec_.app;
  utils::testing::RecordingWebView& webview_ = *rec_.webview;
  log::ScopedCapture capture_;
};

TEST_F(EventEmitterTest, PayloadOf512BytesIsLoggedWholeAnd513IsCut) {
  const std::string at_limit(510, 'a');   // with its quotes: 512 bytes of JSON
  const std::string over_limit(511, 'a');  // 513 bytes

  ipc_emit(app_, "setup-phase", json(at_limit));
  ipc_emit(app_, "setup-phase", json(over_limit));

  auto recs = capture_.sink().records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "[ipc-emit] setup-phase \"" + at_limit + "\"");
  EXPECT_EQ(recs[0].level, Level::Info);
  EXPECT_EQ(recs[0].target, kLogTarget);
  // The one byte cut off is the closing quote of the JSON string, which is why the logged text has
  // an opening quote only.
  EXPECT_EQ(recs[1].message, "[ipc-emit] setup-phase \"" + over_limit + kEllipsis + "(truncated 1 bytes)");
  // The web view always gets the whole payload.
  EXPECT_EQ(webview_.payloads_of("setup-phase"), (std::vector<json>{json(at_limit), json(over_limit)}));
}

TEST_F(EventEmitterTest, CutNeverSplitsAUtf8Character) {
  struct Case {
    const char* name;
    std::string text;
    // Bytes left before the ellipsis. In the first case the text has 511 + 2 + 2 = 515 bytes and
    // the é covers bytes 511 and 512, so 511 are kept and 4 reported as truncated. A character
    // that ends exactly at the limit is kept, giving 512.
    std::size_t kept;
  };
  const std::string a511(511, 'a');
  const Case cases[] = {
      {"two-byte char across the limit", a511 + "\xC3\xA9" + "zz", 511},
      {"three-byte char starting at 510", std::string(510, 'a') + "\xE2\x82\xAC" + "zz", 510},
      {"four-byte char starting at 509", std::string(509, 'a') + "\xF0\x9F\x98\x80" + "zz", 509},
      {"char ends exactly at the limit", std::string(510, 'a') + "\xC3\xA9" + "zz", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_log_text(c.text),
              c.text.substr(0, c.kept) + kEllipsis + fmt::format("(truncated {} bytes)", c.text.size() - c.kept));
  }
}

TEST_F(EventEmitterTest, SignalLogsEmptyParenthesesAndDeliversNull) {
  ipc_emit_signal(app_, "cleanup-started");

  EXPECT_EQ(messages(), std::vector<std::string>{"[ipc-emit] cleanup-started ()"});
  auto d = webview_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].event, "cleanup-started");
  EXPECT_TRUE(d[0].payload.is_null());
}

// The same record goes out both ways, so only the log lines may differ. Its note is unset and
// therefore missing from the logged JSON.
TEST_F(EventEmitterTest, SummarizedPayloadLogsSummaryButDeliversSamePayload) {
  Sample p{"pull", 3, 42.5};

  ipc_emit(app_, "pull-progress", p);
  ipc_emit_summarized(app_, "pull-progress", p, "{pull 3}");

  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"([ipc-emit] pull-progress {"name":"pull","count":3,"percent":42.5})",
                            "[ipc-emit] pull-progress {pull 3}"}));
  auto payloads = webview_.payloads_of("pull-progress");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], payloads[1]);
}

// The field helpers of every payload record: absent optionals as null or left out, non-finite numbers as null,
// and the fields in their declared order, in the log line and in what the web view gets.
TEST_F(EventEmitterTest, PayloadFieldFormsAndOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Sample payload;
    const char* expected;
  } cases[] = {
      {"all present", {"a", 1, 2.5, "x"}, R"({"name":"a","count":1,"percent":2.5,"note":"x"})"},
      {"absent count is null, absent note left out", {"a", std::nullopt, 0.0}, R"({"name":"a","count":null,"percent":0.0})"},
      {"not a number", {"a", 1, nan}, R"({"name":"a","count":1,"percent":null})"},
      {"infinite", {"a", 1, inf}, R"({"name":"a","count":1,"percent":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and web view are both emptied so that each case finds exactly one message and one
    // delivery.
    capture_.sink().clear();
    webview_.clear();
    ipc_emit(app_, "payload-check", c.payload);
    EXPECT_EQ(messages(), std::vector<std::string>{std::string("[ipc-emit] payload-check ") + c.expected});
    auto d = webview_.deliveries();
    ASSERT_EQ(d.size(), 1u);
    // Compares the delivered text and not the parsed value, so that the order of the fields is
    // checked as well.
    EXPECT_EQ(d[0].text, c.expected);
  }
}

// The asterisk and the space make the first two names unacceptable. The third call shows that a
// refusal does not affect later events.
TEST_F(EventEmitterTest, RefusedNameIsDroppedAndCallerCarriesOn) {
  ipc_emit(app_, "setup*step", Sample{"x", 1, 2});
  ipc_emit_signal(app_, "cleanup finished");
  ipc_emit_signal(app_, "cleanup-finished");

  auto d = webview_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].event, "cleanup-finished");
  // The log line is written before the send is refused.
  EXPECT_EQ(messages().front(), R"([ipc-emit] setup*step {"name":"x","count":1,"percent":2.0})");
}

// Covers a web view that throws and a handle with no web view at all. The three log lines are
// still expected, as logging comes before sending.
TEST_F(EventEmitterTest, FailingDeliveryAndMissingWebViewsDoNotReachTheCaller) {
  struct ThrowingWebView : WebViewSink {
    void deliver(const std::string&, const nlohmann::ordered_json&) override { throw std::runtime_error("web view gone"); }
  };
  AppHandle throwing(std::make_shared<ThrowingWebView>());
  AppHandle detached;
  EXPECT_NO_THROW(ipc_emit(throwing, "setup-phase", Sample{"x"}));
  EXPECT_NO_THROW(ipc_emit_signal(throwing, "cleanup-started"));
  EXPECT_NO_THROW(ipc_emit_summarized(detached, "download-progress", Sample{"d", 1, 2}, "s"));
  EXPECT_EQ(messages().size(), 3u);
}

// The byte FF cannot occur in UTF-8, so dumping the payload for the log throws. The send does not
// depend on that text and still takes place.
TEST_F(EventEmitterTest, UnserializablePayloadIsLoggedAsErrorAndStillSent) {
  ipc_emit(app_, "setup-pipeline-error", Sample{"bad \xFF byte"});

  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(msgs[0].rfind("[ipc-emit] setup-pipeline-error <serialize error: ", 0), 0u) << msgs[0];
  EXPECT_TRUE(msgs[0].ends_with(">"));
  EXPECT_EQ(webview_.count("setup-pipeline-error"), 1u);
}

// The level governs the log line alone; the three kinds of emit must still deliver.
TEST_F(EventEmitterTest, AboveInfoNothingIsLoggedButEventsAreSent) {
  log::set_level(Level::Warn);
  ipc_emit(app_, "setup-step", Sample{"x", 1, 2});
  ipc_emit_summarized(app_, "download-progress", Sample{"d", 1, 2}, "s");
  ipc_emit_signal(app_, "update-mount-done");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(webview_.deliveries().size(), 3u);
}

TEST_F(EventEmitterTest, ConcurrentSendersAllArrive) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) ipc_emit(app_, "file-copy-progress", Sample{"f", t});
    });
  // Waits for 4 x 50 = 200 deliveries, with 30 seconds as the upper limit. The exact counts are
  // compared only after the join, when no sender can add to them.
  EXPECT_TRUE(webview_.wait_for("file-copy-progress", std::chrono::seconds(30), kThreads * kEach));
  for (auto& th : threads) th.join();
  EXPECT_EQ(webview_.count("file-copy-progress"), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(messages().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace varnex::desktop::utils
