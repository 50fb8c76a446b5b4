// dockerd's start with port selection and its exit watch, with small shell programs standing in for the
// `wsl.exe` child that runs dockerd (the real dockerd runs in the runtime tests under testing/images).
#include "common/testing/eventually.h"
#include "desktop/src/local_runtime/windows/dockerd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_app.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using namespace std::chrono_literals;

process::Child spawn_shell(const std::string& script, bool piped = false) {
  process::Command command("sh", {"-c", script});
  if (piped) {
    command.stdout_mode = process::Stdio::Pipe;
    command.stderr_mode = process::Stdio::Pipe;
  }
  auto child = process::spawn(command);
  EXPECT_TRUE(child.ok()) << child.error();
  return std::move(child).value();
}

// Signal 0 delivers nothing and just asks whether the process exists. An ended child that nobody
// has waited for still exists, so this turns true after the reap and not right after the kill.
bool process_gone(pid_t pid) { return testing_support::eventually([pid] { return ::kill(pid, 0) != 0; }, 2s, 10ms); }

// Gives each test a RuntimeApp of its own, with the state and the log capture that the assertions
// read. state_ refers into rec_, so rec_ has to be declared, and thus built, before it.
class DockerdStateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that ends early can leave its child in the slot, often a sleep of 30 seconds; it is
    // killed here so that it does not outlive the test.
    if (auto left = state_.dockerd_process().take()) {
      (void)left->child.kill();
      (void)left->child.wait();
    }
  }
  // Returns the newest payload, so a loop over several cases must clear the webview between them
  // or it would read the event of an earlier case.
  std::optional<nlohmann::json> startup_error() const { return rec_.webview->last_payload("vm-startup-error"); }

  platform::testing::RuntimeApp rec_;
  platform::RuntimeState& state_ = *rec_.runtime;
  log::ScopedCapture cap_;
};

// ---- the standard-error lines and their verdict -----------------------------------------------------------------

TEST(DockerdStderrLinesTest, VerdictOfTheLinesSeen) {
  using V = DockerdStderrLines::Verdict;
  struct Case {
    std::vector<std::string> lines;
    V verdict;
  } cases[] = {
      {{}, V::None},
      {{"failed to load listeners: listen tcp 127.0.0.1:2375: bind: address already in use"}, V::Collision},
      {{"address already in use"}, V::None},                                     // without "listen tcp": no collision
      {{"listen tcp 127.0.0.1:2375", "bind: address already in use"}, V::None},  // both on one line only
      {{"API listen on /var/run/docker.sock"}, V::None},                         // the Unix socket is no TCP listener
      {{"API listen on /var/run/docker.sock", "API listen on 127.0.0.1:2375"}, V::Ready},
      {{"API listen on 127.0.0.1:2375", "listen tcp x: address already in use"}, V::Collision},  // collision first
      {{"api listen on 127.0.0.1:2375"}, V::None},                                               // case-sensitive
  };
  for (const auto& c : cases) {
    DockerdStderrLines lines;
    for (const auto& l : c.lines) lines.append(l);
    EXPECT_EQ(lines.verdict(), c.verdict) << ::testing::PrintToString(c.lines);
  }
}

TEST(DockerdStderrLinesTest, JoinsLinesAndKeepsOnlyTheLastOnesOfALongRun) {
  DockerdStderrLines empty;
  EXPECT_EQ(stderr_tail_text(empty), "");

  DockerdStderrLines two;
  two.append("A");
  two.append("B");
  EXPECT_EQ(stderr_tail_text(two), "A\nB");

  // A dockerd that writes for weeks holds a bounded tail; the verdict still saw the early collision line.
  DockerdStderrLines flood;
  // This line is pushed out long before the end, so the Collision verdict checked last can come
  // from the sticky flag alone.
  flood.append("listen tcp 127.0.0.1:1: bind: address already in use");
  const std::string filler(99, 'x');
  // Each filler line has 100 bytes and costs 101. The limit of 65536 holds 648 of them (65448)
  // plus the closing line with its 15, 65463 in all. Of the 20002 lines appended, 19353 are
  // therefore dropped.
  for (int i = 0; i < 20000; ++i) flood.append(filler + std::to_string(i % 10));
  flood.append("the last words");
  const std::string text = stderr_tail_text(flood);
  EXPECT_LE(text.size(), DockerdStderrLines::kKeptBytes + 64);
  EXPECT_GT(flood.dropped_lines(), 0u);
  EXPECT_EQ(text.rfind(fmt::format("[{} earlier lines left out]\n", flood.dropped_lines()), 0), 0u)
      << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("\nthe last words"));
  EXPECT_EQ(flood.verdict(), DockerdStderrLines::Verdict::Collision);
}

