// The local runtime for real: the set-up imports the distribution archive built here into the `wsl.exe`
// stand-in, starts it and the real dockerd (Debian's docker.io) inside it, and the clean-up stops everything.
// Slow (seconds per test): labelled `runtime`. Needs root (the stand-in's namespaces) and docker.io,
// docker-compose, docker-registry and busybox-static.
#include "common/testing/build_paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/file_text.h"
#include "desktop/src/local_runtime/windows/distro_maintenance.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/provisioning.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "desktop/src/platform/testing/runtime_world.h"

namespace varnex::desktop::platform {
namespace {

using ::varnex::testing_support::read_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RuntimeWorld;
using testing::RuntimeWorldTest;

// Root of the build tree. The image set is built once into its `test-images` folder and installed
// from there for each test.
const fs::path kBinary = varnex::testing_support::binary_dir();

// Each look at the distribution starts programs in it, so it is polled gently.
constexpr auto kPollPause = 100ms;

// The one limit bounds both the connect and the whole request, and the body is capped at 1 << 20
// (1,048,576). A refused or timed-out request comes back as a response whose ok() is false, so
// callers look at ok() before they trust the status or the body.
http::Response engine_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit = 5s) {
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.timeout = limit;
  request.connect_timeout = limit;
  request.body_limit = 1 << 20;
  return http::send(request);
}

// The engine's version report over its loopback port: what the containerd probe asks.
class EngineOverTcp : public local_runtime::windows::EngineVersionSource {
 public:
  explicit EngineOverTcp(std::uint16_t port) : port_(port) {}
  // A failed request, a status other than 200 and a body that is not JSON all become error
  // results. Parsing runs with exceptions off, so bad JSON gives a discarded value to test for
  // instead of a throw.
  Result<nlohmann::json> version(std::chrono::milliseconds limit) override {
    auto r = engine_get(port_, "/version", limit);
    if (!r.ok() || r.status != 200) return err("no version report: " + r.error_text);
    auto parsed = nlohmann::json::parse(r.body, nullptr, false);
    if (parsed.is_discarded()) return err("not JSON");
    return parsed;
  }

 private:
  std::uint16_t port_;
};

// The local addresses (hex, as /proc/net/tcp writes them) that listen on `port` in this network namespace,
// which the distribution shares.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      // Only the first four columns are needed: slot, local address, remote address and state. The
      // rest of the row stays unread.
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      // State 0A is LISTEN. Established connections on the same port would otherwise be counted as
      // listeners too.
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is written in hex as well: a local field of "0100007F:0929" is port 0x0929 =
      // 2345, and "0100007F" is what gets kept.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

// Each test gets its own world, recorded app and log capture, while the built images are shared by
// the whole suite. Tests judge a run by three traces: the events sent to the webview, the captured
// log lines, and what the engine or the distribution answers.
class RuntimeTest : public RuntimeWorldTest {
 protected:
  RuntimeTest() : RuntimeWorldTest("runtime") {}

  static fs::path images() { return kBinary / "test-images"; }

  // Runs once before the first test. Without root it builds nothing and reports nothing; whether a
  // test is skipped is decided in SetUp.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // Idempotent: a second run leaves the same bytes.
    RuntimeWorld::build_images(images());
  }

  void SetUp() override {
    if (auto why = RuntimeWorld::unavailable(); !why.empty()) GTEST_SKIP() << why;
    require_engine_tools();
    for (const char* tool : {"/usr/bin/docker", "/usr/bin/docker-compose"})
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing: apt-get install docker.io docker-compose";
    create(area_);
    // A fatal assertion inside a called helper returns only from that helper, so SetUp has to ask
    // for it here, or it would go on to install a profile into a half-made world.
    if (HasFatalFailure()) return;
    track(rec_.runtime);
    install_profile(images());
    // Slow enough that the import's progress is seen growing.
    set("VARNEX_WSL_IMPORT_BYTES_PER_SEC", "8192");
  }

  // Every call starts a new login shell, so exported variables and the working directory do not
  // carry over to the next one. A failure to run the command is recorded without ending the test
  // and gives an empty output; the script's own exit code is for the caller to check.
  wsl::CommandOutput in_vm(const std::string& script) {
    auto o = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-lc", script});
    EXPECT_TRUE(o.ok()) << o.error().display();
    return o.ok() ? o.value() : wsl::CommandOutput{};
  }

