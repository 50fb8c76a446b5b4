// The orchestrator log tail without an engine: line parsing, the line budget on an injected clock, the line
// cap, chunk splitting, redaction, the absence give-up and the one-tailer rule.
#include "common/testing/eventually.h"
#include "desktop/src/services/orchestrator_log_tail.h"
#include "desktop/src/utils/env_file.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

namespace varnex::desktop::services {
namespace {

using namespace std::chrono_literals;
using log::Level;

constexpr std::int64_t kUnchanged = 100;  // the `since` a case starts from

// Records of the tail's own target, at debug level and above.
class TailLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level belongs to the whole process, so it is saved here and put back in TearDown. Debug
    // is needed because the retry and the already-tailing messages are logged at that level.
    level_ = log::level();
    log::set_level(Level::Debug);
  }
  void TearDown() override { log::set_level(level_); }

  std::vector<log::Record> records() const {
    std::vector<log::Record> out;
    for (auto& r : cap_.sink().records())
      if (r.target == kOrchestratorLogTailLogTarget) out.push_back(r);
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
  }
  std::size_t count_of(const std::string& message) const {
    std::size_t n = 0;
    // Adds one for each message equal to the whole text; a message that merely contains it does
    // not count.
    for (auto& m : messages()) n += m == message;
    return n;
  }

  // Mutable so that the const helpers above can read the sink.
  mutable log::ScopedCapture cap_;
  Level level_ = Level::Info;
};

TEST(OrchestratorTailCalendar, DaysFromCivil) {
  struct Case {
    std::int64_t y, m, d, days;
  };
  // The cases sit on the edges of the calculation: both sides of the epoch, a leap day in a
  // century year and the day after it, and years at or below zero. 0000-03-01 gives the bare
  // offset -719468, and the same day 400 years earlier is exactly 146097 days less.
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},       {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
      {2024, 5, 1, 19844},   {9999, 12, 31, 2932896},  {1600, 2, 29, -135081}, {1, 1, 1, -719162},
      {0, 3, 1, -719468},    {-400, 3, 1, -865565},
  };
  for (const auto& c : cases) EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
}

using OrchestratorTailLine = TailLog;

TEST_F(OrchestratorTailLine, MessageAndTimestampOfOneLine) {
  struct Case {
    std::string line;
    std::string logged;  // after "[OrchestratorLogs] "
    std::int64_t since;
  };
  // The readable times of 2024 all come to 19844 * 86400 + 10 * 3600 + 20 * 60 + 30 = 1714558830,
  // with fraction, extra Zs and extra pieces making no difference. The other rows show that an
  // unreadable first word is still taken off the message while `since` keeps its 100.
  const Case cases[] = {
      {"2024-05-01T10:20:30.123456789Z started worker", "started worker", 1714558830},
      {"2024-05-01T10:20:30Z plain", "plain", 1714558830},
      {"2024-05-01T10:20:30ZZZ many zs", "many zs", 1714558830},
      {"+2024-05-01T10:20:30.5Z signed year", "signed year", 1714558830},
      {"2024-05-01-07T10:20:30:99Z extra pieces ignored", "extra pieces ignored", 1714558830},
      {"1969-12-31T23:59:59Z before the epoch", "before the epoch", -1},
      {"2024-05-01T10:20:30Z ", "", 1714558830},
      {"nospace-at-all", "nospace-at-all", kUnchanged},
      {"", "", kUnchanged},
      {"hello world", "world", kUnchanged},
      {"2024-05-01T10:20 two time pieces", "two time pieces", kUnchanged},
      {"2024-05T10:20:30Z two date pieces", "two date pieces", kUnchanged},
      {"2024-05-01 no T", "no T", kUnchanged},
      {"2024-0x-01T10:20:30Z not a number", "not a number", kUnchanged},
      {"2024-05-01T10:20:+-3Z sign twice", "sign twice", kUnchanged},
      {"99999999999999-01-01T00:00:00Z absurd year", "absurd year", kUnchanged},
      {"ts caf\xc3 bar\xff", "caf\xef\xbf\xbd bar\xef\xbf\xbd", kUnchanged},
  };
  const utils::SecretRedactor redactor;
  for (const auto& c : cases) {
    // The capture spans the whole test, so it is emptied for each case; otherwise the count of one
    // record below would fail from the second case on.
    cap_.sink().clear();
    std::int64_t since = kUnchanged;
    LogRateBudget budget;
    const MonoTime now{};
    // The window starts at the very time that is passed in, so the budget is fresh and cannot hold
    // the line back.
    budget.window_start = now;
    handle_orchestrator_log_line(c.line, since, budget, now, redactor);
    EXPECT_EQ(since, c.since) << c.line;
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u) << c.line;
    EXPECT_EQ(recs[0].level, Level::Info);
    EXPECT_EQ(recs[0].message, "[OrchestratorLogs] " + c.logged) << c.line;
  }
}

