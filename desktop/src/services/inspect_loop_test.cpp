// The inspect loop: its pure pieces as tables, and whole runs against canned engine answers played by the
// hosted-service stand-in, with the phase, the project test and the clock injected. The real engine is exercised
// by the runtime tests.
#include "common/testing/eventually.h"
#include "desktop/src/services/inspect_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/service_process.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "desktop/src/services/scripted_engine_testing.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using docker::ContainerInspect;
using docker::ContainerState;
using docker::ContainerSummary;
using log::Level;
using nlohmann::json;
using namespace std::chrono_literals;

// Spelled out instead of using kInspectLoopLogTarget, so a change to that constant leaves lines()
// empty and makes the tests fail.
constexpr const char* kLogTarget = "varnex_desktop_lib::services::inspect_loop";

// Covers the order of choice: the first name beats later aliases, all leading slashes go, and both
// an empty and an absent name list fall back to the ID, cut from 16 characters to 12 or kept whole
// when shorter.
TEST(InspectLoopPieces, LabelIsTheFirstNameWithoutSlashesElseTheShortId) {
  struct Case {
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> names;
    std::string label;
  } cases[] = {
      {"0123456789abcdef", std::vector<std::string>{"/orchestrator", "/alias"}, "orchestrator"},
      {"0123456789abcdef", std::vector<std::string>{"//varnex_sandbox_a"}, "varnex_sandbox_a"},
      {"0123456789abcdef", std::vector<std::string>{}, "0123456789ab"},
      {"0123456789abcdef", std::nullopt, "0123456789ab"},
      {"abc", std::nullopt, "abc"},
  };
  for (const auto& c : cases) {
    ContainerSummary s;
    s.id = c.id;
    s.names = c.names;
    EXPECT_EQ(container_label(s), c.label);
  }
}

TEST(InspectLoopPieces, SignatureAndDownDecisionFromTheState) {
  // Builds a State in which each field can be absent, since absent and empty values are logged
  // differently.
  auto state = [](std::optional<std::string> status, std::optional<std::int64_t> code, std::optional<bool> oom,
                  std::optional<std::string> health) {
    ContainerState s;
    s.status = std::move(status);
    s.exit_code = code;
    s.oom_killed = oom;
    // The Health object exists only when a word is passed: "" gives a present but empty health,
    // logged as EMPTY, while nullopt gives no Health and an empty field.
    if (health) s.health = docker::Health{*health, std::nullopt, std::nullopt};
    return std::optional<ContainerState>(s);
  };
  // The rows isolate the reasons for being down: "running" with code 3 is down by its code alone,
  // "created" with code 0 by the OOM flag alone, and "exited" with code 0 by its status alone. An
  // absent State is not down.
  struct Case {
    std::optional<ContainerState> state;
    std::string signature;
    bool down;
  } cases[] = {
      {state("running", 0, false, "healthy"), "RUNNING|0|false|HEALTHY", false},
      {state("running", 0, std::nullopt, std::nullopt), "RUNNING|0|false|", false},
      {state("exited", 0, false, std::nullopt), "EXITED|0|false|", true},  // exited is down whatever its code
      {state("running", 3, false, "starting"), "RUNNING|3|false|STARTING", true},
      {state("restarting", -1, false, std::nullopt), "RESTARTING|-1|false|", true},
      {state("created", 0, true, ""), "CREATED|0|true|EMPTY", true},
      {state("", std::nullopt, std::nullopt, std::nullopt), "EMPTY||false|", false},
      {std::nullopt, "||false|", false},
  };
  for (const auto& c : cases) {
    const auto w = watched_state(c.state);
    EXPECT_EQ(container_signature(w), c.signature);
    EXPECT_EQ(is_workload_down(w), c.down) << c.signature;
  }
  // The exit-code text is read as a signed decimal: a sign is allowed, anything else is not a code.
  struct Text {
    std::string exit_code;
    bool down;
  } texts[] = {{"+2", true}, {"-0", false}, {"0", false}, {"99999999999999999999", false}, {"1x", false},
               {"+", false}, {"+-1", false}};
  // RUNNING and "false" rule out the other two reasons, so the exit-code text alone decides. The
  // 20-digit number does not fit in 64 bits and counts as no code, and "-0" parses to zero, so
  // neither is down.
  for (const auto& t : texts) EXPECT_EQ(is_workload_down({"RUNNING", t.exit_code, "false", ""}), t.down) << t.exit_code;
}