TEST(DockerdOutputTest, ReadsEveryLineUntilTheEnd) {
  struct Case {
    std::string bytes;
    bool is_stderr;
    std::vector<std::string> kept;
  } cases[] = {
      {"one\r\ntwo\nlast without line feed", true, {"one", "two", "last without line feed"}},
      // A line that is not UTF-8 is kept and logged with replacement characters, and reading goes on: a later
      // port collision is still seen.
      {"good\n\xff\xfe bad\nlisten tcp 127.0.0.1:2375: bind: address already in use\n",
       true,
       {"good", "\xef\xbf\xbd\xef\xbf\xbd bad", "listen tcp 127.0.0.1:2375: bind: address already in use"}},
      {"half a character \xe2\x82", false, {"half a character \xef\xbf\xbd"}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The bytes are few enough for the pipe's buffer, so one thread can write them all before it
    // reads. Closing the write end afterwards is what lets the reader find the end and return.
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    auto lines = std::make_shared<DockerdStderrLines>();
    read_dockerd_output("dockerd", process::Pipe(fds[0]), lines, c.is_stderr);
    EXPECT_EQ(stderr_tail_text(*lines), fmt::format("{}", fmt::join(c.kept, "\n")));
    // Looking for the one phrase is enough here because the case that has it also has "listen tcp"
    // on the same line.
    EXPECT_EQ(lines->verdict() == DockerdStderrLines::Verdict::Collision,
              c.bytes.find("address already in use") != std::string::npos);
    std::vector<std::string> logged;
    for (const auto& r : cap.sink().records()) {
      if (r.target != platform::kWindowsLogTarget) continue;
      EXPECT_EQ(r.level, c.is_stderr ? log::Level::Warn : log::Level::Info);
      logged.push_back(r.message);
    }
    std::vector<std::string> expected;
    for (const auto& k : c.kept) expected.push_back("[dockerd] " + k);
    EXPECT_EQ(logged, expected);
  }
}

TEST(DockerdPortTest, AllocatesAFreeLoopbackPort) {
  auto port = allocate_dockerd_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_NE(*port, 0);
  // Released again: dockerd can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  // The bind sets no reuse option, so it would fail if the allocator still held the port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// ---- start with port selection ---------------------------------------------------------------------------------

// A launch whose "dockerd" for each port is a shell script chosen by the test.
struct FakeLaunch {
  // Handed out in order, with next as the position. A test sets exactly the ports it expects to be
  // tried, or one more to show that the last is not asked for.
  std::vector<std::uint16_t> ports;
  std::function<std::string(std::uint16_t)> script;
  std::size_t next = 0;
  int reaps = 0;
  std::vector<process::Child*> started;

  // The closures keep a pointer to this object, so it must outlive the launch and stay where it
  // is. They replace the port choice, the spawn and the cleanup; the start loop itself is the real
  // one.
  DockerdLaunch launch(std::chrono::milliseconds window = kCollisionWatchWindow) {
    DockerdLaunch l;
    l.allocate_port = [this]() -> Result<std::uint16_t> {
      // Running out is an error, so an attempt the test did not plan for fails it instead of
      // passing on a repeated port.
      if (next >= ports.size()) return err("Failed to allocate port for dockerd: no more ports");
      return ports[next++];
    };
    l.start = [this](std::uint16_t port) -> Result<process::Child> { return spawn_shell(script(port), true); };
    l.reap = [this]() -> wsl::PlatformStatus {
      ++reaps;
      // The cleanup reports failure on purpose: the collision tests then also show that a failed
      // cleanup does not stop the retries.
      return wsl::PlatformError::vm("stop_stale_dockerd failed (exit=1): (empty)");
    };
    l.watch_window = window;
    return l;
  }
};

// The line holds both phrases the verdict needs. The script exits at once, so the loop may see the
// exit before the line; its pause before the second look covers that order.
std::string collision_script(std::uint16_t port) {
  return fmt::format(
      "echo 'failed to load listeners: listen tcp 127.0.0.1:{}: bind: address already in use' >&2; exit 1", port);
}

TEST_F(DockerdStateTest, ACollisionMovesToANewPort) {
  FakeLaunch fake;
  fake.ports = {40001, 40002};
  // The first port collides and is cleaned up once. On the second, the Unix socket line leaves the
  // verdict at None and the TCP line turns it to Ready. exec replaces the shell with sleep, so
  // killing the child leaves no sleep behind.
  fake.script = [](std::uint16_t port) {
    if (port == 40001) return collision_script(port);
    return fmt::format(
        "echo 'API listen on /var/run/docker.sock' >&2; echo 'API listen on 127.0.0.1:{}' >&2; exec sleep 30", port);
  };
  auto started = start_dockerd_with_port(state_, fake.launch());
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->port, 40002);
  EXPECT_EQ(state_.dockerd_port(), 40002);
  EXPECT_EQ(fake.reaps, 1);
  EXPECT_TRUE(cap_.sink().contains(
      "[Windows] dockerd could not bind port 40001 (address already in use) — attempt 1/5; retrying with a new port"));
  EXPECT_TRUE(
      cap_.sink().contains("[Windows] reap after port collision failed (continuing): stop_stale_dockerd failed"));
  EXPECT_TRUE(cap_.sink().contains("[event] dockerd_port_collision result=fail reason=dockerd_port_in_use"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] dockerd bound port 40002 after 2 attempts"));
  // The running child is the caller's: still running, its standard error kept.
  EXPECT_FALSE(started->child.try_wait()->has_value());
  EXPECT_EQ(started->stderr_lines->verdict(), DockerdStderrLines::Verdict::Ready);
  (void)started->child.kill();
  (void)started->child.wait();
}

TEST_F(DockerdStateTest, FiveCollisionsGiveUp) {
  FakeLaunch fake;
  // One port more than the attempts allowed: the sixth must stay unused, which the recorded port
  // 40005 below confirms.
  fake.ports = {40001, 40002, 40003, 40004, 40005, 40006};
  fake.script = collision_script;
  auto started = start_dockerd_with_port(state_, fake.launch());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "dockerd could not bind port 40005 (address already in use); gave up after 5 attempts. Another program on "
            "this machine may be using many local ports — please restart your computer and try again.");
  // The fifth collision is cleaned up as well, although no attempt follows it.
  EXPECT_EQ(fake.reaps, 5);
  EXPECT_EQ(state_.dockerd_port(), 40005);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_TRUE(cap_.sink().contains(fmt::format("attempt {}/5; retrying", attempt)));
  }
}