TEST_F(OrchestratorTailLine, MessagesAreCutAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char* what;
    std::string message;
    // Bytes of the message expected in the log. A two-byte character at bytes 8190 and 8191 just
    // fits and gives 8192; one byte later it has to go entirely, which leaves 8191.
    std::size_t kept;
  };
  const Case cases[] = {
      {"10000 bytes", std::string(10000, 'a'), 8192},
      {"exactly the cap", std::string(8192, 'a'), 8192},
      {"two-byte character across the cap", std::string(8191, 'a') + e_acute + "tail", 8191},
      {"two-byte character ending at the cap", std::string(8190, 'a') + e_acute + "tail", 8192},
  };
  const utils::SecretRedactor redactor;
  for (const auto& c : cases) {
    cap_.sink().clear();
    std::int64_t since = 0;
    LogRateBudget budget;
    // The leading "ts " stands in the timestamp's place and is removed before the cut, so the cap
    // counts bytes of the message alone.
    handle_orchestrator_log_line("ts " + c.message, since, budget, MonoTime{}, redactor);
    const auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u) << c.what;
    EXPECT_EQ(msgs[0], "[OrchestratorLogs] " + c.message.substr(0, c.kept)) << c.what;
  }
}

TEST_F(OrchestratorTailLine, TheConnectionTokenIsHiddenEvenWhereTheCapCutsIt) {
  // The redactor knows one value. The second line below carries a different one, which has to be
  // hidden because of the key in front of it.
  const utils::SecretRedactor redactor(utils::EnvMap{{"CONNECTION_TOKEN", "tok-abcdef123456"}});
  std::int64_t since = 0;
  LogRateBudget budget;
  handle_orchestrator_log_line("2024-05-01T10:20:30Z connecting with tok-abcdef123456 to gateway", since, budget,
                               MonoTime{}, redactor);
  handle_orchestrator_log_line("ts CONNECTION_TOKEN=some-older-token", since, budget, MonoTime{}, redactor);
  // The token straddles byte 8192 of the message.
  handle_orchestrator_log_line("ts " + std::string(8185, 'a') + "tok-abcdef123456", since, budget, MonoTime{},
                               redactor);
  const auto msgs = messages();
  // The third line is 8185 letters and a 16-byte token. Cutting before redaction would leave its
  // first 7 bytes, "tok-abc", which no longer match the known value; the loop below would find
  // them.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "[OrchestratorLogs] connecting with <redacted> to gateway");
  EXPECT_EQ(msgs[1], "[OrchestratorLogs] CONNECTION_TOKEN=<redacted>");
  // Looks through the formatted text of every captured record, not just those of the tail's
  // target, so a leak by any other logger would show too.
  for (const auto& r : cap_.sink().records()) {
    EXPECT_EQ(r.formatted.find("tok-"), std::string::npos) << r.formatted.substr(0, 200);
    EXPECT_EQ(r.formatted.find("some-older-token"), std::string::npos);
  }
}