// Only string elements of Config.Env may change: the same "A=1" under Cmd stays readable, and the
// 7 and the null in the list pass through. The expected texts have their keys in alphabetical
// order because nlohmann::json sorts object keys by default.
TEST(InspectLoopPieces, InspectJsonHidesEnvironmentValuesOnly) {
  struct Case {
    json raw;
    std::string text;
  } cases[] = {
      {{{"Id", "x"},
        {"Config", {{"Env", {"A=1", "A=B=C", "FLAG", "=x", 7, nullptr}}, {"Cmd", {"run", "A=1"}}}},
        {"State", {{"Status", "running"}}}},
       R"({"Config":{"Cmd":["run","A=1"],"Env":["A=<redacted>","A=<redacted>","FLAG=<redacted>","=<redacted>",7,null]},"Id":"x","State":{"Status":"running"}})"},
      {{{"Id", "x"}, {"Config", {{"Image", "busybox"}}}}, R"({"Config":{"Image":"busybox"},"Id":"x"})"},
      {{{"Id", "x"}}, R"({"Id":"x"})"},
      {{{"Config", {{"Env", "A=1"}}}}, R"({"Config":{"Env":"A=1"}})"},  // not a list: left as it is
      {{{"Config", "A=1"}}, R"({"Config":"A=1"})"},
  };
  for (const auto& c : cases) {
    ContainerInspect in;
    // First pass: the record is built straight from a parsed value.
    in.raw = varnex::json::LazyDocument(c.raw);
    EXPECT_EQ(redact_inspect_json(in), c.text);
    // As the client reads an answer: the document kept as its text.
    const auto answered = docker::read_container_inspect_text(c.raw.dump(2));
    ASSERT_TRUE(answered.ok()) << answered.error();
    // The indented source text must not show through: the result is the same compact JSON as in
    // the first pass.
    EXPECT_EQ(redact_inspect_json(*answered), c.text);
  }
  ContainerInspect broken;
  // The byte 0xff can't occur in valid UTF-8, so dump() throws and the placeholder is returned.
  broken.raw = varnex::json::LazyDocument(json{{"Name", std::string("bad \xff byte")}});
  // Only the beginning is compared, because the rest is the JSON library's own message.
  EXPECT_EQ(redact_inspect_json(broken).rfind("<inspect serialize failed: ", 0), 0u) << redact_inspect_json(broken);
}

class InspectLoopTest : public testing_support::ServiceSuite {
 protected:
  void SetUp() override {
    // The service outlives a single test, so answers and requests left by the previous one are
    // cleared before a new script is set up.
    service_->reset();
    engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
    // The log level isn't owned by the fixture, so it is saved here and put back in TearDown.
    // Debug is needed because the "unchanged", timeout and "already running" lines are logged at
    // that level.
    level_ = log::level();
    log::set_level(Level::Debug);
  }
  void TearDown() override { log::set_level(level_); }

  // Options for a run against the scripted engine that answers `phases` in turn (the last one repeating).
  InspectLoopOptions options(std::vector<platform::ContainerPhase> phases) {
    InspectLoopOptions o;
    o.tick = 1ms;
    o.request_limit = 2s;
    // Shared, so that copies of the options advance one common position instead of each starting
    // from the first phase.
    auto next = std::make_shared<std::size_t>(0);
    // The index is capped at the last phase: with two phases, calls one, two and three read
    // positions 0, 1 and 1. The list must not be empty, or size() - 1 would wrap around.
    o.phase = [phases, next] { return phases[std::min((*next)++, phases.size() - 1)]; };
    // Captures the fixture, so a loop using these options has to end before the fixture is
    // destroyed.
    o.connect = [this] { return Result<docker::DockerClient>(engine_->client()); };
    o.forensics.connect = o.connect;
    o.is_project_open = [](const AppHandle&) { return true; };
    o.forensics.log_fetch_limit = 2s;
    // A fixed redactor also keeps the loop from loading one from the environment file on each
    // tick.
    o.forensics.redactor = utils::SecretRedactor(utils::EnvMap{{"CONNECTION_TOKEN", "tok-1234-secret"}});
    // Canned answers stand in for the probes, so no command is run; every probe but the memory one
    // gets an empty text.
    o.forensics.run_probe = [](const std::string& command) {
      return wsl::PlatformResult<std::string>(std::string(command == kVmMemProbe ? "MemTotal: 9 kB" : ""));
    };
    return o;
  }

