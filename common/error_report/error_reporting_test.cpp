/*
 * Drives the reporting path from the real logger to a local service that records what arrives,
 * then reads the events back and compares them. Started plays the part of program start-up for the
 * ErrorReporting tests that log through a running client: it initialises, attaches the log target
 * and undoes both on scope exit. Sending is asynchronous, so a test flushes or drops the guard
 * before it looks at the service. The FingerprintMasking tests call the masking functions directly
 * and need no service.
 */
#include "common/error_report/error_reporting.h"

#include "common/log/log.h"
#include "common/testing/service_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

namespace varnex::error_report {
namespace {

using testing_support::kErrorReportEnvelopePath;
using testing_support::ServiceSuite;
using namespace std::chrono_literals;

constexpr const char* kLogTarget = "varnex_desktop_lib::utils::error_reporting_test";

// Feeds the resolver from a map instead of the process environment, so variables set on the build
// machine cannot change a result. A user_toggle stands for the sentry switch in the user's
// endpoint file; without it that file counts as absent.
endpoint_config::EndpointSettings settings_with(std::map<std::string, std::string> vars,
                                           std::optional<bool> user_toggle = std::nullopt) {
  auto env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::optional<endpoint_config::EndpointFile> user;
  if (user_toggle) user.emplace().telemetry.emplace().sentry = user_toggle;
  return endpoint_config::resolve_endpoint_settings({env, user, std::nullopt});
}

// What start-up does: initialise, then add the log target when there is one; the logger's level stays at
// information, so debug records never reach the target.
struct Started {
  // The declaration order is the order of initialisation and must stay: guard starts the capture
  // of standard error and initialises, target is fetched next, and diagnostics ends the capture
  // last. Moved above guard, diagnostics would read a capture that has not begun.
  std::optional<ErrorReportingGuard> guard;
  std::shared_ptr<log::Sink> target;
  std::string diagnostics;

  // The comma operator starts the capture before init_error_reporting runs, inside the
  // initialiser, because the guard has no assignment and cannot be filled in later.
  explicit Started(const ErrorReportingConfig& config)
      : guard((::testing::internal::CaptureStderr(), init_error_reporting(config))),
        target(error_report_log_target(config)),
        diagnostics(::testing::internal::GetCapturedStderr()) {
    if (target) log::add_sink(target);
  }
  // The sink goes first. The members are destroyed after this body, so the guard closes its client
  // when this target no longer receives records.
  ~Started() {
    if (target) log::remove_sink(target);
  }
  // A failed ASSERT leaves this function but not the calling test, which goes on to its own
  // checks. The first one also stops a null client from being used.
  void flush() const {
    ASSERT_TRUE(guard && guard->client());
    ASSERT_TRUE(guard->client()->flush(10s));
  }
};

class ErrorReporting : public ServiceSuite {
 protected:
  // The service and the logger are shared between tests, and one of them raises the level to
  // Debug, so both are put back here.
  void SetUp() override {
    service_->reset();
    log::set_level(log::Level::Info);
  }

