/*
 * Checks the exact log text, attribute lists and counts that telemetry calls produce, using an
 * in-process meter provider and a captured log. Fixture tests emit events, then read the captured
 * lines through records() and the metric points through counter() and histogram(). Attribute lists
 * are compared in order, so the order in which the code appends result, reason and event name is
 * part of what is tested. The provider and the log level are shared by the process, so they are
 * reset after each fixture test. The user email test at the end stands alone and checks the prefix
 * of formatted log lines.
 */
#include "common/telemetry/events.h"

#include "common/log/log.h"
#include "common/telemetry/instruments.h"
#include "common/telemetry/user_email.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>

namespace varnex::telemetry {

// Readable failure messages for attribute lists.
void PrintTo(const Attribute& a, std::ostream* os) {
  *os << a.key << "=" << format_event_attributes({a}).substr(a.key.size() + 2);
}

namespace {

using log::Level;
using CounterPoint = InProcessMeterProvider::CounterPoint;
using HistogramPoint = InProcessMeterProvider::HistogramPoint;

// A copy of the constant in events.cpp, which sits in an unnamed namespace there and cannot be
// reached from here; the two must stay equal.
constexpr const char* kEventsLogTarget = "varnex_desktop_lib::utils::telemetry::events";

// GoogleTest builds a new fixture object for each test, so every test starts with its own recorder
// and its own log capture.
class TelemetryEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_meter_provider(recorder_); }
  // Undoes what tests change for the whole process: the installed provider, and the level that the
  // timer tests lower to Debug.
  void TearDown() override {
    set_meter_provider(nullptr);
    log::set_level(Level::Info);
  }

  // An instrument that was never created reads as an empty list, so a test can assert that nothing
  // was counted without checking for null first.
  std::vector<CounterPoint> counter(std::string_view name) const {
    auto i = recorder_->instrument(kMeterName, name);
    return i ? i->counter_points : std::vector<CounterPoint>{};
  }
  std::vector<HistogramPoint> histogram(std::string_view name) const {
    auto i = recorder_->instrument(kMeterName, name);
    return i ? i->histogram_points : std::vector<HistogramPoint>{};
  }
  std::vector<log::Record> records() { return capture_.sink().records(); }

  // The fixture keeps its own reference, so the recorder can still be inspected after a test has
  // uninstalled it as the provider.
  std::shared_ptr<InProcessMeterProvider> recorder_ = std::make_shared<InProcessMeterProvider>();
  log::ScopedCapture capture_;
};

TEST_F(TelemetryEventsTest, OkWithoutAttributesLogsOnlyNameAndCountsOneEvent) {
  emit_event("app_shutdown", {}, EventResult::ok());

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "[event] app_shutdown result=ok");
  EXPECT_EQ(recs[0].level, Level::Info);
  EXPECT_EQ(recs[0].target, kEventsLogTarget);

  auto events = counter("desktop_event_total");
  ASSERT_EQ(events.size(), 1u);
  // The result comes before the event name because emit_event adds the result first and
  // count_event then appends the name.
  EXPECT_EQ(events[0].attributes, (Attributes{attr("result", "ok"), attr("event", "app_shutdown")}));
  EXPECT_EQ(events[0].value, 1u);
  EXPECT_TRUE(counter("desktop_error_total").empty());
}