// A token from the runtime environment file whose value holds a byte that is not UTF-8: matched on the raw
// bytes, so the decoded line never carries it.
TEST_F(OrchestratorTailLine, ATokenHoldingAnInvalidByteIsHiddenBeforeDecoding) {
  testing_support::TempDir dir;
  // The environment file's path is derived from this variable, so the test writes and reads its
  // own file in the temporary folder.
  testing_support::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), {{"GATEWAY_URL", "http://gw"}}).ok());
  {
    // Appended in binary mode by hand, so that the byte 0xFF reaches the file exactly as written.
    std::ofstream out(utils::env_file_path(), std::ios::app | std::ios::binary);
    out << "CONNECTION_TOKEN=tok-\xff-abcdef123456\n";
  }
  const auto redactor = utils::SecretRedactor::from_env_file();
  OrchestratorTailState state;
  // Goes in through the stream entry point, so the raw byte has to survive the buffering and the
  // line splitting before the redactor sees it.
  feed_orchestrator_output(state, "2024-05-01T10:20:30Z dialing with tok-\xff-abcdef123456 now\n", MonoTime{},
                           redactor);
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "[OrchestratorLogs] dialing with <redacted> now");
  // Searches for the part after the invalid byte: it would stay readable if decoding had replaced
  // that byte first and the match had failed.
  for (const auto& r : cap_.sink().records()) EXPECT_EQ(r.formatted.find("abcdef123456"), std::string::npos);
}

using OrchestratorTailBudget = TailLog;

TEST_F(OrchestratorTailBudget, FiveHundredLinesPerTenSecondWindow) {
  const MonoTime t0{std::chrono::hours(1)};
  // The steps run in order on one budget, so each depends on those before it. `logged_total` adds
  // up over the steps, `dropped` is the counter's value after the step, and `summaries` holds what
  // this step alone wrote.
  struct Step {
    const char* what;
    std::chrono::milliseconds at;  // after t0
    int lines;
    std::size_t logged_total;  // payload lines logged so far
    std::uint64_t dropped;
    std::vector<std::string> summaries;  // summary lines written by this step
  };
  // At 15 s the window that began at 10 s already holds one line, so 499 of the 600 pass (501 +
  // 499 = 1000) and 101 are held back. At 19.999 s that window is 9.999 s old and holds back one
  // more, which makes the 102 reported at 20 s.
  const Step steps[] = {
      {"500 lines fill the window", 1s, 500, 500, 0, {}},
      {"the 501st is held back", 2s, 1, 500, 1, {}},
      {"9.999 s is still the same window", 9999ms, 3, 500, 4, {}},
      {"10 s: summary, then a new window", 10s, 1, 501, 0,
       {"[OrchestratorLogs] rate limit: dropped=4 lines (budget 500/10s)"}},
      {"the new window fills up", 15s, 600, 1000, 101, {}},
      {"window starts at its first line, not on a grid", 19999ms, 1, 1000, 102, {}},
      {"next window", 20s, 2, 1002, 0, {"[OrchestratorLogs] rate limit: dropped=102 lines (budget 500/10s)"}},
      {"a quiet window brings no summary", 45s, 1, 1003, 0, {}},
  };
  const utils::SecretRedactor redactor;
  LogRateBudget budget;
  budget.window_start = t0;
  std::int64_t since = 0;
  std::size_t logged = 0;
  for (const auto& s : steps) {
    cap_.sink().clear();
    for (int i = 0; i < s.lines; ++i)
      handle_orchestrator_log_line(fmt::format("2024-05-01T10:20:{:02}Z line {}", i % 60, i), since, budget, t0 + s.at,
                                   redactor);
    std::vector<std::string> summaries;
    for (const auto& r : records()) {
      // Summaries are kept apart from payload lines because they do not use up the budget: after
      // the one at 10 s, the new window still has room for 500 lines.
      if (r.message.find("rate limit") != std::string::npos) {
        EXPECT_EQ(r.level, Level::Warn);
        summaries.push_back(r.message);
      } else {
        ++logged;
      }
    }
    EXPECT_EQ(logged, s.logged_total) << s.what;
    EXPECT_EQ(budget.dropped, s.dropped) << s.what;
    EXPECT_EQ(summaries, s.summaries) << s.what;
  }
  // Held-back lines still move `since`.
  EXPECT_EQ(since, days_from_civil(2024, 5, 1) * 86400 + 10 * 3600 + 20 * 60);
}