  // Copies the captured records of the loop's own target in order, so front() and back() are the
  // first and last lines of a run.
  std::vector<std::pair<Level, std::string>> lines() {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& r : cap_.sink().records())
      if (r.target == kLogTarget) out.emplace_back(r.level, r.message);
    return out;
  }
  std::size_t count_starting(const std::string& prefix) {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.second.rfind(prefix, 0) == 0; }));
  }

  // Held by pointer so that a test can replace it with a freshly scripted engine between cases.
  std::unique_ptr<engine_script::ScriptedEngine> engine_;
  log::ScopedCapture cap_;
  Level level_ = Level::Info;
  // Must be declared before app_ and runtime_, which are initialised from it in declaration order.
  platform::testing::RuntimeApp rec_;
  AppHandle app_ = rec_.app;
  platform::RuntimeState& runtime_ = *rec_.runtime;
};

// How each run ends, and that a run which ends before the listing asks the engine for nothing.
TEST_F(InspectLoopTest, EachEndHasItsResultLineWithTheTickCount) {
  using P = platform::ContainerPhase;
  struct Case {
    std::string name;
    std::vector<P> phases;
    std::function<void(InspectLoopOptions&)> adjust;
    std::pair<Level, std::string> result;
    // The number of list requests expected; 0 shows that the run ended before it asked the engine
    // for anything.
    std::size_t listings;
  } cases[] = {
      {"already started", {P::OrchestratorHealthy}, {},
       {Level::Info, "[InspectLoop] result=success ticks=1 phase=orchestrator_healthy"}, 0},
      {"engine gone", {P::DockerReady, P::DockerUnavailable}, {},
       {Level::Info, "[InspectLoop] result=aborted reason=docker_down ticks=2"}, 1},
      {"no client at tick 3",
       {P::DockerReady},
       [](InspectLoopOptions& o) {
         auto calls = std::make_shared<int>(0);
         // The capture copies the old connect before the assignment replaces it, so calls one and
         // two still reach the scripted engine and the third fails.
         o.connect = [calls, inner = o.connect] {
           return ++*calls < 3 ? inner() : Result<docker::DockerClient>(err("Invalid engine address tcp://"));
         };
       },
       {Level::Info, "[InspectLoop] result=aborted reason=docker_down ticks=3 (Invalid engine address tcp://)"}, 2},
      {"project closed beats the backstop",
       {P::DockerReady},
       [](InspectLoopOptions& o) {
         auto t = std::make_shared<std::chrono::steady_clock::time_point>();
         // Each reading jumps two hours, well past the one-hour backstop, so the run would end
         // there if the project were not tested first.
         o.mono_now = [t] { return *t += 2h; };
         o.is_project_open = [](const AppHandle&) { return false; };
       },
       {Level::Info, "[InspectLoop] result=aborted reason=project_closed ticks=1"}, 0},
      {"backstop while every listing times out",
       {P::DockerReady},
       [](InspectLoopOptions& o) {
         auto t = std::make_shared<std::chrono::steady_clock::time_point>();
         // The elapsed time at ticks 1 to 4 is 1000, 2000, 3000 and 4000 s. Only the last reaches
         // 3600 s, and it is tested before the listing, which leaves three listings for four
         // ticks.
         o.mono_now = [t] { return *t += 1000s; };  // start 1000 s, then ticks at 2000, 3000, 4000, 5000
         o.request_limit = 100ms;
       },
       {Level::Warn, "[InspectLoop] result=backstop ticks=4 (exceeded 3600s)"}, 3},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty request record and a new script; otherwise the listing counts
    // would add up across cases.
    service_->reset();
    engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
    // The backstop case alone gets slow answers, which its 100 ms request limit turns into
    // timeouts.
    engine_->list(json::array(), 10, c.name.rfind("backstop", 0) == 0 ? 1000 : 0);
    cap_.sink().clear();
    auto o = options(c.phases);
    // Applied after the defaults, so a case can wrap or replace them; an empty function leaves
    // them as they are.
    if (c.adjust) c.adjust(o);
    // A default stop token can never be asked to stop, so the run has to reach one of its own
    // ends.
    run_inspect_loop(app_, {}, o);
    const auto all = lines();
    ASSERT_FALSE(all.empty()) << c.name;
    // The 1 ms tick prints as "0s" because durations are cut to whole seconds.
    EXPECT_EQ(all.front(), std::make_pair(Level::Info, std::string("[InspectLoop] started (tick=0s)"))) << c.name;
    EXPECT_EQ(all.back(), c.result) << c.name;
    EXPECT_EQ(engine_->requests("/v1.41/containers/json").size(), c.listings) << c.name;
    if (c.name.rfind("backstop", 0) == 0) {
      // These are the three timeout lines; the listing failed on each tick, so no container line
      // can appear among them.
      EXPECT_EQ(count_starting("[InspectLoop] tick="), 3u);
      EXPECT_TRUE(cap_.sink().contains("[InspectLoop] tick=3 list_containers timed out"));
    }
  }
}