  // Joins number and text, so step 2 becomes "2 Syncing configuration...", and one vector
  // comparison checks the order, numbering and wording of all steps sent since the last clear().
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& p : rec_.webview->payloads_of("setup-step"))
      out.push_back(std::to_string(p["step"].get<int>()) + " " + p["description"].get<std::string>());
    return out;
  }

  // The host PIDs of every process in the running distribution's PID namespace (its init included).
  std::vector<pid_t> distro_processes() {
    // The registry file names the init process of the distribution. Parsing does not throw, so a
    // missing or half-written file reads as no init and the list comes back empty.
    const auto registry = nlohmann::json::parse(read_text(base_ / "state" / "registry.json"), nullptr, false);
    std::optional<pid_t> init;
    if (registry.is_object()) {
      for (const auto& d : registry.value("distributions", nlohmann::json::array())) {
        if (d.value("name", "") == wsl::kDistroName && d.contains("init") && d["init"].is_object())
          init = d["init"].value("pid", 0);
      }
    }
    std::vector<pid_t> out;
    // No entry, no init object and a missing pid (read as 0) all mean that nothing is running. An
    // empty list can therefore also mean an unreadable registry, so a test should see it non-empty
    // once before relying on it being empty.
    if (!init || *init <= 0) return out;
    std::error_code ec;
    // `pid_for_children` is the namespace that the init's children are born into. It can differ
    // from the init's own, which is why the init is matched by its number below.
    const auto ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid_for_children", *init), ec);
    if (ec) return out;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Entries of /proc with anything but digits in their name are not processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code e2;
      // A process that ends during the scan makes read_symlink return an empty path, which never
      // equals the namespace link, so it is simply left out.
      if (fs::read_symlink(entry.path() / "ns" / "pid", e2) == ns || name == std::to_string(*init))
        out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
  }

  // The process id of the latest dockerd child, from its start record.
  long spawned_pid() {
    // Later matches overwrite earlier ones, so the newest start wins, and 0 means no start was
    // logged. std::stol stops at the closing bracket: "Some(4211)" gives 4211.
    long pid = 0;
    for (const auto& m : cap_.sink().messages()) {
      const std::string marker = "[WslPlatform] dockerd spawned with PID: Some(";
      if (m.rfind(marker, 0) == 0) pid = std::stol(m.substr(marker.size()));
    }
    return pid;
  }

  // The exit watcher of that dockerd has logged a clean exit or an expected stop.
  bool watcher_saw_expected_end(long pid) {
    // Either wording is accepted, because a dockerd that is told to stop may exit cleanly by
    // itself or be reported as an intended stop.
    return cap_.sink().contains(fmt::format("[Windows] dockerd (PID: Some({})) exited successfully", pid)) ||
           cap_.sink().contains(fmt::format("[Windows] dockerd (PID: Some({})) stopped intentionally", pid));
  }

  testing::RuntimeApp rec_;
  // Bound to the object that rec_ holds, so it must stay declared after rec_: members are
  // initialised in declaration order.
  RuntimeState& state_ = *rec_.runtime;
  log::ScopedCapture cap_;
};