// Warning and Error differ in log level only; the text and both counter points must be identical
// for the two.
TEST_F(TelemetryEventsTest, FailuresLogAtTheirLevelAndCountInBothCounters) {
  struct Case {
    EventResult result;
    Level level;
  };
  for (const Case& c : {Case{EventResult::warning("timeout"), Level::Warn},
                        Case{EventResult::error("timeout"), Level::Error}}) {
    SCOPED_TRACE(static_cast<int>(c.level));
    // Both cases use the same name, attributes and reason, so in a shared recorder their points
    // would merge and the second case would read 2 instead of 1.
    auto recorder = std::make_shared<InProcessMeterProvider>();
    set_meter_provider(recorder);
    capture_.sink().clear();

    emit_event("mount_update_failed", {attr("project", "p1"), attr("attempt", 2)}, c.result);

    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    // In the line the reason stands before the caller's attributes; in the metric points below it
    // follows them.
    EXPECT_EQ(recs[0].message, "[event] mount_update_failed result=fail reason=timeout project=p1 attempt=2");
    EXPECT_EQ(recs[0].level, c.level);

    auto events = recorder->instrument(kMeterName, "desktop_event_total")->counter_points;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attributes,
              (Attributes{attr("project", "p1"), attr("attempt", 2), attr("result", "fail"), attr("reason", "timeout"),
                          attr("event", "mount_update_failed")}));
    EXPECT_EQ(events[0].value, 1u);

    auto errors = recorder->instrument(kMeterName, "desktop_error_total")->counter_points;
    ASSERT_EQ(errors.size(), 1u);
    // An error point carries no result attribute, and the event name appears under "kind" instead
    // of "event".
    EXPECT_EQ(errors[0].attributes, (Attributes{attr("project", "p1"), attr("attempt", 2), attr("reason", "timeout"),
                                                attr("kind", "mount_update_failed")}));
    EXPECT_EQ(errors[0].value, 1u);
  }
}

TEST_F(TelemetryEventsTest, AttributeTextFormsInOrder) {
  EXPECT_EQ(format_event_attributes({}), "");
  // 5000000000 does not fit in 32 bits, so a narrowing conversion on the way would change the
  // text. The expected string starts with a space because each pair brings its own.
  EXPECT_EQ(format_event_attributes({attr("s", "text"), attr("n", -42), attr("big", std::uint64_t{5000000000}),
                                     attr("f", 1.5), attr("t", true), attr("b", false)}),
            " s=text n=-42 big=5000000000 f=1.5 t=true b=false");
}

TEST_F(TelemetryEventsTest, TimedEventRecordsHistogramWithResultAndLogsOneDecimal) {
  // 1234.56 tests the rounding to one decimal, and 7.0 tests that the decimal is kept when it is
  // zero.
  emit_timed_event("update_check", 1234.56, {attr("channel", "stable")}, EventResult::ok());
  emit_timed_event("update_check", 7.0, {attr("channel", "stable")}, EventResult::warning("http"));

  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "[event] update_check result=ok duration_ms=1234.6 channel=stable");
  EXPECT_EQ(recs[0].level, Level::Info);
  EXPECT_EQ(recs[1].message, "[event] update_check result=fail reason=http duration_ms=7.0 channel=stable");
  EXPECT_EQ(recs[1].level, Level::Warn);

  // The histogram is named after the event: "update_check" gives desktop_update_check_duration_ms.
  auto inst = recorder_->instrument(kMeterName, "desktop_update_check_duration_ms");
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->is_histogram);
  EXPECT_EQ(inst->description, "Duration of `update_check` in milliseconds");
  // The two durations land in separate points because their result attributes differ.
  ASSERT_EQ(inst->histogram_points.size(), 2u);
  EXPECT_EQ(inst->histogram_points[0].attributes, (Attributes{attr("channel", "stable"), attr("result", "ok")}));
  EXPECT_DOUBLE_EQ(inst->histogram_points[0].sum, 1234.56);
  EXPECT_EQ(inst->histogram_points[1].attributes,
            (Attributes{attr("channel", "stable"), attr("result", "fail"), attr("reason", "http")}));

  auto events = counter("desktop_event_total");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].attributes, (Attributes{attr("channel", "stable"), attr("result", "fail"),
                                              attr("reason", "http"), attr("event", "update_check")}));
  auto errors = counter("desktop_error_total");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].attributes,
            (Attributes{attr("channel", "stable"), attr("reason", "http"), attr("kind", "update_check")}));
}