// A run that sees the sandbox exit: full lines at tick 1 and on change, one forensics dump for the first container
// down and none for the second, nothing secret in the log.
TEST_F(InspectLoopTest, FirstContainerDownGetsTheForensicsOnceAndLinesStayRedacted) {
  auto& e = *engine_;
  // The second entry has no Id and therefore cannot be inspected; the loop has to pass over it and
  // still reach the third.
  const json listing = json::array({{{"Id", "orch"}, {"Names", {"/orchestrator"}}, {"State", "running"}, {"Status", "Up"}},
                                    {{"Names", {"/varnex_sandbox_idless"}}},
                                    {{"Id", "sbx"}, {"Names", {"/varnex_sandbox_ws"}}, {"State", "exited"}}});
  e.list(listing, 3);  // tick 1, the forensics summary, tick 2
  const json env = {"CONNECTION_TOKEN=tok-1234-secret", "MODE=dev"};
  // The token sits in Args as well as in Env. Hiding the Env values does not touch Args, so that
  // copy can be removed only by the redactor on the finished line.
  const json running = {{"Id", "orch"},
                        {"Path", "/app/orchestrator"},
                        {"Args", {"--token", "tok-1234-secret"}},
                        {"Config", {{"Env", env}, {"Tty", false}}},
                        {"State", {{"Status", "running"}, {"ExitCode", 0}, {"OOMKilled", false},
                                   {"Health", {{"Status", "healthy"}}}}}};
  json killed = running;
  // Replaces the whole State, so Health disappears as well and the health field is empty on tick
  // 2.
  killed["State"] = {{"Status", "exited"}, {"ExitCode", 137}, {"OOMKilled", true}};
  const json exited = {{"Id", "sbx"},
                       {"Config", {{"Env", env}, {"Tty", false}}},
                       {"State", {{"Status", "exited"}, {"ExitCode", 0}, {"OOMKilled", false}}}};
  // The answers are used up in order: two running records for tick 1 and the forensics summary,
  // then the killed one queued below for tick 2.
  e.inspect("orch", running, 2);  // tick 1, summary
  e.inspect("sbx", exited, 2);
  // The log text contains the token so that the forensics output is tested for redaction too.
  e.logs("orch", engine_script::frame(1, "connecting with tok-1234-secret\n"));
  e.logs("sbx", "");
  e.inspect("orch", killed, 1);  // tick 2
  e.inspect("sbx", exited, 1);

  // Two ready phases allow two full ticks; the third phase ends the run at tick 3 before another
  // listing.
  run_inspect_loop(app_, {}, options({platform::ContainerPhase::DockerReady, platform::ContainerPhase::DockerReady,
                                      platform::ContainerPhase::OrchestratorStarting}));

  const auto all = lines();
  // Compares the level and the entire message, so a line with anything added or missing does not
  // match.
  auto has = [&](Level level, const std::string& message) {
    return std::find(all.begin(), all.end(), std::make_pair(level, message)) != all.end();
  };
  const std::string env_json = R"("Env":["CONNECTION_TOKEN=<redacted>","MODE=<redacted>"])";
  EXPECT_TRUE(has(Level::Info, "[InspectLoop] tick=1 orchestrator: state=RUNNING exit_code=0 oom_killed=false "
                               "health=HEALTHY\n  inspect={\"Args\":[\"--token\",\"<redacted>\"],\"Config\":{" +
                                   env_json + ",\"Tty\":false},\"Id\":\"orch\",\"Path\":\"/app/orchestrator\","
                                              "\"State\":{\"ExitCode\":0,\"Health\":{\"Status\":\"healthy\"},"
                                              "\"OOMKilled\":false,\"Status\":\"running\"}}"));
  EXPECT_TRUE(has(Level::Info, "[InspectLoop] tick=1 varnex_sandbox_ws: state=EXITED exit_code=0 oom_killed=false "
                               "health=\n  inspect={\"Config\":{" +
                                   env_json + ",\"Tty\":false},\"Id\":\"sbx\",\"State\":{\"ExitCode\":0,"
                                              "\"OOMKilled\":false,\"Status\":\"exited\"}}"));
  EXPECT_TRUE(has(Level::Info,
                  "[InspectLoop] workload-down forensics:\n"
                  R"(  name=/orchestrator state=running status="Up" exit_code=0 oom_killed=false finished_at="" error="" health=HEALTHY)"
                  "\n"
                  R"(  name=/varnex_sandbox_ws state=exited status="" exit_code=0 oom_killed=false finished_at="" error="" health=n/a)"));
  EXPECT_TRUE(has(Level::Info, "[InspectLoop] orchestrator-logs (tail 50):\nconnecting with <redacted>"));
  EXPECT_TRUE(has(Level::Info, "[InspectLoop] varnex_sandbox_ws-logs: (none)"));
  // Without an Id the entry is dropped before any line is written, so its name must not show up at
  // all.
  EXPECT_EQ(count_starting("[InspectLoop] varnex_sandbox_idless"), 0u);
  // The signature goes from RUNNING|0|false|HEALTHY to EXITED|137|true|, so the record is logged
  // in full again.
  EXPECT_EQ(count_starting("[InspectLoop] tick=2 orchestrator: state=EXITED exit_code=137 oom_killed=true health=\n"),
            1u);
  // This container is still down, but its signature equals that of tick 1, so it gets only the
  // short debug line.
  EXPECT_TRUE(has(Level::Debug, "[InspectLoop] tick=2 varnex_sandbox_ws: unchanged (EXITED|0|false|)"));
  // Tick 1 triggers the dump through the sandbox; on tick 2 the orchestrator is down as well, yet
  // no second dump may follow.
  EXPECT_EQ(count_starting("[InspectLoop] workload-down forensics"), 1u);
  EXPECT_EQ(all.back(), std::make_pair(Level::Info, std::string("[InspectLoop] result=success ticks=3 "
                                                                "phase=orchestrator_starting")));
  // Looks through the records of every target, not just the loop's own, and at the formatted text
  // as it would be written.
  for (const auto& r : cap_.sink().records()) EXPECT_EQ(r.formatted.find("tok-1234-secret"), std::string::npos) << r.message;
  const json asked = e.requests("/v1.41/containers/json");
  // Tick 1, the forensics summary and tick 2 make three; tick 3 ended before its listing.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["query"], json({{"all", "true"}, {"size", "false"},
                                     {"filters", R"({"name":["orchestrator","varnex_sandbox"]})"}}));
}