TEST_F(RuntimeTest, FromAnEmptyStandInTheSetupImportsStartsAndServesTheEngine) {
  auto setup = local_runtime::windows::start_vm_setup(rec_.app);
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_FALSE(state_.setup_failed());
  EXPECT_FALSE(state_.setup_in_progress());

  // Step 1 is reported twice, once for the check and once for the import, while the total stays at
  // 4.
  EXPECT_EQ(steps(), (std::vector<std::string>{"1 Checking WSL distro...", "1 Importing WSL distro...",
                                               "2 Syncing configuration...", "3 Configuring network...",
                                               "4 Starting Docker daemon..."}));
  for (const auto& p : rec_.webview->payloads_of("setup-step")) EXPECT_EQ(p["total_steps"], 4);

  // Import progress grows while the disk is written and ends with one report of 100 %.
  const auto progress = rec_.webview->payloads_of("wsl-import-progress");
  // The last report is judged on its own and the others as growth, so there must be at least one
  // of each.
  ASSERT_GE(progress.size(), 2u);
  std::uint64_t last_bytes = 0;
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_GE(progress[i]["imported_bytes"].get<std::uint64_t>(), last_bytes);
    last_bytes = progress[i]["imported_bytes"];
    EXPECT_LT(progress[i]["percent"].get<double>(), 100.0);
  }
  EXPECT_GT(last_bytes, 0u) << "the disk was seen growing";
  // The closing report carries the expected size as both values, not the size last measured on the
  // disk.
  EXPECT_EQ(progress.back()["imported_bytes"], local_runtime::windows::kImportExpectedBytes);
  EXPECT_EQ(progress.back()["total_bytes"], local_runtime::windows::kImportExpectedBytes);
  EXPECT_EQ(progress.back()["percent"], 100.0);
  EXPECT_TRUE(cap_.sink().contains("[ipc-emit] wsl-import-progress 100.0%"));

  // dockerd answers on its loopback port, and only there.
  const std::uint16_t port = state_.dockerd_port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(state_.vm_running());
  auto ping = engine_get(port, "/_ping");
  ASSERT_TRUE(ping.ok()) << ping.error_text;
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "OK");
  EXPECT_EQ(listening_addresses(port), (std::vector<std::string>{"0100007F"}));
  EngineOverTcp engine(port);
  // Only a definite yes passes; an empty optional, meaning no answer, does not.
  EXPECT_EQ(local_runtime::windows::check_containerd_ready(engine), std::optional<bool>(true));

  // What the start wrote inside.
  EXPECT_EQ(in_vm("cat /etc/docker/daemon.json").stdout, local_runtime::windows::daemon_json_content());
  const std::string compose = in_vm("cat /root/varnex-compose.yml").stdout;
  // The host's name must be mapped to the fixed bridge address, and the `host-gateway` keyword
  // must be gone from the file.
  EXPECT_NE(compose.find("host.docker.internal:172.17.0.1"), std::string::npos);
  EXPECT_EQ(compose.find("host-gateway"), std::string::npos);
  EXPECT_EQ(in_vm("docker info --format '{{.Driver}}'").stdout, "vfs\n");
  EXPECT_TRUE(cap_.sink().contains("[Windows] WSL network configuration completed"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] VM startup initiated successfully"));
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
}

TEST_F(RuntimeTest, ASecondRunReplacesDockerdWithoutAFalseStartupError) {
  ASSERT_TRUE(local_runtime::windows::start_vm_setup(rec_.app).ok());
  const std::uint16_t first_port = state_.dockerd_port();
  // Taken before the second run, since spawned_pid() returns the latest start only.
  const auto first_pid = spawned_pid();
  ASSERT_NE(first_pid, 0);
  // Forgets the first run's events, so that steps() and the counts below speak of the second run
  // alone.
  rec_.webview->clear();

  auto again = local_runtime::windows::start_vm_setup(rec_.app);
  ASSERT_TRUE(again.ok()) << again.error();
  // The distribution is already there, so the import step and its progress events must be absent.
  EXPECT_EQ(steps(), (std::vector<std::string>{"1 Checking WSL distro...", "2 Syncing configuration...",
                                               "3 Configuring network...", "4 Starting Docker daemon..."}));
  EXPECT_EQ(rec_.webview->count("wsl-import-progress"), 0u);
  const std::uint16_t second_port = state_.dockerd_port();

  // The old dockerd's watcher has seen its end: a clean exit after the reap's terminate request (or an expected
  // stop), never a start-up error.
  ASSERT_TRUE(testing_support::eventually([&] { return watcher_saw_expected_end(first_pid); }, 60s, kPollPause));
  std::this_thread::sleep_for(1s);  // room for a wrong report to arrive
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
  EXPECT_TRUE(state_.vm_running());
  auto ping = engine_get(second_port, "/_ping");
  EXPECT_TRUE(ping.ok() && ping.status == 200) << ping.error_text;
  // The second run may land on the same port again, and then an answer there is right. Only a port
  // that was really given up must be silent.
  if (second_port != first_port) {
    EXPECT_FALSE(engine_get(first_port, "/_ping", 2s).ok());
  }
}