  static ErrorReportingConfig config(std::map<std::string, std::string> vars = {},
                                     std::optional<bool> user_toggle = std::nullopt) {
    return {settings_with(std::move(vars), user_toggle),
            fmt::format("http://5f3c9a1e7b2d4c6f8a0e1d3b5c7f9a2e@127.0.0.1:{}/42", service_->port())};
  }
  static nlohmann::json events() { return service_->get("errors")["events"]; }
  // Counts the envelopes that reached the service, including those answered by a script. events()
  // can hold fewer, since a scripted answer keeps its envelope out of the sink.
  static std::size_t envelope_requests() {
    return service_->get(std::string("requests?path=") + kErrorReportEnvelopePath).size();
  }

};

TEST_F(ErrorReporting, SwitchesDecideWhetherItStartsAndWhatItSays) {
  const std::string disabled =
      "[sentry] Disabled (debug build or DISABLE_SENTRY set; ENABLE_SENTRY=1 overrides)\n";
  // Read together, the rows give the precedence: DISABLE_SENTRY beats ENABLE_SENTRY, which beats
  // the endpoint file. The diagnostics are compared in full, so extra output on standard error
  // fails the row too.
  struct Case {
    const char* name;
    ErrorReportingConfig config;
    bool on;
    std::string diagnostics;
  } cases[] = {
      {"nothing set", config(), true, "[sentry] Initialised (environment=prod)\n"},
      {"namespace is the environment", config({{"NAMESPACE", "dev"}}), true,
       "[sentry] Initialised (environment=dev)\n"},
      {"both variables", config({{"DISABLE_SENTRY", "1"}, {"ENABLE_SENTRY", "1"}}), false, disabled},
      {"endpoint file off", config({}, false), false, disabled},
      {"ENABLE_SENTRY over the endpoint file", config({{"ENABLE_SENTRY", "1"}}, false), true,
       "[sentry] Initialised (environment=prod)\n"},
      {"empty DSN", {settings_with({}), "  "}, false,
       "[sentry] SENTRY_DSN was empty at compile time; skipping init\n"},
      // The client's own rule: a DSN it cannot use leaves it disabled, without a message of its own.
      {"unusable DSN", {settings_with({}), "not a dsn"}, true, "[sentry] Initialised (environment=prod)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started started(c.config);
    EXPECT_EQ(started.guard.has_value(), c.on);
    EXPECT_EQ(started.target != nullptr, c.on);
    EXPECT_EQ(started.diagnostics, c.diagnostics);
    if (started.guard) {
      // The unusable DSN is the one row where reporting counts as on, with a guard and a target,
      // while no client exists behind them.
      EXPECT_EQ(started.guard->client() != nullptr, c.config.dsn != "not a dsn");
    }
    // Logged in the disabled rows as well, so the total after the loop also proves that those rows
    // sent nothing.
    VLOG_ERROR(kLogTarget, "reported only when a client runs");
    if (started.guard && started.guard->client()) started.flush();
  }
  // Three starts ran a client; each sent its one event.
  EXPECT_EQ(envelope_requests(), 3u);
}

TEST_F(ErrorReporting, DisabledSendsNothing) {
  {
    Started started(config({{"DISABLE_SENTRY", "1"}}));
    ASSERT_FALSE(started.guard);
    // Even a target obtained for an enabled configuration has no client to report through.
    auto stray = error_report_log_target(config());
    log::add_sink(stray);
    VLOG_INFO(kLogTarget, "before");
    VLOG_ERROR(kLogTarget, "Timeout after 30000 ms connecting to 10.0.0.5");
    // With no client active the user functions must simply return.
    set_error_report_user("u-1", "ana@example.com");
    clear_error_report_user();
    log::remove_sink(stray);
  }
  EXPECT_EQ(envelope_requests(), 0u);
}

TEST_F(ErrorReporting, AnErrorRecordBecomesAnExceptionEventCarryingTheBreadcrumbsBeforeIt) {
  Started started(config());
  log::set_level(log::Level::Debug);  // the target itself must ignore debug records
  VLOG_INFO(kLogTarget, "opening project {}", "alpha");
  VLOG_DEBUG(kLogTarget, "debug detail");
  VLOG_WARN(kLogTarget, "slow answer");
  VLOG_ERROR(kLogTarget, "Timeout after 30000 ms connecting to 10.0.0.5");
  VLOG_INFO(kLogTarget, "after the error");
  started.flush();

  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  const auto& event = seen[0];
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], kLogTarget);
  EXPECT_EQ(event["release"], error_report_release());
  EXPECT_EQ(event["release"], std::string("varnex-desktop@") + VARNEX_APP_VERSION);
  EXPECT_EQ(event["environment"], "prod");
  EXPECT_EQ(event["tags"], nlohmann::json({{"runtime", kRuntimeTag}}));
  EXPECT_FALSE(event.contains("user"));
  // An exception event keeps the collector's own grouping: no fingerprint.
  EXPECT_FALSE(event.contains("fingerprint"));
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], kLogTarget);
  std::string value = exception["value"];
  // The target receives the formatted line as the message.
  EXPECT_NE(value.find(fmt::format("[ERROR] [{}:", kLogTarget)), std::string::npos) << value;
  EXPECT_NE(value.find("] Timeout after 30000 ms connecting to 10.0.0.5"), std::string::npos) << value;

  const auto& crumbs = event["breadcrumbs"]["values"];
  // Five records leave two breadcrumbs: the debug record is ignored by the target, the error
  // becomes the event itself, and the last information record comes after the event was captured.
  ASSERT_EQ(crumbs.size(), 2u) << crumbs.dump();
  EXPECT_EQ(crumbs[0]["level"], "info");
  EXPECT_EQ(crumbs[0]["category"], kLogTarget);
  EXPECT_NE(crumbs[0]["message"].get<std::string>().find("[INFO]"), std::string::npos);
  EXPECT_NE(crumbs[0]["message"].get<std::string>().find("opening project alpha"), std::string::npos);
  EXPECT_EQ(crumbs[1]["level"], "warning");
  EXPECT_NE(crumbs[1]["message"].get<std::string>().find("slow answer"), std::string::npos);
}