// One loop at a time: a second start only logs; once the first has ended, a start runs a fresh loop whose first
// tick logs every container in full again.
TEST_F(InspectLoopTest, SecondStartWhileRunningOnlyLogsAndAFreshRunStartsOver) {
  // Holds the loop inside its second phase call until the test lets go, so the run cannot end
  // while the second start is attempted.
  tasks::OneShot<bool> release;
  auto o = options({platform::ContainerPhase::DockerReady});
  auto first_tick = std::make_shared<std::atomic<bool>>(true);
  o.phase = [release, first_tick] {
    // exchange returns the previous value, so only the first call sees true and gets DockerReady;
    // every later one waits for the release.
    if (first_tick->exchange(false)) return platform::ContainerPhase::DockerReady;
    release.wait();
    return platform::ContainerPhase::SandboxReady;
  };
  engine_->list(json::array(), 20);
  spawn_inspect_loop(app_, o);
  // The claim is taken before the first call returns, so this one is refused even if the task has
  // not begun to run.
  spawn_inspect_loop(app_, o);
  EXPECT_TRUE(runtime_.inspect_loop_running());
  release.set(true);
  // Waits for the claim to be released, which happens when the body ends; a start before that
  // would be refused as well.
  EXPECT_TRUE(testing_support::eventually([&] { return !runtime_.inspect_loop_running(); }, 10s));
  EXPECT_EQ(count_starting("[InspectLoop] already running — not spawning a second loop"), 1u);
  // Checked before the fresh run starts: the refused call must not have written a start line.
  EXPECT_EQ(count_starting("[InspectLoop] started"), 1u);

  // The fresh run ends at once here; what matters is that it started.
  spawn_inspect_loop(app_, options({platform::ContainerPhase::SandboxReady}));
  (void)testing_support::eventually([&] { return count_starting("[InspectLoop] result=") >= 2; }, 5s);
  // Counts both runs, as the captured lines are not cleared in between.
  EXPECT_EQ(count_starting("[InspectLoop] started"), 2u);
  // The fresh run may already be over by now; a finished task also gives true here.
  EXPECT_TRUE(stop_inspect_loop(runtime_, 10s));
  EXPECT_FALSE(runtime_.inspect_loop_running());
}

}  // namespace
}  // namespace varnex::desktop::services