TEST_F(OrchestratorTailBudget, EndOfAttachmentReportsTheHeldBackLinesOnce) {
  const utils::SecretRedactor redactor;
  OrchestratorTailState state;
  const MonoTime t0{};
  state.budget.window_start = t0;
  // The first 500 lines fill the window and the last two are held back. The unterminated line that
  // follows stays pending until the end of the attachment hands it on, which makes three.
  for (int i = 0; i < 502; ++i) feed_orchestrator_output(state, fmt::format("ts l{}\n", i), t0, redactor);
  feed_orchestrator_output(state, "ts unterminated", t0, redactor);
  finish_orchestrator_attachment(state, t0, redactor);
  EXPECT_EQ(count_of("[OrchestratorLogs] rate limit: dropped=3 lines (budget 500/10s)"), 1u);
  EXPECT_EQ(state.budget.dropped, 0u);
  EXPECT_TRUE(state.pending.empty());
  // A second end with nothing pending and nothing held back writes no further summary, so the
  // count below stays at one.
  finish_orchestrator_attachment(state, t0, redactor);
  EXPECT_EQ(count_of("[OrchestratorLogs] rate limit: dropped=3 lines (budget 500/10s)"), 1u);
  // The window carries over to the next attachment: still full.
  feed_orchestrator_output(state, "ts more\n", t0 + 1s, redactor);
  EXPECT_EQ(state.budget.dropped, 1u);
}

using OrchestratorTailChunks = TailLog;

TEST_F(OrchestratorTailChunks, PiecesBecomeLines) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool finish;  // end of the attachment after the pieces
    std::vector<std::string> logged;
    // What must still wait in the buffer afterwards, without its line feed.
    std::string pending;
  };
  // Longer than the 8192-byte cap and without a space, so the whole text is the message. Sent
  // alone it is handed on because the buffer has grown too long; with a line feed it is an
  // ordinary line. Both ways the log gets one message of 8192 bytes.
  const std::string big(9000, 'x');
  const Case cases[] = {
      {"CR LF removed", {"ts one\r\nts two\n"}, false, {"one", "two"}, ""},
      {"every trailing CR removed", {"ts one\r\r\n"}, false, {"one"}, ""},
      {"a CR inside a line stays", {"ts a\rb\n"}, false, {"a\rb"}, ""},
      {"a line across pieces", {"ts par", "tial\nts rest"}, false, {"partial"}, "ts rest"},
      {"the rest handed on at the end", {"ts par", "tial\nts rest"}, true, {"partial", "rest"}, ""},
      {"an empty line", {"\n"}, false, {""}, ""},
      {"9000 bytes without a line feed at once", {big}, false, {big.substr(0, 8192)}, ""},
      {"8192 bytes without a line feed wait", {std::string(8192, 'y')}, false, {}, std::string(8192, 'y')},
      {"a long line ended in the same piece is one line", {big + "\n"}, false, {big.substr(0, 8192)}, ""},
      {"a character split between pieces", {"ts caf\xc3", "\xa9\n"}, false, {"caf\xc3\xa9"}, ""},
  };
  const utils::SecretRedactor redactor;
  for (const auto& c : cases) {
    cap_.sink().clear();
    OrchestratorTailState state;
    // The state lives through all pieces of a case, so a line or a character begun in one piece
    // can be completed by the next.
    for (const auto& p : c.pieces) feed_orchestrator_output(state, p, MonoTime{}, redactor);
    if (c.finish) finish_orchestrator_attachment(state, MonoTime{}, redactor);
    std::vector<std::string> expected;
    for (const auto& l : c.logged) expected.push_back("[OrchestratorLogs] " + l);
    EXPECT_EQ(messages(), expected) << c.what;
    EXPECT_EQ(state.pending, c.pending) << c.what;
  }
}