TEST_F(ErrorReporting, AtMostTheLatestHundredBreadcrumbs) {
  Started started(config());
  // Steps 0 to 104 are five more than the limit of 100, so 0 to 4 fall out and step 5 is the
  // oldest left. The full stop after the number keeps "step 5." from matching step 50.
  for (int i = 0; i < 105; ++i) VLOG_INFO(kLogTarget, "step {}.", i);
  VLOG_ERROR(kLogTarget, "failed");
  started.flush();
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  const auto& crumbs = seen[0]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_NE(crumbs.front()["message"].get<std::string>().find("step 5."), std::string::npos);
  EXPECT_NE(crumbs.back()["message"].get<std::string>().find("step 104."), std::string::npos);
}

// Breadcrumbs wait in the client until an event takes them along; without one, even the final
// close has nothing to send.
TEST_F(ErrorReporting, WarningsAndInformationAloneSendNothing) {
  {
    Started started(config());
    VLOG_INFO(kLogTarget, "information");
    VLOG_WARN(kLogTarget, "warning");
  }  // the guard's drop sends whatever is queued
  EXPECT_EQ(envelope_requests(), 0u);
}

TEST_F(ErrorReporting, DroppingTheGuardSendsWhatIsStillQueued) {
  // The first envelope is held by the stand-in, so the second is still queued when the guard drops.
  service_->script({{"method", "POST"},
                    {"path", kErrorReportEnvelopePath},
                    {"status", 200},
                    {"json", nlohmann::json::object()},
                    {"delayMs", 700}});
  {
    Started started(config());
    VLOG_ERROR(kLogTarget, "first failure");
    VLOG_ERROR(kLogTarget, "second failure");
  }
  EXPECT_EQ(envelope_requests(), 2u);
  auto seen = events();  // the scripted answer took the first; the sink kept the second
  ASSERT_EQ(seen.size(), 1u);
  std::string value = seen[0]["exception"]["values"][0]["value"];
  EXPECT_NE(value.find("second failure"), std::string::npos) << value;

  // After the drop the log target has no client left to report through.
  auto target = error_report_log_target(config());
  ASSERT_TRUE(target);
  log::add_sink(target);
  VLOG_ERROR(kLogTarget, "after the guard");
  log::remove_sink(target);
  EXPECT_EQ(envelope_requests(), 2u);
}

TEST_F(ErrorReporting, UserContextFollowsSignInAndSignOut) {
  Started started(config());
  set_error_report_user("u-1", "ana@example.com");
  VLOG_ERROR(kLogTarget, "while signed in");
  started.flush();
  clear_error_report_user();
  // There is no flush between this record and the next sign-in. The event must still arrive
  // without a user, which shows that the user is fixed when the event is captured and not when it
  // is sent.
  VLOG_ERROR(kLogTarget, "after sign-out");
  set_error_report_user("u-2", "ben@example.com");
  VLOG_ERROR(kLogTarget, "second user");
  started.flush();

  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["user"], nlohmann::json({{"id", "u-1"}, {"email", "ana@example.com"}}));
  EXPECT_FALSE(seen[1].contains("user"));
  EXPECT_EQ(seen[2]["user"], nlohmann::json({{"id", "u-2"}, {"email", "ben@example.com"}}));
}