// Two calls with equal attributes add up in one point with value 2. No result attribute appears,
// since only the emit functions add one.
TEST_F(TelemetryEventsTest, CountEventAppendsEventNameAndWritesNoLine) {
  count_event("app_startup", {attr("os.type", "windows"), attr("app.version", "3.0.17")});
  count_event("app_startup", {attr("os.type", "windows"), attr("app.version", "3.0.17")});

  EXPECT_TRUE(records().empty());
  auto events = counter("desktop_event_total");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes,
            (Attributes{attr("os.type", "windows"), attr("app.version", "3.0.17"), attr("event", "app_startup")}));
  EXPECT_EQ(events[0].value, 2u);
}

TEST_F(TelemetryEventsTest, ApiResponseStatusClasses) {
  struct Case {
    std::uint16_t status;
    const char* status_class;
    Level level;
  };
  // Includes values on both sides of the class limits: 199 and 200, 299, 599 and 600. A redirect
  // such as 302 counts as a failure too, because only 2xx is a success.
  const Case cases[] = {
      {204, "2xx", Level::Info}, {200, "2xx", Level::Info},   {299, "2xx", Level::Info},
      {302, "3xx", Level::Error}, {404, "4xx", Level::Error}, {503, "5xx", Level::Error},
      {599, "5xx", Level::Error}, {99, "other", Level::Error}, {199, "other", Level::Error},
      {600, "other", Level::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto recorder = std::make_shared<InProcessMeterProvider>();
    set_meter_provider(recorder);
    capture_.sink().clear();
    // This flag picks the expected text and attributes for the rest of the loop body.
    const bool ok = std::string(c.status_class) == "2xx";

    record_api_response(EventTimer::start("varnex_api", {attr("endpoint", "create_project")}), "create_project",
                        c.status);

    EXPECT_EQ(status_class(c.status), c.status_class);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);  // the request event, then the timer's event
    std::string tail = fmt::format(" endpoint=create_project status_class={} status_code={}", c.status_class, c.status);
    // The request line has no duration, so it can be compared whole. The timer's line below
    // contains a measured time, so only its start is checked; rfind with position 0 returns 0
    // exactly when the text begins with the given prefix.
    EXPECT_EQ(recs[0].message, ok ? "[event] varnex_api_request result=ok" + tail
                                  : fmt::format("[event] varnex_api_request result=fail reason={}{}", c.status_class,
                                                tail));
    EXPECT_EQ(recs[0].level, c.level);
    EXPECT_EQ(recs[1].level, c.level);
    EXPECT_EQ(recs[1].message.rfind(ok ? "[event] varnex_api result=ok duration_ms="
                                       : fmt::format("[event] varnex_api result=fail reason={} duration_ms=",
                                                     c.status_class),
                                    0),
              0u)
        << recs[1].message;

    Attributes request{attr("endpoint", "create_project"), attr("status_class", c.status_class),
                       attr("status_code", static_cast<int>(c.status))};
    // Built in the order in which the code appends: the request's own attributes, the result, the
    // reason for a failure, and last the event name.
    Attributes expected_event = request;
    expected_event.push_back(attr("result", ok ? "ok" : "fail"));
    if (!ok) expected_event.push_back(attr("reason", c.status_class));
    expected_event.push_back(attr("event", "varnex_api_request"));
    auto events = recorder->instrument(kMeterName, "desktop_event_total")->counter_points;
    // One point for varnex_api_request and one for varnex_api, the event that the finished timer
    // emits.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].attributes, expected_event);

    auto timer = recorder->instrument(kMeterName, "desktop_varnex_api_duration_ms");
    ASSERT_TRUE(timer);
    ASSERT_EQ(timer->histogram_points.size(), 1u);
    // The timer knows only the attributes given to start(), so the status class reaches it as the
    // reason of a failure and the exact code not at all.
    Attributes expected_timer{attr("endpoint", "create_project"), attr("result", ok ? "ok" : "fail")};
    if (!ok) expected_timer.push_back(attr("reason", c.status_class));
    EXPECT_EQ(timer->histogram_points[0].attributes, expected_timer);

    // A 2xx answer counts no error, so the instrument may not exist and is tested for null. A
    // failure gives two points, one for the request and one for the timer, told apart by their
    // kind.
    auto errors = recorder->instrument(kMeterName, "desktop_error_total");
    EXPECT_EQ(errors ? errors->counter_points.size() : 0u, ok ? 0u : 2u);
  }
}