TEST_F(DockerdStateTest, OtherEndsOfTheWatchAreAStartOnTheFirstPort) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      // Ended for another reason: the exit watcher reports it later.
      {"exit without collision", "echo 'bind: address already in use' >&2; exit 1"},
      // Still running when the window closes, having announced only the Unix socket.
      {"silent and running", "echo 'API listen on /var/run/docker.sock' >&2; exec sleep 30"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    FakeLaunch fake;
    fake.ports = {40001};
    fake.script = [&](std::uint16_t) { return c.script; };
    // The short window is for the script that keeps running: nothing else ends its watch. The
    // other script is noticed by its exit, followed by the pause of kExitSettle and a second look
    // at the verdict, which stays None without "listen tcp".
    auto started = start_dockerd_with_port(state_, fake.launch(500ms));
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error();
    EXPECT_EQ(started->port, 40001) << c.name;
    EXPECT_EQ(fake.reaps, 0) << c.name;
    EXPECT_FALSE(cap.sink().contains("dockerd bound port")) << c.name;
    (void)started->child.kill();
    (void)started->child.wait();
  }
}

TEST_F(DockerdStateTest, PortAndStartFailuresEndAtOnce) {
  DockerdLaunch no_port;
  no_port.allocate_port = []() -> Result<std::uint16_t> { return err("Failed to allocate port for dockerd: boom"); };
  EXPECT_EQ(start_dockerd_with_port(state_, no_port).error(), "Failed to allocate port for dockerd: boom");

  DockerdLaunch no_start;
  no_start.allocate_port = []() -> Result<std::uint16_t> { return std::uint16_t{40010}; };
  no_start.start = [](std::uint16_t) -> Result<process::Child> { return err("Failed to spawn dockerd: nope"); };
  EXPECT_EQ(start_dockerd_with_port(state_, no_start).error(), "Failed to spawn dockerd: nope");
  // The port is recorded before the spawn, so it remains set after the spawn has failed.
  EXPECT_EQ(state_.dockerd_port(), 40010);
}

// ---- the exit watch ---------------------------------------------------------------------------------------------