TEST(OrchestratorTailContainers, FindsTheOrchestratorByName) {
  // Fills in just the two fields the lookup and the checks use. `names` may be absent, which is
  // not the same as an empty list.
  auto summary = [](std::string id, std::optional<std::vector<std::string>> names) {
    docker::ContainerSummary c;
    c.id = std::move(id);
    c.names = std::move(names);
    return c;
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<docker::ContainerSummary> listing;
    std::optional<std::string> id;
  };
  // Slashes are removed at the front only: "/x/orchestrator" becomes "x/orchestrator" and does not
  // match. An entry without names is passed over and the search goes on to the next.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"leading slash", {summary("a", Names{"/orchestrator"})}, "a"},
      {"several leading slashes", {summary("a", Names{"//orchestrator"})}, "a"},
      {"no slash", {summary("a", Names{"orchestrator"})}, "a"},
      {"a name merely containing it", {summary("a", Names{"/orchestrator-old"}), summary("b", Names{"/x/orchestrator"})},
       std::nullopt},
      {"a second name", {summary("a", Names{"/other", "/orchestrator"})}, "a"},
      {"no names", {summary("a", std::nullopt), summary("b", Names{"/orchestrator"})}, "b"},
      {"first in list order", {summary("a", Names{"/orchestrator"}), summary("b", Names{"/orchestrator"})}, "a"},
  };
  for (const auto& c : cases) {
    const auto found = find_orchestrator_container(c.listing);
    ASSERT_EQ(found.has_value(), c.id.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->id, c.id) << c.what;
    }
  }
}

TEST(OrchestratorTailContainers, SinceOutsideThirtyTwoBitsIsSentAsZero) {
  // Both ends of the signed 32-bit range go through unchanged and the first value beyond each
  // becomes 0. Negative values are valid input: -60 is the start the task computes when the wall
  // clock reads 1970 or earlier.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1714558830, 1714558830}, {2147483647, 2147483647}, {2147483648, 0},
      {-2147483648, -2147483648}, {-2147483649, 0},       {-60, -60},
  };
  for (auto [in, out] : cases) EXPECT_EQ(logs_since_param(in), out) << in;
}

using OrchestratorTailAbsence = TailLog;

TEST_F(OrchestratorTailAbsence, GivesUpHalfAnHourAfterTheFirstMiss) {
  const MonoTime t0{std::chrono::hours(5)};
  std::optional<MonoTime> absent;
  // The first miss sets the timer and cannot give up yet, because no time has passed since it.
  EXPECT_FALSE(absent_too_long(absent, "container_absent", t0));
  EXPECT_EQ(absent, t0);
  // One millisecond short of 1800 s is still within the limit, and nothing is logged until the
  // limit is reached.
  EXPECT_FALSE(absent_too_long(absent, "container_absent", t0 + 1799999ms));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(absent_too_long(absent, "container_absent", t0 + 1800s));
  EXPECT_EQ(messages(),
            std::vector<std::string>{"[OrchestratorLogs] result=stopped reason=container_absent (absent for 1800s)"});
}

// A monotonic clock that moves only when the task pauses.
struct FakeTime {
  std::mutex mutex;
  MonoTime now{std::chrono::hours(1)};
  std::chrono::milliseconds step;
  std::atomic<int> connects{0};
  std::atomic<int> pauses{0};

  OrchestratorTailOptions options(std::function<Result<docker::DockerClient>()> connect) {
    OrchestratorTailOptions o;
    o.mono_now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    o.sleep = [this](std::stop_token stop, std::chrono::milliseconds d) {
      // The task must ask for its normal 3 s pause. The clock then moves by `step` instead, which
      // may be far more, so a test can reach the half hour in few attempts.
      EXPECT_EQ(d, kTailRetryPause);
      std::lock_guard lock(mutex);
      now += step;
      ++pauses;
      // Keeps the contract of the real pause: false tells the task that a stop cut it short.
      return !stop.stop_requested();
    };
    o.connect = [this, connect = std::move(connect)] {
      ++connects;
      return connect();
    };
    return o;
  }
};

