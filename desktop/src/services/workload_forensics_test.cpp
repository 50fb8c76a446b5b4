// The workload-down forensics: the summary rows as a table, and the summary, log tails and probes against canned
// engine answers played by the hosted-service stand-in. The real engine is exercised by the runtime tests.
#include "desktop/src/services/workload_forensics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "common/testing/service_process.h"
#include "desktop/src/services/scripted_engine_testing.h"

namespace varnex::desktop::services {
namespace {

using docker::ContainerInspect;
using docker::ContainerState;
using docker::ContainerSummary;
using log::Level;
using nlohmann::json;
using namespace std::chrono_literals;

// Fields left out stay absent, which lets a case tell an absent value from an empty one.
ContainerSummary entry(std::optional<std::string> id, std::optional<std::vector<std::string>> names,
                       std::optional<std::string> state = std::nullopt, std::optional<std::string> status = std::nullopt) {
  ContainerSummary c;
  c.id = std::move(id);
  c.names = std::move(names);
  c.state = std::move(state);
  c.status = std::move(status);
  return c;
}

// Calls the row function directly, without an engine. The four cases are a full state, a sparse
// one, an inspect answer without a state and a failed inspect. The first also shows that only the
// first name is used, that "Exited" is lowered to "exited", and that the tab and quotes in the
// status come out escaped.
TEST(ForensicsSummaryRow, FillsEachPlaceholderOrItsMissingForm) {
  ContainerState full;
  full.exit_code = 137;
  full.oom_killed = true;
  full.finished_at = "2024-05-01T10:20:30.5Z";
  full.error = "killed \"hard\"";
  full.health = docker::Health{"unhealthy", 3, std::nullopt};
  ContainerState sparse;  // OOM killed absent counts as false; an empty health word reads EMPTY
  sparse.health = docker::Health{"", std::nullopt, std::nullopt};
  // Wraps a state in a successful inspect answer. Passing no state gives exit_code=n/a, which
  // differs from the inspect_err of a failed call.
  auto inspected = [](std::optional<ContainerState> s) {
    ContainerInspect in;
    in.state = std::move(s);
    return Result<ContainerInspect>(in);
  };
  struct Case {
    ContainerSummary entry;
    Result<ContainerInspect> inspected;
    std::string row;
  } cases[] = {
      {entry("a", std::vector<std::string>{"/orchestrator", "/alias"}, "Exited", "Exited (137) 2 seconds ago\t\"x\""),
       inspected(full),
       R"(  name=/orchestrator state=exited status="Exited (137) 2 seconds ago\t\"x\"" exit_code=137 oom_killed=true )"
       R"(finished_at="2024-05-01T10:20:30.5Z" error="killed \"hard\"" health=UNHEALTHY)"},
      {entry("b", std::vector<std::string>{"/varnex_sandbox_ws"}, "running", "Up 1 second"), inspected(sparse),
       R"(  name=/varnex_sandbox_ws state=running status="Up 1 second" exit_code=n/a oom_killed=false finished_at="" )"
       R"(error="" health=EMPTY)"},
      {entry("c", std::vector<std::string>{}), inspected(std::nullopt),
       R"(  name= state= status="" exit_code=n/a oom_killed=n/a finished_at="" error="" health=n/a)"},
      {entry("d", std::vector<std::string>{"/varnex_x"}, "dead", "Dead"),
       Result<ContainerInspect>(err("Docker responded with status code 404: No such container: d")),
       R"(  name=/varnex_x state=dead status="Dead" exit_code=inspect_err )"
       R"(oom_killed=<Docker responded with status code 404: No such container: d> finished_at="" error="" health=n/a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(forensics_summary_row(c.entry, c.inspected), c.row);
}

// Runs both probes through a scripted function and compares level and text of the captured records
// in order. The last case has the first probe fail and the second overrun, so it shows that a
// failure does not end the loop.
TEST(ForensicsProbes, EachOutcomeHasItsLineAndTheSecondProbeAlwaysRuns) {
  using Outcome = wsl::PlatformResult<std::string>;
  // The two functions stand for the answers of the memory probe and the kill probe; lines holds
  // the records expected from them, one per probe.
  struct Case {
    std::string name;
    std::function<Outcome()> mem, oom;
    std::vector<std::pair<Level, std::string>> lines;
  } cases[] = {
      {"output",
       [] { return Outcome(std::string("MemTotal: 1 kB\nMemFree: 2 kB\nMemAvailable: 3 kB\n\n")); },
       [] { return Outcome(std::string("[  9.1] Memory cgroup out of memory: Killed process 42 (app)\n")); },
       {{Level::Info, "[InspectLoop] vm-mem:\nMemTotal: 1 kB\nMemFree: 2 kB\nMemAvailable: 3 kB"},
        {Level::Warn, "[InspectLoop] vm-oom:\n[  9.1] Memory cgroup out of memory: Killed process 42 (app)"}}},
      {"blank",
       [] { return Outcome(std::string(" \n\t")); }, [] { return Outcome(std::string()); },
       {{Level::Debug, "[InspectLoop] vm-mem: (empty)"},
        {Level::Debug, "[InspectLoop] vm-oom: (no recent oom-kills in dmesg)"}}},
      {"failure and time-out",
       [] { return Outcome(wsl::PlatformError::command_failed("no sh", 127)); },
       [] {
         // Sleeps for 1500 ms against a limit of 300 ms, so the wait gives up first and "late" is
         // not among the compared records.
         std::this_thread::sleep_for(1500ms);
         return Outcome(std::string("late"));
       },
       {{Level::Debug, "[InspectLoop] vm-mem probe failed: VM command exited Some(127): no sh"},
        {Level::Debug, "[InspectLoop] vm-oom probe timed out"}}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    const auto level = log::level();
    // Empty, failed and timed-out probes are logged at debug level, so the records would be
    // missing at a higher threshold. The old level is put back after the run.
    log::set_level(Level::Debug);
    std::vector<std::string> commands;
    // The probe function runs on a pool thread while the test reads the list, so both sides take
    // this lock.
    std::mutex m;
    ForensicsOptions o;
    o.probe_limit = 300ms;
    // The outcomes are copied into the function, while the command list and its lock are shared
    // with the test.
    o.run_probe = [&, mem = c.mem, oom = c.oom](const std::string& command) {
      {
        std::lock_guard lock(m);
        // Recorded before the outcome runs, so a probe that overruns still counts as started. The
        // lock is released before the outcome's sleep, which would otherwise hold up the check of
        // the commands.
        commands.push_back(command);
      }
      // The command text is all that tells the two probes apart here.
      return command == kVmMemProbe ? mem() : oom();
    };
    run_vm_probes(o);
    log::set_level(level);
    std::vector<std::pair<Level, std::string>> got;
    for (const auto& r : cap.sink().records()) got.emplace_back(r.level, r.message);
    EXPECT_EQ(got, c.lines) << c.name;
    std::lock_guard lock(m);
    // Exactly two commands in this order: memory first, then kills, whatever the first one
    // answered.
    EXPECT_EQ(commands, (std::vector<std::string>{kVmMemProbe, kVmOomProbe})) << c.name;
  }
  std::this_thread::sleep_for(1500ms);  // let the overrunning probe end before its captures go away
}

class ForensicsEngineTest : public testing_support::ServiceSuite {
 protected:
  // The service is reset before a new script is attached, so answers and recorded requests of an
  // earlier test do not leak into this one.
  void SetUp() override {
    service_->reset();
    engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
  }
  std::unique_ptr<engine_script::ScriptedEngine> engine_;
};

// Four containers cover the ways a fetch can end: no output, mixed output, an engine error and the
// time limit. The function returns plain text in all of them.
TEST_F(ForensicsEngineTest, LogTailKeepsWhatArrivedAndMarksErrorsAndTheTimeLimit) {
  auto& e = *engine_;
  e.logs("quiet", "");
  e.missing("gone");
  // In the engine's framing stream 1 is stdout and stream 2 is stderr, and both must land in one
  // text. The byte \xff is not valid UTF-8 and is expected back as the replacement character EF BF
  // BD.
  e.logs("chatty", engine_script::frame(1, "out one\n") + engine_script::frame(2, "err \xff two\n"));
  e.logs("slow", engine_script::frame(1, "late\n"), 3000);
  ForensicsOptions o;
  // Far below the 3000 given for the slow container, so that fetch runs into the limit, and long
  // enough for the scripted answers of the others.
  o.log_fetch_limit = 500ms;
  const auto c = e.client();
  EXPECT_EQ(fetch_container_logs(c, "quiet", o), "");
  EXPECT_EQ(fetch_container_logs(c, "chatty", o), "out one\nerr \xEF\xBF\xBD two\n");
  EXPECT_EQ(fetch_container_logs(c, "gone", o),
            "<logs error: Docker responded with status code 404: No such container: gone>");
  // Nothing had arrived by then, so the marker stands alone.
  EXPECT_EQ(fetch_container_logs(c, "slow", o), "<logs drain timed out>");
  const json asked = e.requests("/v1.41/containers/chatty/logs");
  // One request per fetch: the tail is asked for once and not polled.
  ASSERT_EQ(asked.size(), 1u);
  // The function does not set since and until, so their "0" comes from the defaults of the log
  // options; the tail of "50" is LOG_TAIL_LINES.
  EXPECT_EQ(asked[0]["query"], json({{"follow", "false"}, {"stdout", "true"}, {"stderr", "true"}, {"since", "0"},
                                     {"until", "0"}, {"timestamps", "false"}, {"tail", "50"}}));
}

// Goes through the outcomes in turn: no connection, no match, only entries without an ID, a mixed
// listing and a refused listing. Only the empty listing gives no value; the others give a text,
// even if it is empty.
TEST_F(ForensicsEngineTest, SummaryListsVarnexContainersOrSaysWhyNot) {
  auto& e = *engine_;
  ForensicsOptions o;
  o.connect = [] { return Result<docker::DockerClient>(err("no route")); };
  EXPECT_EQ(describe_varnex_containers(o), std::optional<std::string>("<docker connect failed: no route>"));

  // From here on the connection works, and what differs between the steps is the scripted listing.
  o.connect = [&] { return Result<docker::DockerClient>(e.client()); };
  e.list(json::array(), 1);
  EXPECT_EQ(describe_varnex_containers(o), std::nullopt);
  // Entries without an ID get no row, so a listing of only such entries gives an empty summary.
  e.list(json::array({{{"Names", {"/varnex_idless"}}}}), 1);
  EXPECT_EQ(describe_varnex_containers(o), std::optional<std::string>(""));
  // Three entries give two rows: the middle one has no ID and must leave neither a row nor an
  // empty line. The last one is listed but its inspect answers 404, so its row carries the error.
  e.list(json::array({{{"Id", "a"}, {"Names", {"/varnex_sandbox_a"}}, {"State", "running"}, {"Status", "Up"}},
                      {{"Names", {"/varnex_idless"}}},
                      {{"Id", "gone"}, {"Names", {"/other_varnex"}}, {"State", "exited"}}}),
         1);
  e.inspect("a", {{"State", {{"Status", "running"}, {"ExitCode", 0}, {"OOMKilled", false}}}});
  e.missing("gone");
  EXPECT_EQ(describe_varnex_containers(o),
            std::optional<std::string>(
                R"(  name=/varnex_sandbox_a state=running status="Up" exit_code=0 oom_killed=false finished_at="" error="" health=n/a)"
                "\n"
                R"(  name=/other_varnex state=exited status="" exit_code=inspect_err oom_killed=<Docker responded with status code 404: No such container: gone> finished_at="" error="" health=n/a)"));
  const json asked = e.requests("/v1.41/containers/json");
  ASSERT_FALSE(asked.empty());
  // The latest request is checked for the name filter and the all flag, without which stopped
  // containers would not be listed.
  EXPECT_EQ(asked.back()["query"]["filters"], R"({"name":["varnex"]})");
  EXPECT_EQ(asked.back()["query"]["all"], "true");
  // With nothing scripted the listing is refused.
  auto refused = describe_varnex_containers(o);
  ASSERT_TRUE(refused);
  // Only the beginning is compared, so the rest of the engine's message may vary.
  EXPECT_EQ(refused->rfind("<list_containers failed: Docker responded with status code 404", 0), 0u) << *refused;
}

// Runs the whole dump and checks the order of its records, with a token planted in a container's
// output to see that it is replaced wherever it occurs.
TEST_F(ForensicsEngineTest, DumpLogsSummaryTailsOfListedContainersAndProbesWithoutSecrets) {
  auto& e = *engine_;
  e.list(json::array(), 1);  // the summary finds no varnex container
  // The token appears once as an assignment and once inside a sentence, and both must be hidden.
  // The empty lines at the end must be trimmed.
  e.logs("o1", engine_script::frame(1, "booting\nCONNECTION_TOKEN=tok-1234-secret\nsent tok-1234-secret upstream\n\n"));
  e.logs("s1", "");
  // The tails follow this list and not the summary's search, which finds nothing here. The entry
  // without an ID is skipped, and the one without names is labelled by its ID, s1.
  const std::vector<ContainerSummary> tick_list = {entry("o1", std::vector<std::string>{"/orchestrator"}),
                                                   entry(std::nullopt, std::vector<std::string>{"/varnex_sandbox_x"}),
                                                   entry("s1", std::vector<std::string>{})};
  ForensicsOptions o;
  o.connect = [&] { return Result<docker::DockerClient>(e.client()); };
  // A redactor given in the options is used as it is, so the test does not depend on an
  // environment file.
  o.redactor = utils::SecretRedactor(utils::EnvMap{{"CONNECTION_TOKEN", "tok-1234-secret"}});
  o.run_probe = [](const std::string& command) {
    // The memory probe answers one line and the kill probe nothing, so one record is at info level
    // and the other at debug.
    return wsl::PlatformResult<std::string>(std::string(command == kVmMemProbe ? "MemTotal: 9 kB\n" : ""));
  };
  log::ScopedCapture cap;
  const auto level = log::level();
  log::set_level(Level::Debug);
  dump_workload_down_forensics(e.client(), tick_list, o);
  log::set_level(level);

  std::vector<std::pair<Level, std::string>> got;
  // Only records of the dump's own log target are compared, so what other parts log during the run
  // does not disturb the order.
  for (const auto& r : cap.sink().records())
    if (r.target == "varnex_desktop_lib::services::inspect_loop") got.emplace_back(r.level, r.message);
  const std::vector<std::pair<Level, std::string>> want = {
      {Level::Warn, "[InspectLoop] workload-down forensics: no varnex* containers found"},
      {Level::Info,
       "[InspectLoop] orchestrator-logs (tail 50):\nbooting\nCONNECTION_TOKEN=<redacted>\nsent <redacted> upstream"},
      {Level::Info, "[InspectLoop] s1-logs: (none)"},
      {Level::Info, "[InspectLoop] vm-mem:\nMemTotal: 9 kB"},
      {Level::Debug, "[InspectLoop] vm-oom: (no recent oom-kills in dmesg)"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace varnex::desktop::services