TEST_F(ErrorReporting, RegisteredSecretsNeverLeave) {
  const std::string token = "vx.Zq-login-token.deadbeef42";
  const std::string passphrase = "correct horse battery staple";
  // Registered before the client exists, so this also checks that secrets given early reach a
  // client started later.
  register_secret(token);
  register_secret(passphrase);
  {
    Started started(config());
    VLOG_INFO(kLogTarget, "signing in with {}", token);
    VLOG_WARN(kLogTarget, "key passphrase was {}", passphrase);
    VLOG_ERROR(kLogTarget, "sign-in failed for token={}", token);
    // A message event: the fingerprint is masked and must not carry the secret either.
    started.guard->client()->capture_event({{"message", fmt::format("refused token {} at 12:00:00", token)}});
    started.flush();
  }
  // The scrubber belongs to the process and not to the client, so secrets left registered would go
  // on redacting text in later tests.
  forget_secret(token);
  forget_secret(passphrase);

  auto all = service_->get("errors");
  auto seen = all["events"];
  ASSERT_EQ(seen.size(), 2u);
  // Searches the recorded requests as well as the parsed events, so a secret in a part of the
  // envelope that the events do not show would be found too.
  std::string text = service_->get(std::string("requests?path=") + kErrorReportEnvelopePath).dump() + all.dump();
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(passphrase), std::string::npos);
  std::string value = seen[0]["exception"]["values"][0]["value"];
  EXPECT_NE(value.find("sign-in failed for token=[redacted]"), std::string::npos) << value;
  const auto& crumbs = seen[0]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_NE(crumbs[0]["message"].get<std::string>().find("signing in with [redacted]"), std::string::npos);
  EXPECT_NE(crumbs[1]["message"].get<std::string>().find("key passphrase was [redacted]"), std::string::npos);
  EXPECT_EQ(seen[1]["message"], "refused token [redacted] at 12:00:00");
  // Shows that redaction comes before masking. The other way round, the hex tail of the token
  // would be masked first, the scrubber would no longer recognise the rest, and
  // "vx.Zq-login-token." would stay in the fingerprint.
  EXPECT_EQ(seen[1]["fingerprint"], nlohmann::json({"refused token [redacted] at <...>"}));
}

// Events are captured directly because log records become exception events and get no fingerprint.
// Two messages that differ in duration and address must end up in the same group.
TEST_F(ErrorReporting, MessageEventsAreGroupedByTheMaskedMessage) {
  Started started(config());
  auto& client = *started.guard->client();
  client.capture_event({{"message", "Timeout after 30000 ms connecting to 10.0.0.5"}, {"level", "warning"}});
  client.capture_event({{"message", "Timeout after 15000 ms connecting to 192.168.1.20"}, {"level", "warning"}});
  started.flush();
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& event : seen) {
    EXPECT_EQ(event["fingerprint"], nlohmann::json({"Timeout after <...> ms connecting to <...>"}));
  }
  EXPECT_EQ(seen[0]["message"], "Timeout after 30000 ms connecting to 10.0.0.5");  // sent unmasked
}

TEST(FingerprintMasking, ChangingDetailsAreMasked) {
  auto patterns = compile_fingerprint_patterns();
  ASSERT_TRUE(patterns);
  // The rows pin the edges of the patterns: upper-case hex matches, a fraction and zone offset
  // belong to one mask, and an address and its port give two. [x, 5] loses its constant x along
  // with the number, while [a, <b>] stays because its angle brackets are not a mask. Digits glued
  // to letters, as in layer3 and v2, are kept.
  struct Case {
    const char* message;
    const char* fingerprint;
  } cases[] = {
      {"Timeout after 30000 ms connecting to 10.0.0.5", "Timeout after <...> ms connecting to <...>"},
      {"Pull failed for layer 3 at 2024-05-01 12:00:00 [7, 8]", "Pull failed for layer <...> at <...> [<...>]"},
      {"Started 2024-05-01T12:00:00.123+02:00, done 2024-05-02T08:30:00Z", "Started <...>, done <...>"},
      {"Backup of 2024-05-01 at 12:00:00.5", "Backup of <...> at <...>"},
      {"Session 123E4567-E89B-12D3-A456-426614174000 lost", "Session <...> lost"},
      {"Bad address 0xFF and 0x7ffd1234", "Bad address <...> and <...>"},
      {"Container 3f2a9c1b7d8e exited", "Container <...> exited"},
      {"Listening on 127.0.0.1:8080", "Listening on <...>:<...>"},
      {"No account for ana.lee@example.com", "No account for <...>"},
      {"Mounts [a, <b>] and [x, 5]", "Mounts [a, <b>] and [<...>]"},
      {"layer3 of v2 stays", "layer3 of v2 stays"},
      {"Nothing changing here", "Nothing changing here"},
  };
  for (const auto& c : cases) {
    auto event = normalise_fingerprint({{"message", c.message}}, *patterns);
    EXPECT_EQ(event["fingerprint"], nlohmann::json({c.fingerprint})) << c.message;
    EXPECT_EQ(event["message"], c.message);
  }
}