using OrchestratorTailTask = TailLog;

TEST_F(OrchestratorTailTask, EngineDownThroughoutStopsWithDockerUnavailable) {
  FakeTime time;
  time.step = kTailRetryPause;
  // The empty stop token can never request a stop, so the run returns to the test only by giving
  // up.
  run_orchestrator_log_tail({}, platform::RuntimeState(), time.options([] { return Result<docker::DockerClient>(err("no engine")); }));
  // Misses at 0 s, 3 s, ... 1800 s: the 601st is the first one 1800 s after the first.
  EXPECT_EQ(time.connects.load(), 601);
  // One less than the attempts, because the last miss ends the task before it would pause again.
  EXPECT_EQ(time.pauses.load(), 600);
  EXPECT_EQ(count_of("[OrchestratorLogs] docker unavailable (no engine); retrying"), 601u);
  const auto msgs = messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "[OrchestratorLogs] tailer started (container=orchestrator)");
  EXPECT_EQ(msgs.back(), "[OrchestratorLogs] result=stopped reason=docker_unavailable (absent for 1800s)");
}

TEST_F(OrchestratorTailTask, ListingFailuresCountAsAMissingContainer) {
  FakeTime time;
  time.step = 100s;
  // Nothing listens on port 1: every listing fails with the client's connection error.
  run_orchestrator_log_tail({}, platform::RuntimeState(), time.options([] { return docker::DockerClient::connect("tcp://127.0.0.1:1"); }));
  // Opening the client succeeds here and it is the listing that fails. The clock moves 100 s for
  // each pause, so 18 pauses reach 1800 s and the 19th attempt is the last.
  EXPECT_EQ(time.connects.load(), 19);  // 0 s, 100 s, ... 1800 s
  std::size_t list_failures = 0;
  for (const auto& r : records())
    if (r.message.rfind("[OrchestratorLogs] list_containers failed: ", 0) == 0) {
      EXPECT_EQ(r.level, Level::Debug);
      ++list_failures;
    }
  EXPECT_EQ(list_failures, 19u);
  // The reason names the container, not the engine, since a listing that fails is handled like one
  // without a match.
  EXPECT_EQ(messages().back(), "[OrchestratorLogs] result=stopped reason=container_absent (absent for 1800s)");
}

// Without the runtime's secrets no line could be hidden: while the environment file cannot be read, the tail
// does not attach at all (the engine is not even asked), and it gives up as it does for a missing container.
TEST_F(OrchestratorTailTask, AnUnreadableEnvironmentFileKeepsTheTailFromAttaching) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  std::filesystem::create_directories(dir.path() / "Varnex" / "Data" / ".env");  // a folder where the file belongs
  FakeTime time;
  time.step = 100s;
  run_orchestrator_log_tail({}, platform::RuntimeState(), time.options([] { return docker::DockerClient::connect("tcp://127.0.0.1:1"); }));
  // The secrets are read before the connection is made, so a failed read must leave this counter
  // at zero.
  EXPECT_EQ(time.connects.load(), 0);
  std::size_t refusals = 0;
  for (const auto& r : records())
    if (r.message.rfind("[OrchestratorLogs] cannot read the runtime secrets, so nothing is copied: Failed to read ", 0) == 0) {
      EXPECT_EQ(r.level, Level::Warn);
      ++refusals;
    }
  EXPECT_EQ(refusals, 19u);  // 0 s, 100 s, ... 1800 s
  EXPECT_EQ(messages().back(), "[OrchestratorLogs] result=stopped reason=secrets_unreadable (absent for 1800s)");
}