TEST_F(DockerdStateTest, ExitWatchClassifiesTheEnd) {
  // Start times are set back from this one instant, so ages of hours need no waiting. The real
  // time since then is added to each age: the 9 s case stays within the grace of 10 s as long as
  // less than a second has passed.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    int exit_code;
    std::chrono::steady_clock::duration age;  // how long before its end dockerd started
    bool stop_expected;
    std::vector<std::string> lines;
    std::optional<std::string> message;  // nothing: no event
    std::string log;
  } cases[] = {
      {"startup failure with output",
       1,
       0s,
       false,
       {"A", "B"},
       std::string("dockerd died during startup (exit Some(1)):\nA\nB"),
       "within 10s startup grace"},
      {"143 after two hours", 143, 2h, false, {}, std::nullopt, "(exit Some(143), intentional_stop=false, uptime="},
      {"143 after five seconds",
       143,
       5s,
       false,
       {"x"},
       std::string("dockerd died during startup (exit Some(143)):\nx"),
       "treating as a startup failure"},
      {"stop expected", 1, 0s, true, {"y"}, std::nullopt, "(exit Some(1), intentional_stop=true, uptime="},
      {"clean exit", 0, 0s, false, {"z"}, std::nullopt, "exited successfully"},
      {"code 2 after 9 s",
       2,
       9s,
       false,
       {"w"},
       std::string("dockerd died during startup (exit Some(2)):\nw"),
       "treating as a startup failure"},
      {"code 2 after 11 s",
       2,
       11s,
       false,
       {"w"},
       std::string("dockerd failed (exit Some(2)):\nw"),
       "[Windows] dockerd exited with non-zero status: Some(2)"},
      {"code 2 after 11 s without output",
       2,
       11s,
       false,
       {},
       std::string("dockerd failed with exit code Some(2)"),
       "non-zero status"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    rec_.webview->clear();
    process::Child child = spawn_shell(fmt::format("exit {}", c.exit_code));
    const auto pid = static_cast<std::uint32_t>(child.id());
    const std::uint64_t generation = state_.track_started_dockerd(std::move(child));
    EXPECT_TRUE(state_.vm_running());
    // Must follow the tracking: a newly tracked child starts with no stop expected, as the
    // replacement test further down checks.
    if (c.stop_expected) state_.expect_dockerd_stop();
    auto lines = std::make_shared<DockerdStderrLines>();
    for (const auto& l : c.lines) lines->append(l);
    // No reader task runs here, so the end is marked by hand; otherwise each case would wait out
    // the 2 s drain limit.
    lines->mark_ended();

    watch_dockerd_exit(rec_.app, pid, now - c.age, lines, generation);

    // Holds for the cases without an event too: the run state is updated before the exit is
    // classified.
    EXPECT_FALSE(state_.vm_running()) << c.name;
    EXPECT_FALSE(state_.dockerd_stop_expected()) << c.name;
    EXPECT_TRUE(cap.sink().contains(c.log)) << c.name;
    auto event = startup_error();
    ASSERT_EQ(event.has_value(), c.message.has_value()) << c.name;
    if (c.message) {
      EXPECT_EQ((*event)["exit_code"], c.exit_code) << c.name;
      EXPECT_EQ((*event)["error_message"], *c.message) << c.name;
      EXPECT_TRUE(cap.sink().contains("[event] vm_startup_error result=fail")) << c.name;
    }
  }
}

TEST_F(DockerdStateTest, StartupFailureWithoutOutputNamesTheUptime) {
  process::Child child = spawn_shell("exit 1");
  const auto pid = static_cast<std::uint32_t>(child.id());
  const auto generation = state_.track_started_dockerd(std::move(child));
  auto lines = std::make_shared<DockerdStderrLines>();
  lines->mark_ended();
  // Set back by 3 s, so the uptime starts with "3." as long as the shell ends within a second. The
  // digits after the point vary, so the test checks the start and the end of the message.
  watch_dockerd_exit(rec_.app, pid, std::chrono::steady_clock::now() - 3s, lines, generation);
  auto event = startup_error();
  ASSERT_TRUE(event);
  const std::string message = (*event)["error_message"];
  EXPECT_TRUE(message.starts_with("Docker daemon exited 3.")) << message;
  EXPECT_TRUE(
      message.ends_with("s after starting (exit Some(1)) with no output. Please restart the app; if this persists, "
                        "restart your computer."))
      << message;
  EXPECT_TRUE(cap_.sink().contains("cause=dockerd_died_during_startup"));
}