TEST_F(RuntimeTest, APortTakenBeforeDockerdBindsItLeadsToANewOne) {
  ASSERT_TRUE(local_runtime::windows::start_vm_setup(rec_.app).ok());
  // The stop is announced before dockerd is ended, because its exit may be noticed at once.
  state_.expect_dockerd_stop();
  ASSERT_TRUE(local_runtime::windows::stop_stale_dockerd().ok());

  // Another program takes the port between its choice and dockerd's bind.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so the kernel picks a free one; getsockname then reads back
  // which.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t taken = ntohs(addr.sin_port);

  local_runtime::windows::DockerdLaunch launch;
  int calls = 0;
  launch.allocate_port = [&]() -> Result<std::uint16_t> {
    // Only the first request gets the occupied port. Later ones go to the real allocator, so the
    // second attempt can succeed.
    if (calls++ == 0) return taken;
    return local_runtime::windows::allocate_dockerd_port();
  };
  // The blocker is closed only after this returns. Were it closed earlier, the first attempt could
  // bind the port and no retry would happen.
  auto started = local_runtime::windows::start_dockerd_with_port(state_, launch);
  ::close(blocker);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_NE(started->port, taken);
  EXPECT_EQ(state_.dockerd_port(), started->port);
  // One failed bind is logged as attempt 1/5, and the success that follows counts as the second
  // attempt.
  EXPECT_TRUE(cap_.sink().contains(
      fmt::format("[Windows] dockerd could not bind port {} (address already in use) — attempt 1/5", taken)));
  EXPECT_TRUE(cap_.sink().contains(fmt::format("[Windows] dockerd bound port {} after 2 attempts", started->port)));
  auto ping = engine_get(started->port, "/_ping");
  EXPECT_TRUE(ping.ok() && ping.status == 200) << ping.error_text;
  (void)local_runtime::windows::stop_stale_dockerd();
  (void)started->child.wait();
}

TEST_F(RuntimeTest, DockerdKilledSoonAfterItsStartIsAStartupError) {
  ASSERT_TRUE(local_runtime::windows::start_vm_setup(rec_.app).ok());
  // pkill exits with 0 only if it matched a process, so this also proves that dockerd was still
  // running.
  ASSERT_EQ(in_vm("pkill -KILL -x dockerd").exit_code(), 0);

  // The set-up has already returned success, so the death can only be announced as an event.
  ASSERT_TRUE(rec_.webview->wait_for("vm-startup-error", 60s));
  const auto event = *rec_.webview->last_payload("vm-startup-error");
  // 137 is 128 + 9, the shell's way of writing an end by SIGKILL.
  EXPECT_EQ(event["exit_code"], 137);
  const std::string message = event["error_message"];
  EXPECT_EQ(message.rfind("dockerd died during startup (exit Some(137)):\n", 0), 0u) << message;
  EXPECT_NE(message.find("API listen on"), std::string::npos) << "carries dockerd's own lines";
  EXPECT_TRUE(cap_.sink().contains("[event] vm_startup_error result=fail reason=dockerd_died_during_startup"));
  EXPECT_FALSE(state_.vm_running());
}

// A dockerd that dies while the set-up still watches its start fails the start itself, with the text of a
// dockerd death; nothing is announced afterwards as well. Here the distribution's engine wrapper starts the
// real engine and kills it at once.
TEST_F(RuntimeTest, DockerdKilledBeforeTheStartAnswersFailsTheStart) {
  // A first good set-up imports the distribution, which has to exist before its engine wrapper can
  // be replaced.
  ASSERT_TRUE(local_runtime::windows::start_vm_setup(rec_.app).ok());
  // The quoted 'EOF' keeps the writing shell from expanding $@ and $!, so they reach the wrapper
  // as written. The closing `wait` hands on the killed engine's status, which makes the wrapper
  // itself exit with 137.
  ASSERT_EQ(in_vm("cat > /usr/local/bin/dockerd <<'EOF'\n"
                  "#!/bin/sh\n"
                  "echo 'engine killed during the set-up' >&2\n"
                  "/usr/sbin/dockerd --storage-driver=vfs --bridge=none --iptables=false \"$@\" &\n"
                  "kill -KILL $!\n"
                  "wait $!\n"
                  "EOF\n")
                .exit_code(),
            0);
  rec_.webview->clear();

  auto again = local_runtime::windows::start_vm_setup(rec_.app);
  ASSERT_FALSE(again.ok()) << "the start answered success for a dead dockerd";
  // rfind with position 0 tests for a prefix: the text must open with the exit code, followed
  // directly by the line the wrapper wrote to stderr.
  EXPECT_EQ(again.error().rfind("dockerd died during startup (exit Some(137)):\nengine killed during the set-up\n", 0), 0u)
      << again.error();
  EXPECT_TRUE(state_.setup_failed());
  EXPECT_TRUE(cap_.sink().contains("[event] vm_startup_error result=fail reason=dockerd_died_during_startup"));
  // The running flag may drop a little after the start has returned its error, so it is polled.
  EXPECT_TRUE(testing_support::eventually([&] { return !state_.vm_running(); }, 30s, kPollPause));
  std::this_thread::sleep_for(3s);  // room for a second report to arrive
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
}