TEST(FingerprintMasking, WhichEventsGetAFingerprintAndFromWhichText) {
  auto patterns = compile_fingerprint_patterns();
  ASSERT_TRUE(patterns);
  using nlohmann::json;
  struct Case {
    const char* name;
    json event;
    json fingerprint;  // null: the event must come back unchanged
  } cases[] = {
      {"an exception keeps the event unchanged",
       {{"message", "code 5"}, {"exception", {{"values", {{{"type", "E"}, {"value", "v"}}}}}}}, nullptr},
      {"the log entry's message wins", {{"logentry", {{"message", "entry 1"}}}, {"message", "plain 2"}},
       {"entry <...>"}},
      {"an empty log entry falls back to the plain message",
       {{"logentry", {{"message", ""}}}, {"message", "plain 2"}}, {"plain <...>"}},
      {"neither keeps the old fingerprint", {{"fingerprint", {"{{ default }}"}}, {"level", "error"}}, nullptr},
      {"an old fingerprint is replaced", {{"message", "code 7"}, {"fingerprint", {"a", "b"}}}, {"code <...>"}},
      {"an empty exception list is no exception", {{"message", "code 5"}, {"exception", {{"values", json::array()}}}},
       {"code <...>"}},
  };
  for (const auto& c : cases) {
    json out = normalise_fingerprint(c.event, *patterns);
    if (c.fingerprint.is_null()) {
      EXPECT_EQ(out, c.event) << c.name;
    } else {
      // The expected event is the input with one field set, so comparing whole objects also proves
      // that nothing else was added, dropped or altered.
      json expected = c.event;
      expected["fingerprint"] = c.fingerprint;
      EXPECT_EQ(out, expected) << c.name;
    }
  }
}

TEST(FingerprintMasking, APatternThatDoesNotCompileDisablesTheHookWithAMessage) {
  struct Case {
    const char* change;
    const char* list;
    const char* prefix;
  } cases[] = {
      {"(unclosed", kListPattern, "[sentry] dynamic-pattern compile failed: "},
      {kChangePattern, "[unclosed", "[sentry] list-pattern compile failed: "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(compile_fingerprint_patterns(c.change, c.list));
    std::string said = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 is a prefix test. It leaves the wording of RE2's own error open, yet
    // fails if RE2 logs a line of its own before the message.
    EXPECT_EQ(said.rfind(c.prefix, 0), 0u) << said;
    EXPECT_NE(said.find("; fingerprint normalisation disabled\n"), std::string::npos) << said;
  }
}

TEST_F(ErrorReporting, AnUncaughtExceptionIsReportedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child reports to this test's stand-in
  // Built in the parent so that the child inherits the service's port. The client is started
  // inside the death statement, because threads do not survive the fork and a sender started
  // earlier would be missing in the child.
  const auto cfg = config();
  // An exception that leaves a thread's function calls std::terminate, so join never returns. The
  // expected text on standard error comes from the previous handler, which prints what() before
  // aborting; the match therefore shows that report_terminate still passes control on.
  EXPECT_DEATH(
      {
        auto guard = init_error_reporting(cfg);
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      "worker gave up");
  // Read in the parent after the child has died, so the event can be here only if the handler
  // flushed before the abort.
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  const auto& event = seen[0];
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  // The demangled dynamic type, although the handler catches the exception as std::exception.
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "worker gave up");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
}

}  // namespace
}  // namespace varnex::error_report