// dockerd's last words, written just before it ends, reach the exit message through the reader task.
TEST_F(DockerdStateTest, TheExitMessageCarriesTheLastLines) {
  // The second line is written right before the exit, so the child may be gone while the reader
  // still carries it. The watcher's wait for the end mark is what brings it into the message;
  // without that wait the text could stop at "first".
  process::Child child = spawn_shell("echo first >&2; sleep 0.2; echo 'failed to start daemon: the last words' >&2; exit 1",
                                 true);
  const auto pid = static_cast<std::uint32_t>(child.id());
  auto lines = std::make_shared<DockerdStderrLines>();
  spawn_output_reader(std::exchange(child.stdout_pipe, std::nullopt), "dockerd", false, nullptr);
  spawn_output_reader(std::exchange(child.stderr_pipe, std::nullopt), "dockerd", true, lines);
  // The pipes must be taken out before this line, since the child is moved into the state.
  const auto generation = state_.track_started_dockerd(std::move(child));
  watch_dockerd_exit(rec_.app, pid, std::chrono::steady_clock::now(), lines, generation);
  auto event = startup_error();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["error_message"],
            "dockerd died during startup (exit Some(1)):\nfirst\nfailed to start daemon: the last words");
}

// A re-provisioning replaces dockerd while the watcher of the old one still waits: the old end is an expected
// stop, and the new dockerd's run state stays as it is.
TEST_F(DockerdStateTest, TheWatcherOfAReplacedDockerdLeavesTheNewOneAlone) {
  // The half second leaves time to install the replacement while this child runs. Its code 1 at
  // such an age would be a start-up failure if it were still the current dockerd.
  process::Child old_child = spawn_shell("sleep 0.5; echo gone >&2; exit 1");
  const auto old_pid = static_cast<std::uint32_t>(old_child.id());
  const auto old_generation = state_.track_started_dockerd(std::move(old_child));
  auto old_lines = std::make_shared<DockerdStderrLines>();
  old_lines->mark_ended();
  // The watcher blocks in its wait for the child, so it needs a thread of its own. It uses the
  // locals above by reference and is joined before they go.
  std::thread watcher(
      [&] { watch_dockerd_exit(rec_.app, old_pid, std::chrono::steady_clock::now(), old_lines, old_generation); });
  // Wait until the watcher has taken its child, then start the replacement while the old one still runs.
  ASSERT_TRUE(testing_support::eventually([&] { return !state_.dockerd_process().holds_child(); }, 2s, 5ms));
  state_.expect_dockerd_stop();
  // Tracking the new child makes the old generation out of date. When the old one ends,
  // dockerd_exited answers that its stop was expected and leaves the state of the new one
  // untouched.
  const auto new_generation = state_.track_started_dockerd(spawn_shell("exec sleep 30"));
  watcher.join();

  EXPECT_TRUE(state_.vm_running());
  EXPECT_FALSE(state_.dockerd_stop_expected());
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
  EXPECT_TRUE(
      cap_.sink().contains(fmt::format("[Windows] dockerd (PID: Some({})) stopped intentionally (exit Some(1), "
                                       "intentional_stop=true",
                                       old_pid)));
  // A watcher that starts only after the replacement does not take the new child.
  log::ScopedCapture late;
  // The old generation does not match, so the call returns before it uses the line store, which
  // may therefore be null here.
  watch_dockerd_exit(rec_.app, old_pid, std::chrono::steady_clock::now(), nullptr, old_generation);
  EXPECT_TRUE(late.sink().contains("[Windows] dockerd child was already taken (cleanup happened)"));
  // Taking the child proves that it is still in the slot, and hands it to the test, which then has
  // to end it itself.
  auto still = state_.dockerd_process().take();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->generation, new_generation);
  (void)still->child.kill();
  (void)still->child.wait();
}

TEST_F(DockerdStateTest, ResetForgetsAndKillsTheTrackedChild) {
  reset_vm_state(state_);
  EXPECT_TRUE(state_.dockerd_stop_expected());
  EXPECT_FALSE(state_.vm_running());
  EXPECT_TRUE(cap_.sink().contains("[Windows] Resetting VM state (VM_RUNNING + DOCKERD_PROCESS)"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] VM state reset complete"));
  // Has to be checked before the second reset, because cap_ collects the log of the whole test and
  // that reset writes this message.
  EXPECT_FALSE(cap_.sink().contains("Killing tracked dockerd"));

  process::Child child = spawn_shell("exec sleep 30");
  const pid_t pid = child.id();
  state_.track_started_dockerd(std::move(child));
  reset_vm_state(state_);
  EXPECT_TRUE(cap_.sink().contains(fmt::format("[Windows] Killing tracked dockerd process (PID: Some({}))", pid)));
  // Shows both halves of the ending: the kill, and the background wait without which the process
  // would still be listed.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(state_.dockerd_process().take().has_value());
  EXPECT_FALSE(state_.vm_running());
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