// Quiet lowers both lines to warnings, yet the two error points are still counted.
TEST_F(TelemetryEventsTest, QuietApiResponseWarnsInsteadOfErrors) {
  record_api_response_quiet(EventTimer::start("varnex_api", {attr("endpoint", "discovery")}), "discovery", 404);

  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message,
            "[event] varnex_api_request result=fail reason=4xx endpoint=discovery status_class=4xx status_code=404");
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_EQ(recs[1].level, Level::Warn);
  EXPECT_EQ(counter("desktop_error_total").size(), 2u);
}

TEST_F(TelemetryEventsTest, TransportTimeoutIsNetworkFailureWithoutStatusCode) {
  record_api_transport_error(EventTimer::start("varnex_api", {attr("endpoint", "getting_gateway")}),
                             "getting_gateway", TransportErrorKind::Timeout);

  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  // The line ends after status_class: with no response there is no status_code to report.
  EXPECT_EQ(recs[0].message,
            "[event] varnex_api_request result=fail reason=timeout endpoint=getting_gateway status_class=network");
  EXPECT_EQ(recs[0].level, Level::Error);
  EXPECT_EQ(recs[1].message.rfind("[event] varnex_api result=fail reason=timeout duration_ms=", 0), 0u);
  EXPECT_EQ(recs[1].level, Level::Error);

  auto events = counter("desktop_event_total");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].attributes,
            (Attributes{attr("endpoint", "getting_gateway"), attr("status_class", "network"), attr("result", "fail"),
                        attr("reason", "timeout"), attr("event", "varnex_api_request")}));
  EXPECT_EQ(events[1].attributes, (Attributes{attr("endpoint", "getting_gateway"), attr("result", "fail"),
                                              attr("reason", "timeout"), attr("event", "varnex_api")}));
  auto errors = counter("desktop_error_total");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].attributes, (Attributes{attr("endpoint", "getting_gateway"), attr("status_class", "network"),
                                              attr("reason", "timeout"), attr("kind", "varnex_api_request")}));
  // The timer's error point has no status_class, because that attribute was added to the request
  // event only.
  EXPECT_EQ(errors[1].attributes,
            (Attributes{attr("endpoint", "getting_gateway"), attr("reason", "timeout"), attr("kind", "varnex_api")}));
  auto timer = histogram("desktop_varnex_api_duration_ms");
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0].attributes,
            (Attributes{attr("endpoint", "getting_gateway"), attr("result", "fail"), attr("reason", "timeout")}));
}

TEST_F(TelemetryEventsTest, TransportErrorKindsBecomeReasons) {
  struct Case {
    TransportErrorKind kind;
    const char* reason;
  };
  // Timeout is missing from this table because the test above covers it.
  for (const Case& c : {Case{TransportErrorKind::Connect, "connect"}, Case{TransportErrorKind::Request, "request"},
                        Case{TransportErrorKind::Decode, "decode"}, Case{TransportErrorKind::Other, "other"}}) {
    // Only log lines are checked here, so clearing the capture is enough and the counters may keep
    // adding up between cases.
    capture_.sink().clear();
    record_api_transport_error(EventTimer::start("varnex_api", {attr("endpoint", "e")}), "e", c.kind);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].message,
              fmt::format("[event] varnex_api_request result=fail reason={} endpoint=e status_class=network", c.reason));
  }
}

TEST_F(TelemetryEventsTest, CommandInvocationSkipsOnlyTheReadinessCheck) {
  record_ipc_command_invocation("check_workspace_ready");
  EXPECT_TRUE(records().empty());
  // The snapshot covers all instruments, so this also shows that no counter was created for the
  // readiness check.
  EXPECT_TRUE(recorder_->snapshot().empty());

  record_ipc_command_invocation("open_project");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "[event] ipc_command_invocation result=ok command=open_project");
  auto events = counter("desktop_event_total");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes,
            (Attributes{attr("command", "open_project"), attr("result", "ok"), attr("event", "ipc_command_invocation")}));
}