TEST_F(OrchestratorTailTask, OneTailerAtATimeAndANewStartAfterTheStop) {
  const auto runtime = std::make_shared<platform::RuntimeState>();
  // A tailer that waits for real between attempts, so that it is still there for the second start.
  std::atomic<int> connects{0};
  OrchestratorTailOptions waiting;
  // Far longer than the test's own time limits: a stop can succeed below only if it interrupts the
  // pause.
  waiting.retry_pause = std::chrono::hours(1);
  waiting.connect = [&connects] {
    ++connects;
    return Result<docker::DockerClient>(err("no engine"));
  };
  spawn_orchestrator_log_tail(runtime, waiting);
  spawn_orchestrator_log_tail(runtime, waiting);
  // Holds at once, without waiting for the task to begin, because spawning claims the flag before
  // it starts the task.
  EXPECT_TRUE(runtime->orchestrator_tail_running());
  EXPECT_EQ(count_of("[OrchestratorLogs] already tailing — not spawning a second tailer"), 1u);
  // Waits for the first attempt, so that the stop below meets a task at work and the count of
  // exactly one connection is certain.
  ASSERT_TRUE(testing_support::eventually([&] { return connects.load() > 0; }, 10s));

  // The runtime's shut-down ends it while it pauses; the flag is cleared with it.
  EXPECT_TRUE(stop_orchestrator_log_tail(*runtime, 10s));
  EXPECT_FALSE(runtime->orchestrator_tail_running());
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(count_of("[OrchestratorLogs] tailer started (container=orchestrator)"), 1u);

  // A tailer that gives up by itself also clears the flag, and a later start is accepted.
  auto time = std::make_shared<FakeTime>();
  // Misses fall at 0, 600, 1200 and 1800 s, so the fourth attempt gives up.
  time->step = 600s;
  spawn_orchestrator_log_tail(runtime, time->options([] { return Result<docker::DockerClient>(err("no engine")); }));
  ASSERT_TRUE(testing_support::eventually([&] { return !runtime->orchestrator_tail_running(); }, 10s));
  // Asking a task that has already ended to stop is allowed and reports true. It also waits for
  // the task itself, since the flag may clear shortly before the task is over.
  EXPECT_TRUE(stop_orchestrator_log_tail(*runtime, 10s));
  EXPECT_EQ(count_of("[OrchestratorLogs] tailer started (container=orchestrator)"), 2u);
  EXPECT_EQ(count_of("[OrchestratorLogs] result=stopped reason=docker_unavailable (absent for 1800s)"), 1u);
  // Still the one refusal from the second call above, which shows that the later start was
  // accepted.
  EXPECT_EQ(count_of("[OrchestratorLogs] already tailing — not spawning a second tailer"), 1u);
}

// Two applications each tail for their own run state: the close of one stops its own tailer and leaves the
// other's running.
TEST_F(OrchestratorTailTask, AStopEndsTheTailerOfItsOwnRunStateOnly) {
  const auto first = std::make_shared<platform::RuntimeState>();
  const auto second = std::make_shared<platform::RuntimeState>();
  OrchestratorTailOptions waiting;
  // Both tailers sit in an hour-long pause, so neither can end by itself while the test looks at
  // the flags.
  waiting.retry_pause = std::chrono::hours(1);
  waiting.connect = [] { return Result<docker::DockerClient>(err("no engine")); };
  spawn_orchestrator_log_tail(first, waiting);
  spawn_orchestrator_log_tail(second, waiting);
  ASSERT_TRUE(first->orchestrator_tail_running());
  ASSERT_TRUE(second->orchestrator_tail_running());

  EXPECT_TRUE(stop_orchestrator_log_tail(*first, 10s));
  EXPECT_FALSE(first->orchestrator_tail_running());
  // The flag and the task handle belong to each run state, so stopping through the first must not
  // reach the second.
  EXPECT_TRUE(second->orchestrator_tail_running());
  // Ends the second tailer too, so that no task is left running once the test's log capture is
  // gone.
  EXPECT_TRUE(stop_orchestrator_log_tail(*second, 10s));
  EXPECT_FALSE(second->orchestrator_tail_running());
}

}  // namespace
}  // namespace varnex::desktop::services