TEST_F(RuntimeTest, TheShutdownCleanUpLeavesNothingRunning) {
  ASSERT_TRUE(local_runtime::windows::start_vm_setup(rec_.app).ok());
  const std::uint16_t port = state_.dockerd_port();
  const auto pid = spawned_pid();
  // Shows that the helper does find processes while the distribution runs; without this, the empty
  // list expected after the clean-up would prove nothing.
  ASSERT_FALSE(distro_processes().empty());

  local_runtime::windows::cleanup_local_runtime(state_);
  EXPECT_TRUE(cap_.sink().contains("[Windows] dockerd + containerd stop signal sent"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] WSL distro terminated"));
  EXPECT_TRUE(cap_.sink().contains("[Windows] Cleanup completed"));
  EXPECT_FALSE(state_.vm_running());

  EXPECT_TRUE(testing_support::eventually([&] { return distro_processes().empty(); }, 20s, kPollPause))
      << "processes left in the distribution";
  EXPECT_FALSE(wsl::is_distro_running());
  EXPECT_FALSE(engine_get(port, "/_ping", 2s).ok());
  // Waits for the watcher's verdict first, because a count of start-up errors taken before it
  // would be zero too early.
  ASSERT_TRUE(testing_support::eventually([&] { return watcher_saw_expected_end(pid); }, 30s, kPollPause));
  EXPECT_EQ(rec_.webview->count("vm-startup-error"), 0u);
}

TEST_F(RuntimeTest, TheImagesRunUnderComposeThroughThePlugin) {
  // The registry serves the images under the address returned here, which goes into the compose
  // variables below. An empty string means it did not start.
  const std::string registry = start_registry(base_ / "registry-a", images());
  ASSERT_FALSE(registry.empty());
  ASSERT_TRUE(local_runtime::windows::start_vm_setup(rec_.app).ok());

  // The `docker compose` form must be answered by a 1.x docker-compose.
  EXPECT_EQ(in_vm("docker compose version --short").stdout.rfind("1.", 0), 0u);
  // The exports end in "; " so that they can be put in front of a command in the same shell. Both
  // `up` and `down` need them, as each in_vm call starts afresh.
  const std::string env = fmt::format(
      "export ORCHESTRATOR_IMAGE={0}/varnex/orchestrator:test "
      "IMAGE_REGISTRY={0} VARNEX_LOCAL_RUNTIME_IMAGE=varnex/sandbox:test WORKSPACE_HOST_PATH=/root/ws; ",
      registry);
  auto up = in_vm(env + "docker compose -f /root/varnex-compose.yml up -d --remove-orphans");
  ASSERT_EQ(up.exit_code(), 0) << up.stderr;
  for (const char* name : {"orchestrator", "varnex_sandbox_workspace"}) {
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          // fmt halves doubled braces, so the four on each side become the two that docker's
          // template needs, and the last {} takes the container name. The output keeps its
          // newline, hence "healthy\n".
          return in_vm(fmt::format("docker inspect -f '{{{{.State.Health.Status}}}}' {}", name)).stdout == "healthy\n";
        },
        60s, kPollPause))
        << name << " did not become healthy";
  }
  EXPECT_NE(in_vm("docker logs orchestrator").stdout.find("orchestrator: ready"), std::string::npos);
  auto down = in_vm(env + "docker compose -f /root/varnex-compose.yml down --remove-orphans");
  EXPECT_EQ(down.exit_code(), 0) << down.stderr;
}

}  // namespace
}  // namespace varnex::desktop::platform