TEST_F(TelemetryEventsTest, DroppedTimerWritesOnlyADebugLine) {
  // The destructor writes its line only when debug logging is on, and the fixture leaves the level
  // at Info between tests.
  log::set_level(Level::Debug);
  { auto timer = EventTimer::start("mount_update", {attr("project", "p1")}); }

  EXPECT_TRUE(recorder_->snapshot().empty());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Debug);
  // The measured duration sits in the middle of the line, so the text before and after it is
  // matched separately.
  EXPECT_EQ(recs[0].message.rfind("[event] mount_update result=dropped duration_ms=", 0), 0u) << recs[0].message;
  EXPECT_TRUE(recs[0].message.ends_with(" project=p1")) << recs[0].message;

  // Above DEBUG nothing at all is written.
  log::set_level(Level::Info);
  // Removes the line from the first half, which would otherwise make the check for silence fail.
  capture_.sink().clear();
  { auto timer = EventTimer::start("mount_update", {}); }
  EXPECT_TRUE(records().empty());
}

TEST_F(TelemetryEventsTest, MovedTimerFinishesOnceAndLeavesNoDroppedLine) {
  // At this level a dropped line from either timer object would be captured. Both are destroyed at
  // the end of the block, so a single record proves that neither the moved-from nor the finished
  // one wrote any.
  log::set_level(Level::Debug);
  {
    auto timer = EventTimer::start("compose_operation", {attr("op", "up")});
    EventTimer moved(std::move(timer));
    std::move(moved).finish(EventResult::ok());
  }
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message.rfind("[event] compose_operation result=ok duration_ms=", 0), 0u) << recs[0].message;
  auto timer = histogram("desktop_compose_operation_duration_ms");
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0].count, 1u);
  EXPECT_GE(timer[0].sum, 0.0);
}

TEST_F(TelemetryEventsTest, WithoutProviderNothingIsRecordedButLinesAreWritten) {
  set_meter_provider(nullptr);
  emit_event("docker_ping", {}, EventResult::error("down"));
  emit_timed_event("region_probe_rtt", 12.0, {}, EventResult::ok());
  // Two lines but an empty recorder: logging does not depend on a provider, and recorder_ was
  // uninstalled before the events.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_TRUE(recorder_->snapshot().empty());

  // Installing a provider later takes effect at once: handles made without one are not kept.
  set_meter_provider(recorder_);
  emit_event("docker_ping", {}, EventResult::ok());
  emit_timed_event("region_probe_rtt", 12.0, {}, EventResult::ok());
  // One point each for docker_ping and region_probe_rtt, both from after the installation; the
  // events emitted without a provider are not added later.
  EXPECT_EQ(counter("desktop_event_total").size(), 2u);
  EXPECT_EQ(histogram("desktop_region_probe_rtt_duration_ms").size(), 1u);
}

TEST(TelemetryUserEmail, DefaultsToAnonymousAndFeedsTheLogPrefix) {
  // Expects the process-wide email to be still unset, so no test that runs earlier in the same
  // process may leave another value behind.
  EXPECT_EQ(current_telemetry_email(), "anonymous");
  log::ScopedCapture capture;
  install_log_user_prefix();

  set_telemetry_email("ana@example.com");
  EXPECT_EQ(current_telemetry_email(), "ana@example.com");
  VLOG_INFO("t", "signed in");
  set_telemetry_email("anonymous");
  VLOG_INFO("t", "signed out");
  // The source is set back to null before the checks because it is shared by the process and would
  // otherwise outlive this test.
  log::set_user_email_source(nullptr);

  auto recs = capture.sink().records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].formatted.ends_with("] user_email=ana@example.com | signed in")) << recs[0].formatted;
  // For "anonymous" the message follows the bracket with the source line number directly, with no
  // user_email field between them.
  EXPECT_TRUE(recs[1].formatted.ends_with(":" + std::to_string(recs[1].line) + "] signed out")) << recs[1].formatted;
}

}  // namespace
}  // namespace varnex::telemetry
