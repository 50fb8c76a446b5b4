// The program itself: the stage-1 switches end the process with one output line and a result file; any other
// start opens the real window (under Xvfb, driven by WebKitWebDriver), whose embedded page reaches the back end
// through the bridge; pages of other origins get no bridge; and a verification link, given at start or by a
// second start, opens the service's verification page in the running window without the token reaching the log.
// Closing the window, by the window manager or by the page, stops the runtime once, however often the close is
// asked, and the program ends with 0. Laid with its runtime's files as the installer lays it, the program starts
// its runtime for real and mounts the folder of a project a page opens (root only). Once set-up is done, a person
// signs in, opens a listed project from the projects screen, and on the server settings screen tests servers and
// saves another one, after which the program starts again against it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>

#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/fs/fd.h"
#include "common/http/http_client.h"
#include "common/text/strings.h"
#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"
#include "common/testing/logind_standin.h"
#include "common/testing/http_listener.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/own_network.h"
#include "common/testing/processes.h"
#include "common/testing/service_process.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/shell/stage1.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "framework/integration/webdriver.h"

extern char** environ;

namespace varnex::desktop {
namespace {

namespace fsys = std::filesystem;
namespace fwt = varnex::framework::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// A screen of the embedded interface that decides nothing on its own, so a test's page stays put.
constexpr const char* kStableUrl = "varnex-app://localhost/settings/endpoint";
// Where the interface hands a signed-out start off: the build's service address (the endpoint configuration
// command, which would name another, is not in this build yet).
constexpr const char* kBuildSignInUrl = "http://localhost:3000/auth/desktop";

std::string read_text(const fsys::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program log's whole text in order: the program rotates `varnex.log` at a fixed size, so earlier lines lie in
// varnex.N.log beside it (the higher N, the older).
std::string program_log_text(const fsys::path& log) {
  std::vector<std::pair<int, fsys::path>> older;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(log.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 11 && name.starts_with("varnex.") && name.ends_with(".log") &&
        name.find_first_not_of("0123456789", 7) == name.size() - 4)
      older.emplace_back(std::stoi(name.substr(7, name.size() - 11)), e.path());
  }
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (const auto& [n, path] : older) text += read_text(path);
  return text + read_text(log);
}

void write_file(const fsys::path& path, const std::string& text, bool executable = false) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fsys::permissions(path, fsys::perms::owner_all);
}

std::size_t lines_in(const fsys::path& path) {
  const std::string text = read_text(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void expect_one_orderly_close(const std::string& log);

// Pages and the program's log are polled at a pace the web driver and the file system take easily.
constexpr auto kPollPause = 100ms;
// Limits of the waits for the program: one step of a page, and the program's start or its close. They hold on a
// busy two-core machine; a test that passes never reaches them.
constexpr auto kStepLimit = 60s;
constexpr auto kStartLimit = 120s;
constexpr auto kUnansweredStartLimit = 90s;

// Environment for the program: the test's own, with `vars` set (a nullopt value removes the variable).
using EnvVars = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> environment(const EnvVars& vars) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!vars.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [k, v] : vars)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

struct RunResult {
  int exit_code = -1;  // -1: did not end in time (it was killed)
  std::string out;
  std::string err;
};

struct StartedProgram {
  pid_t pid = -1;
  fsys::path out_path;
  fsys::path err_path;
};

// Starts the program in its own process group, with its output in files.
StartedProgram start_program(const std::vector<std::string>& argv, const EnvVars& vars, const fsys::path& dir) {
  static std::atomic<int> counter{0};
  const int n = counter++;
  const auto out_path = dir / fmt::format("run{}.out", n);
  const auto err_path = dir / fmt::format("run{}.err", n);
  auto env = environment(vars);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return {pid, out_path, err_path};
}

// Waits for the started program to end (bounded; past the limit it is killed).
RunResult wait_program(const StartedProgram& started, std::chrono::seconds limit = 60s) {
  const pid_t pid = started.pid;
  RunResult r;
  int status = 0;
  bool ended = false;
  (void)testing_support::eventually([&] { return ended = ended || ::waitpid(pid, &status, WNOHANG) == pid; }, limit,
                                    50ms);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Whatever the program left behind in its group (the installer it started, say) goes too.
  ::kill(-pid, SIGKILL);
  r.out = read_text(started.out_path);
  r.err = read_text(started.err_path);
  return r;
}

// Runs the program to its end (bounded), in its own process group, with its output in files.
RunResult run_program(const std::vector<std::string>& argv, const EnvVars& vars, const fsys::path& dir,
                      std::chrono::seconds limit = 60s) {
  return wait_program(start_program(argv, vars, dir), limit);
}

// Runs `expr` (a value or a promise) in the page; the answer is {"ok": value} or {"error": text}.
std::string settle(const std::string& expr) {
  return "const done = arguments[arguments.length - 1];"
         "Promise.resolve().then(() => " + expr + ").then("
         "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));";
}

// A service address of one test's own at which nothing answers, as the build's address is when no stand-in
// serves it: "localhost" at a port held bound, not listening, on both loopback addresses for the test's life, so
// a connection is refused at once and no other test's server can take the port meanwhile.
class RefusingServiceAddress {
 public:
  RefusingServiceAddress() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      varnex::fs::UniqueFd v4 = bound_socket(AF_INET, 0);
      if (!v4.valid()) continue;
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      if (::getsockname(v4.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) continue;
      const int port = ntohs(bound.sin_port);
      // Where the machine has IPv6 loopback, "localhost" may be tried there first: the same port is held there too.
      varnex::fs::UniqueFd v6 = bound_socket(AF_INET6, port);
      if (!v6.valid() && ipv6_loopback_) continue;
      v4_ = std::move(v4);
      v6_ = std::move(v6);
      port_ = port;
    }
  }
  RefusingServiceAddress(const RefusingServiceAddress&) = delete;
  RefusingServiceAddress& operator=(const RefusingServiceAddress&) = delete;

  int port() const { return port_; }
  std::string url() const { return fmt::format("http://localhost:{}", port_); }

 private:
  // A TCP socket bound to the loopback address of `family` at `port` (0: any free one); none when that fails. No
  // SO_REUSEADDR, so nobody else binds the port while it is held.
  varnex::fs::UniqueFd bound_socket(int family, int port) {
    varnex::fs::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      if (family == AF_INET6) ipv6_loopback_ = false;
      return fd;
    }
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      const int only = 1;
      (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc != 0 && errno == EADDRNOTAVAIL) ipv6_loopback_ = false;  // no IPv6 loopback on this machine
    }
    if (rc != 0) fd.reset();
    return fd;
  }

  varnex::fs::UniqueFd v4_, v6_;
  int port_ = 0;
  bool ipv6_loopback_ = true;
};

// One temporary world per test: its own LOCALAPPDATA, home, registry and ProgramData, an elevation launcher
// that records its arguments, no display unless a test starts one, and (as root) a network of its own.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fsys::temp_directory_path() / "varnex-program-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ASSERT_EQ(own_network_, "") << "no network of the test's own";
    ASSERT_NE(own_service_.port(), 0) << "no loopback port could be held";
    vars_ = {{"LOCALAPPDATA", (dir_ / "Local").string()},
             {"HOME", (dir_ / "home").string()},
             {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
             {"XDG_CACHE_HOME", (dir_ / "home" / "cache").string()},
             {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"VARNEX_REGISTRY_ROOT", (dir_ / "registry").string()},
             {"ProgramData", (dir_ / "ProgramData").string()},
             {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
             {services::auto_updater::kElevationLauncherVariable, (dir_ / "launcher").string()},
             {"DISABLE_OTLP", "1"},
             {"DISABLE_SENTRY", "1"},
             // A signed-out start hands off to the service's sign-in page: each test's program is given a service
             // address of its own, so that tests run side by side and a test that serves the build's address
             // (port 3000) changes no other test's page. Tests that serve a service name theirs here instead.
             {"VARNEX_BASE_URL", own_service_.url()},
             // The update check goes nowhere: a test that serves the build's address (port 3000) may publish a
             // release there while other tests' programs run beside it.
             {"UPDATE_MANIFEST_URL", "http://127.0.0.1:9/latest.json"},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"VARNEX_AUTOMATION", std::nullopt},
             // No system bus unless a test starts one: keep-awake never reaches the machine's own logind.
             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string()}};
    fsys::create_directories(dir_ / "bin");
    launcher_answers(0);
  }

  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty() && !HasFailure()) fsys::remove_all(dir_, ec);
  }

  void launcher_answers(int code) {
    write_file(dir_ / "launcher",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "launcher-args").string() + "'\nexit " +
                   std::to_string(code) + "\n",
               true);
  }
  fsys::path installer() const { return dir_ / "ProgramData" / "Varnex" / "Desktop" / "VarnexDesktopInstaller.exe"; }
  fsys::path app_folder() const { return dir_ / "Local" / "Varnex" / "App"; }
  fsys::path log_file() const { return dir_ / "Local" / "Varnex" / "Data" / "logs" / "varnex.log"; }
  // The program's whole log in order (two starts can fill one file).
  std::string log_text() const { return program_log_text(log_file()); }

  // Made first, so the service address below and everything the test starts are in the test's own network (as
  // root): WebKitWebDriver picks the browser's automation port by letting go of a free one, which, shared with
  // the tests beside it, another program could take first (the driver then finds no page) or another test's
  // browser could be listening on (the driver then drives that one, until it ends).
  const std::string own_network_ = ::geteuid() == 0 ? testing_support::enter_own_network() : std::string();
  RefusingServiceAddress own_service_;
  fsys::path dir_;
  EnvVars vars_;
};

// --- Stage-1 switches -------------------------------------------------------------------------------------

TEST_F(ProgramTest, BothStage1SwitchesRunTheRepairAlone) {
  write_file(installer(), "installer");
  auto r = run_program({VARNEX_DESKTOP_BINARY, "--launch-stage1", "--launch-stage1-repair"}, vars_, dir_);
  const std::string json = services::auto_updater::to_json({true, installer().string(), "fallback", std::nullopt});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "LAUNCH_STAGE1_REPAIR_RESULT: " + json + "\n");
  EXPECT_EQ(r.err, "");  // no error reporting or telemetry was set up
  EXPECT_EQ(read_text(app_folder() / "launch-stage1-repair-result.json"), json);
  EXPECT_FALSE(fsys::exists(app_folder() / "launch-stage1-result.json"));
  EXPECT_EQ(read_text(dir_ / "launcher-args"), installer().string() + "\n\"--stage1\" \"--repair\"\n");
  EXPECT_FALSE(fsys::exists(log_file().parent_path())) << "no logging in this mode";
}

TEST_F(ProgramTest, RefusedStage1LaunchStillEndsWithZero) {
  write_file(installer(), "installer");
  launcher_answers(1);
  auto r = run_program({VARNEX_DESKTOP_BINARY, "--launch-stage1"}, vars_, dir_);
  const std::string json =
      services::auto_updater::to_json({false, installer().string(), "fallback", "failed to launch bootstrapper: Elevation cancelled by user."});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "LAUNCH_STAGE1_RESULT: " + json + "\n");
  EXPECT_EQ(read_text(app_folder() / "launch-stage1-result.json"), json);
  EXPECT_FALSE(fsys::exists(app_folder() / "launch-stage1-repair-result.json"));
  EXPECT_EQ(read_text(dir_ / "launcher-args"), installer().string() + "\n\"--stage1\"\n");
}

// A damaged machine hive, nested far deeper than a hive can be in a member nothing reads, is refused as a whole:
// the launch goes on with the fall-back location instead of crashing.
TEST_F(ProgramTest, ADeeplyNestedDamagedHiveIsRefusedAndTheLaunchFallsBack) {
  write_file(installer(), "installer");
  const std::string deep(1000000, '[');
  write_file(dir_ / "registry" / "HKLM.json",
             R"({"format":1,"hive":"HKEY_LOCAL_MACHINE","unused":)" + deep + std::string(deep.size(), ']') +
                 R"(,"root":{"name":"","values":[],"keys":[]}})");
  auto r = run_program({VARNEX_DESKTOP_BINARY, "--launch-stage1"}, vars_, dir_);
  const std::string json = services::auto_updater::to_json({true, installer().string(), "fallback", std::nullopt});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "LAUNCH_STAGE1_RESULT: " + json + "\n");
  EXPECT_EQ(read_text(dir_ / "launcher-args"), installer().string() + "\n\"--stage1\"\n");
}

TEST_F(ProgramTest, LookalikeSwitchesStartTheProgramNormally) {
  write_file(installer(), "installer");
  for (const char* arg : {"--LAUNCH-STAGE1", "--launch-stage1=1", "--launch-stage1-repair=yes", "--launch-stage1x"}) {
    auto vars = vars_;
    const auto local = dir_ / "Local-" / arg;
    vars["LOCALAPPDATA"] = local.string();
    // No display: the normal start gets as far as opening the window and ends there.
    auto r = run_program({VARNEX_DESKTOP_BINARY, arg}, vars, dir_);
    EXPECT_NE(r.exit_code, 0) << arg;
    EXPECT_EQ(r.out.find("LAUNCH_STAGE1"), std::string::npos) << arg;
    EXPECT_FALSE(fsys::exists(local / "Varnex" / "App")) << arg;
    EXPECT_NE(read_text(local / "Varnex" / "Data" / "logs" / "varnex.log").find("cannot open the display"),
              std::string::npos)
        << arg;
    EXPECT_FALSE(fsys::exists(dir_ / "launcher-args")) << arg;
  }
}

// The data folder holds the settings, the runtime's token and logs that name the user: the user's alone, also
// when an older run left it and its log open to everyone.
TEST_F(ProgramTest, DataFolderAndLogAreTheUsersAlone) {
  const auto data = dir_ / "Local" / "Varnex" / "Data";
  write_file(log_file(), "an older run\n");
  for (const auto& [path, mode] : {std::pair{data, 0755}, {log_file().parent_path(), 0755}, {log_file(), 0644}})
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  // No display: the start gets as far as opening the window, having set up its folders and logging.
  auto r = run_program({VARNEX_DESKTOP_BINARY}, vars_, dir_);
  EXPECT_NE(r.exit_code, 0);
  ASSERT_NE(log_text().find("cannot open the display"), std::string::npos) << r.err;
  auto mode = [](const fsys::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(log_file().parent_path()), 0700u);
  EXPECT_EQ(mode(log_file()), 0600u);
}

// --- The per-user copy ------------------------------------------------------------------------------------

// A master copy laid under a Program Files root (the program with the files the installer puts beside it), the
// powershell.exe stand-in on PATH and a profile whose folder names hold quotes of both kinds.
class PerUserTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    vars_["ProgramFiles"] = (dir_ / "Program Files").string();
    vars_["ProgramFiles(x86)"] = std::nullopt;
    vars_["ProgramW6432"] = std::nullopt;
    vars_["APPDATA"] = (dir_ / "Roaming O\u2019Brien's").string();
    vars_["USERPROFILE"] = (dir_ / "home").string();
    vars_["VARNEX_POWERSHELL_STATE"] = (dir_ / "ps").string();
    fsys::create_symlink(testing_support::binary_dir() / "standins" / "bin" / "powershell.exe", dir_ / "bin" / "powershell.exe");
  }
  void TearDown() override {
    // Whatever the hand-off started is gone before the folder goes.
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    ProgramTest::TearDown();
  }
  // The master copy's folder under `root`, with the program and the runtime's files.
  fsys::path lay_master(const fsys::path& root) {
    const auto folder = root / "Varnex Desktop";
    fsys::create_directories(folder);
    fsys::copy_file(VARNEX_DESKTOP_BINARY, folder / "varnex-desktop");
    write_file(folder / "shared" / "readme", "shared");
    write_file(folder / "resources" / "Shared" / "big", "shared");
    write_file(folder / "resources" / "icon.png", "png");
    write_file(folder / "VARNEX-VM.WSL", "archive");
    return folder / "varnex-desktop";
  }
  // Runs the master to its end (bounded), leaving what it started running.
  RunResult run_master(const fsys::path& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = start_program(argv, vars_, dir_);
    groups_.push_back(started.pid);
    RunResult r;
    int status = 0;
    bool ended = false;
    (void)testing_support::eventually([&] { return ended = ended || ::waitpid(started.pid, &status, WNOHANG) == started.pid; },
                                      60s, 50ms);
    if (ended) r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(started.out_path);
    r.err = read_text(started.err_path);
    return r;
  }
  fsys::path start_menu_shortcut() const {
    return dir_ / "Roaming O\u2019Brien's" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Varnex Desktop.lnk";
  }
  std::vector<pid_t> groups_;
};

TEST_F(PerUserTest, MasterMakesThePerUserCopyAndHandsOver) {
  const auto master = lay_master(dir_ / "Program Files");
  auto r = run_master(master);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("per-user"), std::string::npos) << r.err;
  EXPECT_EQ(read_text(app_folder() / "version.txt"), "3.0.17");
  EXPECT_TRUE(fsys::is_regular_file(app_folder() / "varnex-desktop"));
  EXPECT_EQ(read_text(app_folder() / "resources" / "icon.png"), "png");
  for (const char* gone : {"shared", "resources/Shared", "VARNEX-VM.WSL"})
    EXPECT_FALSE(fsys::exists(app_folder() / gone)) << gone;
  const json shortcut = {{"target", (app_folder() / "varnex-desktop").string()},
                         {"working_directory", app_folder().string()},
                         {"description", "Varnex Desktop"}};
  EXPECT_EQ(json::parse(read_text(start_menu_shortcut())), shortcut);
  // The copy runs: as the per-user copy it renews the shortcut, then starts in place (no display here).
  ASSERT_TRUE(testing_support::eventually(
      [&] { return log_text().find("cannot open the display") != std::string::npos; }, 60s, kPollPause))
      << log_text();
  EXPECT_EQ(lines_in(dir_ / "ps" / "invocations.log"), 2u) << "the master's shortcut and the copy's renewal";
}

TEST_F(PerUserTest, ExistingCopyIsStartedWithTheSameArguments) {
  const auto master = lay_master(dir_ / "Program Files");
  const auto args_file = dir_ / "copy-args";
  write_file(app_folder() / "varnex-desktop", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\n", true);
  write_file(app_folder() / "version.txt", "3.1.0");
  auto r = run_master(master, {"varnex://verify?token=x", "--flag", "two words"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(testing_support::eventually([&] { return !read_text(args_file).empty(); }, 30s, kPollPause));
  EXPECT_EQ(read_text(args_file), "varnex://verify?token=x\n--flag\ntwo words\n");
  EXPECT_EQ(read_text(app_folder() / "version.txt"), "3.1.0") << "a newer copy is not written over";
}

TEST_F(PerUserTest, LookalikeRootAndAHalfCopyStartInPlace) {
  // Under "Program FilesX" the program is no master: it starts where it is.
  const auto lookalike = lay_master(dir_ / "Program FilesX");
  auto r = run_master(lookalike);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(fsys::exists(app_folder()));
  EXPECT_NE(log_text().find("cannot open the display"), std::string::npos);

  // A copy that fails half-way (a pipe cannot be copied) leaves the old per-user folder as it was.
  fsys::remove_all(dir_ / "Local");
  const auto master = lay_master(dir_ / "Program Files");
  ASSERT_EQ(::mkfifo((master.parent_path() / "resources" / "zz-pipe").c_str(), 0600), 0);
  write_file(app_folder() / "launch-stage1-result.json", "{}");
  write_file(app_folder() / "version.txt", "3.0.16");
  r = run_master(master);
  EXPECT_NE(r.exit_code, 0) << "started in place, without a display";
  EXPECT_EQ(r.err.rfind("per-user bootstrap failed: ", 0), 0u) << r.err;
  EXPECT_EQ(read_text(app_folder() / "version.txt"), "3.0.16");
  EXPECT_FALSE(fsys::exists(app_folder() / "varnex-desktop")) << "no half copy in place";
  std::size_t leftovers = 0;
  for (const auto& e : fsys::directory_iterator(app_folder().parent_path()))
    if (e.path().filename() != "App" && e.path().filename() != "Data") ++leftovers;
  EXPECT_EQ(leftovers, 0u) << "the half copy is removed";
}

// --- The real window ----------------------------------------------------------------------------------------

class WindowTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    driver_path_ = fwt::find_program("WebKitWebDriver");
    if (driver_path_.empty() || fwt::find_program("Xvfb").empty())
      GTEST_SKIP() << "WebKitWebDriver or Xvfb is not installed (packages webkit2gtk-driver, xvfb)";
    auto display = fwt::VirtualDisplay::start((dir_ / "xvfb.log").string());
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);
    vars_["DISPLAY"] = display_->display();
    // An empty user endpoint file changes no endpoint value but makes the server settings screen available, so
    // the screen that tests park on stays put instead of sending the window back to the root.
    const auto endpoint_file = dir_ / "user-endpoint.json";
    write_file(endpoint_file, "");
    vars_["VARNEX_USER_ENDPOINT_CONFIG"] = endpoint_file.string();
  }

  void TearDown() override {
    stop();
    display_.reset();
    ProgramTest::TearDown();
  }

  // Starts the program (`binary`) through WebKitWebDriver and waits until set-up has shown the embedded
  // interface's root.
  void start(const std::vector<std::string>& extra_args = {}, const std::string& binary = {}) {
    started_args_ = extra_args;
    started_binary_ = binary;
    auto vars = vars_;
    vars["VARNEX_AUTOMATION"] = "1";
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : vars) env[k] = v.value_or("");
    int port = fwt::free_port();
    auto child = fwt::ChildProcess::start({driver_path_, "--port=" + std::to_string(port)}, env, -1,
                                          (dir_ / "driver.log").string());
    ASSERT_TRUE(child.ok()) << child.error();
    driver_process_ = std::move(*child);
    driver_ = std::make_unique<fwt::WebDriver>(port);
    ASSERT_TRUE(driver_->wait_ready(kStartLimit)) << "WebKitWebDriver did not start; " << logs();
    json args = json::array({"--automation"});
    for (const auto& a : extra_args) args.push_back(a);
    // The driver passes the program only the arguments given here, so `--automation` is named too.
    const std::string& program = binary.empty() ? binary_ : binary;
    auto session = driver_->new_session({{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}});
    ASSERT_TRUE(session.ok()) << session.error() << "; " << logs();
    session_open_ = true;
  }

  // The session's program is gone (it closed itself): the session ends without asking the page anything.
  void forget_session() {
    if (session_open_) (void)driver_->delete_session();
    session_open_ = false;
  }

  // Ends the program the way its own page can (so its log reaches the file), then the driver.
  void stop() {
    if (session_open_) {
      if (current_url() != kStableUrl) (void)driver_->navigate(kStableUrl);
      (void)driver_->execute_async(
          "const done = arguments[arguments.length - 1];"
          "window.__VARNEX__ && window.__VARNEX__.invoke('plugin:process|exit', {code: 0}); setTimeout(done, 500);");
      (void)driver_->delete_session();
      session_open_ = false;
    }
    driver_.reset();
    driver_process_.reset();
  }

  std::string current_url() {
    auto url = driver_->current_url();
    return url.ok() ? *url : "";
  }

  // Waits until set-up has shown the embedded interface (which may already have handed a signed-out start on
  // to the sign-in page), then opens a screen of the interface that stays put.
  // The window tests' wait, asking every 100 ms: a page's step takes seconds on a busy two-core machine (the
  // whole suite pinned to two cores), so the limit is well above that; a passing test never waits it out.
  static bool eventually(const std::function<bool()>& done) {
    return testing_support::eventually(done, kStepLimit, kPollPause);
  }

  void open_interface() {
    ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
    ASSERT_TRUE(driver_->navigate(kStableUrl).ok());
    ASSERT_TRUE(eventually([&] { return current_url() == kStableUrl; })) << current_url();
    ASSERT_TRUE(eventually([&] { return run("document.querySelector('#root h1') !== null") == json{{"ok", true}}; }));
  }

  // Nobody is signed in at a test's start: the interface hands off to the sign-in page of the service address in
  // effect (VARNEX_BASE_URL: the test's own address, one the test serves, or, when the test removes it, the
  // build's); waits until that load has ended.
  std::string sign_in_url() const {
    auto base = vars_.find("VARNEX_BASE_URL");
    if (base == vars_.end() || !base->second) return kBuildSignInUrl;
    std::string url = *base->second;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/auth/desktop";
  }
  // The first wait covers the program's start (the web view's processes, the interface's boot and its endpoint
  // wait), which on a busy two-core machine takes far longer than one step of a page.
  //
  // Under a full parallel suite, about one start in a hundred leaves WebKitWebDriver unable to say the page's
  // address at all (every call ends in its page-load timeout) while the program itself runs on. That start is
  // reported with every log and the program started once more; a second such start fails the test.
  void wait_for_hand_off() {
    const std::string expected = sign_in_url();
    std::string last_error;
    auto handed_off = [&] {
      auto url = driver_->current_url();
      last_error = url.ok() ? std::string() : url.error();
      return url.ok() && *url == expected;
    };
    if (!testing_support::eventually(handed_off, kUnansweredStartLimit, kPollPause) && !last_error.empty()) {
      std::cerr << "The driver could not say the page's address for " << kUnansweredStartLimit.count()
                << " s (last error: " << last_error << "); " << own_programs_text()
                << ". The program is started once more. Its first start:\n"
                << logs() << std::endl;
      end_own_programs();
      session_open_ = false;
      driver_.reset();
      driver_process_.reset();
      ASSERT_NO_FATAL_FAILURE(start(started_args_, started_binary_));
    }
    ASSERT_TRUE(testing_support::eventually(handed_off, kStartLimit, kPollPause))
        << current_url() << " (expected " << expected << "; the driver's last error: " << last_error << ")\n"
        << logs();
    // The address changes as soon as the hand-off's navigation starts, while the document before it may still
    // answer scripts; a script run then (or a timer it sets) is lost when the new document replaces it, so the
    // hand-off is complete only when the document that answers is the sign-in page's, fully loaded (where the
    // address refuses, the engine's error page, whose document is about:blank).
    const std::string settled = fmt::format(
        "document.readyState === 'complete' && [{}, 'about:blank'].includes(location.href)", json(expected).dump());
    ASSERT_TRUE(eventually([&] { return run(settled) == json{{"ok", true}}; }))
        << run("[document.readyState, location.href, history.length]").dump() << "\n" << logs();
  }

  // Every copy of the program started with this test's data folder.
  std::vector<pid_t> own_programs() const {
    std::vector<pid_t> own;
    const auto local = vars_.find("LOCALAPPDATA");
    if (local == vars_.end() || !local->second) return own;
    const auto programs = testing_support::processes_where(
        [](const fsys::path& exe) { return exe.filename().string().starts_with("varnex-desktop"); });
    for (const pid_t pid : programs)
      if (testing_support::environment_holds(pid, "LOCALAPPDATA=" + *local->second)) own.push_back(pid);
    return own;
  }

  // Ends every copy of the program started with this test's data folder, whatever its session's state.
  void end_own_programs() {
    for (const pid_t pid : own_programs()) ::kill(pid, SIGKILL);
  }

  // When the driver has lost its session while a program runs on: which copies of the program run, each with its
  // parent, beside the driver's own process, so that a start the driver made twice, or a copy of the program
  // that another one started, shows.
  std::string own_programs_text() const {
    std::string text = fmt::format("the driver's process {}; this test's programs running:",
                                   driver_process_ ? driver_process_->pid() : -1);
    const auto own = own_programs();
    if (own.empty()) text += " none";
    for (const pid_t pid : own) {
      const std::string status = testing_support::read_text(fsys::path("/proc") / std::to_string(pid) / "status");
      const auto at = status.find("PPid:");
      const std::string parent =
          at == std::string::npos ? "?" : std::string(text::trim_ascii_space(status.substr(at + 5, status.find('\n', at) - at - 5)));
      text += fmt::format(" {} (parent {})", pid, parent);
    }
    return text;
  }

  json run(const std::string& expr) {
    auto r = driver_->execute_async(settle(expr));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
  }

  bool shown(const std::string& css) {
    return run(fmt::format("document.querySelector({}) !== null", json(css).dump())) == json{{"ok", true}};
  }
  std::string text_of(const std::string& css) {
    auto t = run(fmt::format("(document.querySelector({}) || {{}}).textContent || ''", json(css).dump()));
    return t.value("ok", json("")).is_string() ? t["ok"].get<std::string>() : "";
  }
  void click_on(const std::string& css) {
    auto element = driver_->find_element(css);
    ASSERT_TRUE(element.ok()) << css << ": " << element.error();
    auto clicked = driver_->click(*element);
    ASSERT_TRUE(clicked.ok()) << css << ": " << clicked.error();
  }
  void type_into(const std::string& css, const std::string& text) {
    auto element = driver_->find_element(css);
    ASSERT_TRUE(element.ok()) << css << ": " << element.error();
    ASSERT_TRUE(driver_->clear(*element).ok()) << css;
    auto typed = driver_->send_keys(*element, text);
    ASSERT_TRUE(typed.ok()) << css << ": " << typed.error();
  }
  // Keeps what the window shows under build/desktop/window-screens/<name>.png.
  static void keep_png(const std::string& name, const std::string& png) {
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    const fsys::path dir = testing_support::binary_dir() / "desktop" / "window-screens";
    fsys::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary) << png;
  }
  static void keep_screen(fwt::WebDriver& driver, const std::string& name) {
    auto png = driver.screenshot_png();
    ASSERT_TRUE(png.ok()) << png.error();
    keep_png(name, *png);
  }
  // The window's picture can lag the page by a frame (a change made from a command's answer shows only with the
  // next rendering), so the page renders twice first; a page that renders nothing goes on after two seconds.
  void keep_screen(const std::string& name) {
    (void)run("Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),"
              " new Promise((r) => setTimeout(r, 2000))])");
    keep_screen(*driver_, name);
  }

  std::string logs() const {
    std::string out;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"driver.log", read_text(dir_ / "driver.log")},
                                     {"xvfb.log", read_text(dir_ / "xvfb.log")},
                                     {"the program's log", log_text()}})
      out += name + ":\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0) + "\n";
    return out;
  }

  std::string binary_ = VARNEX_DESKTOP_BINARY;  // what the driver starts
  std::string driver_path_;
  std::unique_ptr<fwt::VirtualDisplay> display_;
  std::unique_ptr<fwt::ChildProcess> driver_process_;
  std::unique_ptr<fwt::WebDriver> driver_;
  bool session_open_ = false;
  std::vector<std::string> started_args_;  // what the last start() was given, for a start made once more
  std::string started_binary_;
};

struct CallCase {
  const char* what;
  std::string expr;
  json expected;  // {"ok": value} or {"error": text}
};

TEST_F(WindowTest, EmbeddedPageReachesTheBackEnd) {
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  const std::vector<CallCase> cases = {
      {"registered command", "window.__VARNEX__.invoke('get_app_url')", {{"ok", "varnex-app://localhost"}}},
      {"registered command", "window.__VARNEX__.invoke('get_effective_platform')", {{"ok", "windows"}}},
      {"unknown command", "window.__VARNEX__.invoke('no_such_command', {})",
       {{"error", "Command no_such_command not found"}}},
      {"plug-in command outside the permissions", "window.__VARNEX__.invoke('plugin:window|close')",
       {{"error", "Command plugin:window|close not allowed by ACL"}}},
      {"granted plug-in command", "window.__VARNEX__.invoke('plugin:app|name')", {{"ok", "Varnex Desktop"}}},
      {"granted os command", "window.__VARNEX__.invoke('plugin:os|platform')", {{"ok", "windows"}}},
      {"os command outside the permissions", "window.__VARNEX__.invoke('plugin:os|hostname')",
       {{"error", "Command plugin:os|hostname not allowed by ACL"}}},
      {"the interface rendered its screen into the document",
       "new Promise((resolve) => { const t0 = Date.now(); (function poll() {"
       "  const h = document.querySelector('#root h1');"
       "  if (h || Date.now() - t0 > 10000) resolve(h ? h.textContent : null); else setTimeout(poll, 50); })(); })",
       {{"ok", "Server settings"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.expected) << c.what;
}

TEST_F(WindowTest, EventReachesAListener) {
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  // The page asks the back end to emit; the event comes back to the page's listener.
  auto got = run(
      "new Promise((resolve, reject) => {"
      "  setTimeout(() => reject('no event within 10 s'), 10000);"
      "  window.__VARNEX__.listen('desktop-test', (e) => resolve(e));"
      "  window.__VARNEX__.emit('desktop-test', {n: 1, text: 'hello'});"
      "})");
  EXPECT_EQ(got, (json{{"ok", {{"event", "desktop-test"}, {"payload", {{"n", 1}, {"text", "hello"}}}}}}));
}

// The set-up's result reaches the desktop's notification service, here Debian's dunst on a private session bus:
// the back end's announcement that the set-up finished makes the interface's own set-up state send the
// notification, which the server shows with the program's name, the title and the body.
TEST_F(WindowTest, AFinishedSetupIsShownByTheDesktopsNotificationService) {
  auto server = fwt::NotificationServer::start(display_->display(), (dir_ / "notifications").string());
  if (!server.ok()) GTEST_SKIP() << server.error();
  vars_["DBUS_SESSION_BUS_ADDRESS"] = (*server)->bus_address();
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:notification|is_permission_granted')"), (json{{"ok", true}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:notification|request_permission')"), (json{{"ok", "granted"}}));

  (void)run("window.__VARNEX__.emit('lima-setup-complete', {success: true, code: null})");
  ASSERT_TRUE(eventually([&] {
    const auto displayed = (*server)->displayed();
    return displayed.ok() && *displayed >= 1;
  })) << logs();
  // The screen shows the window's page as it is drawn now (it may lag a frame behind the page).
  (void)run("Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),"
            " new Promise((r) => setTimeout(r, 2000))])");
  const auto shot = testing_support::binary_dir() / "desktop" / "window-screens" / "notification-setup-complete.png";
  fsys::create_directories(shot.parent_path());
  ASSERT_TRUE(fwt::screenshot_display(display_->display(), shot.string()).ok());
  auto shown = (*server)->history();
  ASSERT_TRUE(shown.ok()) << shown.error();
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].app_name, "Varnex Desktop");
  EXPECT_EQ((*shown)[0].summary, "Environment Setup Complete");
  EXPECT_EQ((*shown)[0].body, "Your machine is now ready. Click to continue setup.");
}

// With no notification service on the session bus the interface is told so: permission is denied.
TEST_F(WindowTest, WithoutANotificationServicePermissionIsDenied) {
  auto bus = fwt::NotificationServer::start(display_->display(), (dir_ / "bus").string(), false);
  ASSERT_TRUE(bus.ok()) << bus.error();
  vars_["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->bus_address();
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:notification|is_permission_granted')"), (json{{"ok", false}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:notification|request_permission')"), (json{{"ok", "denied"}}));
}

// The window offers the desktop the program's own icon, one drawing in several sizes: on the product's green,
// fully opaque, with the white word.
TEST_F(WindowTest, TheWindowOffersTheBuiltInIcon) {
  start();
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
  const unsigned long window = fwt::one_shown_window(display_->display(), 0, "Varnex Desktop", 30s);
  ASSERT_NE(window, 0u);
  auto icons = fwt::window_icons(display_->display(), window);
  ASSERT_TRUE(icons.ok()) << icons.error();
  std::vector<int> sizes;
  for (const auto& icon : *icons) {
    sizes.push_back(icon.width);
    EXPECT_EQ(icon.width, icon.height);
    EXPECT_EQ(icon.argb.front(), 0xFF009D51u) << icon.width;
    EXPECT_TRUE(std::all_of(icon.argb.begin(), icon.argb.end(), [](std::uint32_t p) { return p >> 24 == 0xFF; }))
        << icon.width;
    // The word is legible from 32 pixels up.
    if (icon.width >= 32)
      EXPECT_TRUE(std::any_of(icon.argb.begin(), icon.argb.end(), [](std::uint32_t p) { return (p >> 16 & 0xFF) >= 0xC0; }))
          << icon.width;
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST_F(WindowTest, OnlyAdmittedOriginsGetTheBridge) {
  const char* html = "<!doctype html><html><body><p id='remote'>remote page</p></body></html>";
  fwt::PageServer other(html);                   // 127.0.0.1: nothing admits it
  fwt::PageServer endpoint(html, "127.0.0.2");  // the configured self-hosted endpoint
  const std::string endpoint_origin = fmt::format("http://127.0.0.2:{}", endpoint.port());
  vars_["VARNEX_BASE_URL"] = endpoint_origin + "/";
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());

  ASSERT_TRUE(driver_->navigate(fmt::format("http://127.0.0.1:{}/", other.port())).ok());
  EXPECT_EQ(run("document.getElementById('remote') !== null"), (json{{"ok", true}}));
  EXPECT_EQ(run("typeof window.__VARNEX__"), (json{{"ok", "undefined"}}));

  ASSERT_TRUE(driver_->navigate(endpoint_origin + "/projects").ok());
  EXPECT_EQ(run("window.__VARNEX__.invoke('get_effective_platform')"), (json{{"ok", "windows"}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:app|name')"), (json{{"ok", "Varnex Desktop"}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:window|close')"),
            (json{{"error", "Command plugin:window|close not allowed by ACL"}}));

  stop();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return log_text().find("[endpoint] added local") != std::string::npos; }, kStepLimit,
      kPollPause));
  const std::string log = log_text();
  EXPECT_NE(log.find("[endpoint] added remote runtime capability for " + endpoint_origin), std::string::npos);
  EXPECT_NE(log.find("[endpoint] added local runtime capability for " + endpoint_origin), std::string::npos);
}

// The machine's own name when it resolves to 127.0.0.1 only: a host the page reaches here but that, by its
// text, is not this machine, as a service elsewhere would be.
std::optional<std::string> own_name_on_loopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  std::string host = name;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host.find('.') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback = found != nullptr;
  for (auto* a = found; a; a = a->ai_next)
    loopback = loopback && reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return host;
}

// A self-hosted service's pages get the command rights of the built-in capability and nothing more, when they
// come over https or from this machine; over plain http from elsewhere they get no bridge at all.
TEST_F(WindowTest, CustomEndpointPagesGetWhatTheCapabilityGrants) {
  const json page = {{"method", "GET"},
                     {"path", "/projects"},
                     {"status", 200},
                     {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                     {"body", "<!doctype html><p id='projects'>projects of the self-hosted service</p>"}};
  const json shown = {{"ok", "projects of the self-hosted service"}};
  {
    SCOPED_TRACE("the service on a loopback address of its own");
    testing_support::ServiceProcess service("127.0.0.2");
    service.script(page);
    const std::string origin = service.url();
    vars_["VARNEX_BASE_URL"] = origin + "/";
    start();
    ASSERT_NO_FATAL_FAILURE(open_interface());
    ASSERT_TRUE(driver_->navigate(service.url("/projects")).ok());
    EXPECT_EQ(run("document.getElementById('projects').textContent"), shown);
    EXPECT_EQ(run("window.__VARNEX__.invoke('get_effective_platform')"), (json{{"ok", "windows"}}));
    EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:app|name')"), (json{{"ok", "Varnex Desktop"}}));
    EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:window|close')"),
              (json{{"error", "Command plugin:window|close not allowed by ACL"}}));
    stop();
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          return log_text().find("[endpoint] added local runtime capability for " + origin) !=
                 std::string::npos;
        },
        kStepLimit, kPollPause))
        << log_text();
    EXPECT_NE(log_text().find("[endpoint] added remote runtime capability for " + origin), std::string::npos);
  }
  {
    SCOPED_TRACE("the service under a name that is not this machine's, over plain http");
    auto host = own_name_on_loopback();
    if (!host) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1 alone";
    testing_support::ServiceProcess service;
    service.script(page);
    const std::string origin = fmt::format("http://{}:{}", *host, service.port());
    vars_["VARNEX_BASE_URL"] = origin;
    start();
    ASSERT_NO_FATAL_FAILURE(open_interface());
    ASSERT_TRUE(driver_->navigate(origin + "/projects").ok());
    EXPECT_EQ(run("document.getElementById('projects').textContent"), shown);
    EXPECT_EQ(run("typeof window.__VARNEX__"), (json{{"ok", "undefined"}}));
    stop();
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          return log_text().find("[endpoint] added local runtime capability for " + origin) !=
                 std::string::npos;
        },
        kStepLimit, kPollPause))
        << log_text();
    const std::string log = log_text();
    EXPECT_NE(log.find("[endpoint] no remote runtime capability for " + origin), std::string::npos);
    EXPECT_EQ(log.find("[endpoint] added remote runtime capability for " + origin), std::string::npos);
  }
}

// A signed-out start hands off to the hosted sign-in page in the full window; signing in there gives the program
// the user and returns to the interface.
TEST_F(WindowTest, SignedOutStartHandsOffToSignInAndSigningInReturns) {
  // A loopback address of its own makes the stand-in a self-hosted endpoint, whose pages the bridge admits.
  testing_support::ServiceProcess service("127.0.0.3");
  vars_["VARNEX_BASE_URL"] = service.url();
  start();
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());

  // This test's stand-in listens elsewhere than the build's address: its sign-in page is opened by hand.
  ASSERT_TRUE(driver_->navigate(service.url("/auth/desktop")).ok());
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:window|is_resizable')"), (json{{"ok", true}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('get_user_info')"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return run("document.getElementById('submit') !== null") == json{{"ok", true}}; }));
  run("(document.getElementById('email').value = 'ana@example.com', document.getElementById('submit').click(), null)");
  ASSERT_TRUE(eventually([&] { return current_url().rfind("varnex-app://localhost/", 0) == 0; })) << current_url();

  auto user = run("window.__VARNEX__.invoke('get_user_info')");
  ASSERT_TRUE(user.contains("ok") && user["ok"].is_object()) << user.dump();
  EXPECT_EQ(user["ok"]["email"], "ana@example.com");
  const auto accounts = service.get("desktop-web");
  ASSERT_EQ(accounts["users"].size(), 1u) << accounts.dump();
  EXPECT_EQ(user["ok"]["user_id"], accounts["users"][0]["user_id"]);
  EXPECT_TRUE(user["ok"]["token"].is_string());
  // The token stays out of the program's log.
  const std::string token = user["ok"]["token"].get<std::string>();
  stop();
  EXPECT_EQ(log_text().find(token), std::string::npos);
}

// The program pointed at the service on this machine at a port other than the build's (as `PORT=... scripts/run`
// points it): the hand-off lands on that sign-in page, which reaches the program, and signing in there returns to
// the interface.
TEST_F(WindowTest, ASignInOnAnotherLoopbackPortReachesTheProgram) {
  testing_support::ServiceProcess service;
  const std::string base = fmt::format("http://localhost:{}", service.port());
  vars_["VARNEX_BASE_URL"] = base;
  start();
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
  EXPECT_EQ(run("typeof window.__VARNEX__"), (json{{"ok", "object"}}));
  ASSERT_TRUE(eventually([&] { return shown("#submit"); }));
  ASSERT_NO_FATAL_FAILURE(type_into("#email", "ana@example.com"));
  ASSERT_NO_FATAL_FAILURE(click_on("#submit"));
  ASSERT_TRUE(eventually([&] { return current_url().rfind("varnex-app://localhost/", 0) == 0; })) << current_url();
  auto user = run("window.__VARNEX__.invoke('get_user_info')");
  ASSERT_TRUE(user.contains("ok") && user["ok"].is_object()) << user.dump();
  EXPECT_EQ(user["ok"]["email"], "ana@example.com");
  stop();
  EXPECT_TRUE(testing_support::eventually(
      [&] { return log_text().find("[endpoint] added remote runtime capability for " + base) != std::string::npos; },
      kStepLimit, kPollPause))
      << log_text();
}

// The interface reports on its own: its error reports, console log records and analytics events reach the
// collector and the analytics sink its build names (the service at the build's address, here the stand-in),
// and none of them carries the signed-in user's token.
TEST_F(WindowTest, InterfaceReportsReachTheServiceWithoutTheLoginToken) {
  std::unique_ptr<testing_support::ServiceProcess> service;
  try {
    service = std::make_unique<testing_support::ServiceProcess>("127.0.0.1", 3000);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the build's service address (port 3000) is taken: " << e.what();
  }
  // The interface's reporting addresses are fixed when it is built: the program keeps the build's service address.
  vars_["VARNEX_BASE_URL"] = std::nullopt;
  start();
  // A person signs in on the stand-in's sign-in page, the build's hand-off target.
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
  ASSERT_TRUE(eventually([&] { return run("document.getElementById('submit') !== null") == json{{"ok", true}}; }));
  run("(document.getElementById('email').value = 'ana@example.com', document.getElementById('submit').click(), null)");
  ASSERT_TRUE(eventually([&] { return current_url().rfind("varnex-app://localhost/", 0) == 0; })) << current_url();
  auto user = run("window.__VARNEX__.invoke('get_user_info')");
  ASSERT_TRUE(user.contains("ok") && user["ok"].is_object()) << user.dump();
  const std::string token = user["ok"]["token"].get<std::string>();
  ASSERT_FALSE(token.empty());

  // Whatever screen the start lands on, it has recorded its start; a failure nobody catches is reported.
  ASSERT_TRUE(eventually([&] { return run("document.readyState") == json{{"ok", "complete"}}; }));
  run("(setTimeout(() => { throw new Error('unhandled failure in the window check'); }, 0), null)");

  json errors, logs, analytics;
  auto has_error_report = [&] {
    errors = service->get("errors");
    for (const auto& e : errors["events"])
      if (e.dump().find("unhandled failure in the window check") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(eventually(has_error_report)) << errors.dump().substr(0, 2000);
  EXPECT_TRUE(eventually([&] {
    logs = service->get("otlp/logs");
    return logs.dump().find("[event] listening") != std::string::npos;
  })) << logs.dump().substr(0, 2000);
  EXPECT_TRUE(eventually([&] {
    analytics = service->get("analytics");
    // Product analytics gets the captured page views; named actions go to the counter, not there.
    return analytics.dump().find("$mp_web_page_view") != std::string::npos;
  })) << analytics.dump().substr(0, 2000);

  for (const auto& [what, received] : {std::pair{"error reports", &errors}, {"log records", &logs},
                                       {"analytics", &analytics}}) {
    EXPECT_EQ(received->dump().find(token), std::string::npos) << what << " carry the login token";
  }
  json traces = service->get("otlp/traces");
  EXPECT_EQ(traces.dump().find(token), std::string::npos) << "traces carry the login token";
}

// The commands that start programs, move the endpoint, write downloads or wipe the environment answer the
// embedded interface only: an admitted remote page is refused them with the permission error.
TEST_F(WindowTest, RemotePagesAreRefusedTheSensitiveCommands) {
  fwt::PageServer endpoint("<!doctype html><p id='remote'>remote page</p>", "127.0.0.2");
  const std::string endpoint_origin = fmt::format("http://127.0.0.2:{}", endpoint.port());
  vars_["VARNEX_BASE_URL"] = endpoint_origin + "/";
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  const char* sensitive[] = {"open_installer", "set_endpoint_config", "download_file_stream",
                             "clear_and_start_from_scratch", "verify_signature"};
  // From the interface the call passes the page check and reaches the command table.
  for (const char* name : sensitive) {
    auto answer = run(fmt::format("window.__VARNEX__.invoke('{}', {{}})", name));
    EXPECT_NE(answer.value("error", ""), fmt::format("Command {} not allowed by ACL", name)) << answer.dump();
  }
  ASSERT_TRUE(driver_->navigate(endpoint_origin + "/").ok());
  EXPECT_EQ(run("window.__VARNEX__.invoke('get_effective_platform')"), (json{{"ok", "windows"}}));
  // Starting the program again is the interface's alone too (from the interface it would end this test's program).
  EXPECT_EQ(run("window.__VARNEX__.invoke('relaunch_app', {})"),
            (json{{"error", "Command relaunch_app not allowed by ACL"}}));
  for (const char* name : sensitive)
    EXPECT_EQ(run(fmt::format("window.__VARNEX__.invoke('{}', {{filePath: '/tmp/x.exe', url: 'http://127.0.0.1/'}})", name)),
              (json{{"error", fmt::format("Command {} not allowed by ACL", name)}}))
        << name;
}

// Keep-awake from a page of the real window, over logind's stand-in on a private bus: a chat run's handle holds
// one idle lock until it is released or its page goes; a lock logind hands out too late fails the call in time
// and ends as it arrives; the set-up run holds no lock while it waits for the sign-in; the power context is
// the fixture's; the exit drains the power actor.
TEST_F(WindowTest, PagesHoldKeepAwakeLocksOverLogind) {
  if (auto why = testing_support::LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_support::LogindStandin logind;
  ASSERT_TRUE(logind.ready());
  vars_["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
  const auto supplies = dir_ / "power_supply";
  write_file(supplies / "BAT0" / "type", "Battery\n");
  write_file(supplies / "BAT0" / "status", "Discharging\n");
  write_file(supplies / "BAT0" / "capacity", "71\n");
  vars_["VARNEX_POWER_SUPPLY_DIR"] = supplies.string();
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());

  const auto locks_for = [&](const std::string& why) {
    std::vector<json> out;
    for (const auto& e : logind.events("inhibit"))
      if (e["why"] == why) out.push_back(e);
    return out;
  };
  const auto closed = [&](const json& inhibit) {
    for (const auto& e : logind.events("closed"))
      if (e["id"] == inhibit["id"]) return true;
    return false;
  };

  // The set-up run (which cannot set a runtime up here) held its lock while it worked and let it go at its end.
  ASSERT_TRUE(eventually([&] {
    return log_text().find("[SetupPipeline] ===== Setup pipeline finished =====") != std::string::npos;
  })) << log_text();
  const auto setup_locks = locks_for("Varnex: Lima VM setup: setup_pipeline");
  ASSERT_EQ(setup_locks.size(), 1u);
  EXPECT_EQ(setup_locks[0]["what"], "idle");
  EXPECT_TRUE(eventually([&] { return closed(setup_locks[0]); }));

  auto held = run("window.__VARNEX__.invoke('keep_awake_acquire', {reasonKind: 'chat'})");
  ASSERT_TRUE(held.contains("ok") && held["ok"].is_string()) << held.dump();
  const std::string handle = held["ok"].get<std::string>();
  EXPECT_EQ(handle.size(), 36u);
  auto chat = locks_for("Varnex: Active chat run");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["what"], "idle");
  EXPECT_EQ(chat[0]["who"], "Varnex Desktop");
  EXPECT_EQ(chat[0]["mode"], "block");
  auto diagnostic = run("window.__VARNEX__.invoke('keep_awake_diagnostic')");
  EXPECT_EQ(diagnostic["ok"]["frontend_handle_map_size"], 1) << diagnostic.dump();
  EXPECT_FALSE(closed(chat[0]));
  EXPECT_EQ(run("window.__VARNEX__.invoke('keep_awake_release', {handle: '" + handle + "'})"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return closed(chat[0]); }));

  // A page that goes takes its locks along.
  held = run("window.__VARNEX__.invoke('keep_awake_acquire', {reasonKind: 'chat', detail: 'left behind'})");
  ASSERT_TRUE(held.contains("ok")) << held.dump();
  auto left = locks_for("Varnex: Active chat run: left behind");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(driver_->navigate(kStableUrl).ok());  // a new load of the same screen replaces the page
  EXPECT_TRUE(eventually([&] { return closed(left[0]); }));
  ASSERT_TRUE(eventually([&] { return run("document.readyState") == json{{"ok", "complete"}}; }));

  // logind answers long after the bound: the page hears of the failure in time, and the late lock ends at once.
  ASSERT_TRUE(logind.delay_next_inhibit(9000ms));
  const auto asked = std::chrono::steady_clock::now();
  auto late = run("window.__VARNEX__.invoke('keep_awake_acquire', {reasonKind: 'chat', detail: 'late'})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  EXPECT_TRUE(late.contains("error")) << late.dump();
  EXPECT_TRUE(logind.wait_for([&](const testing_support::LogindStandin& s) {
    const auto late_lock = locks_for("Varnex: Active chat run: late");
    return late_lock.size() == 1 && closed(late_lock[0]) && s.held_locks() == 0;
  }));

  auto context = run("window.__VARNEX__.invoke('power_context')");
  EXPECT_EQ(context["ok"]["on_ac_power"], false) << context.dump();
  EXPECT_EQ(context["ok"]["low_power_mode"], false) << context.dump();
  EXPECT_EQ(context["ok"]["platform"], "windows");

  stop();
  EXPECT_NE(log_text().find("[power.shutdown_and_join] drained in "), std::string::npos);
}

// The program's own process (started with this test's data folder), for counting its threads and descriptors.
pid_t own_program_pid(const std::string& local_app_data) {
  for (const pid_t pid : testing_support::processes_where(
           [](const fsys::path& exe) { return exe.filename().string().starts_with("varnex-desktop"); }))
    if (testing_support::environment_holds(pid, "LOCALAPPDATA=" + local_app_data)) return pid;
  return -1;
}

std::size_t entries_in(const fsys::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A page of the real window floods the program with probes of a loopback server that takes connections and never
// answers: the program's threads and descriptors stay within their bounds, other commands still answer while
// the flood waits, and every probe is answered in the end (those that waited out their time in the queue at
// once).
TEST_F(WindowTest, AFloodOfEndpointProbesStaysBoundedAndOtherCommandsStillAnswer) {
  varnex::fs::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 4096), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  const pid_t pid = own_program_pid(*vars_["LOCALAPPDATA"]);
  ASSERT_GT(pid, 0);
  const auto threads = [&] { return entries_in(fsys::path("/proc") / std::to_string(pid) / "task"); };
  const auto descriptors = [&] { return entries_in(fsys::path("/proc") / std::to_string(pid) / "fd"); };
  const std::size_t threads_before = threads();
  const std::size_t descriptors_before = descriptors();

  constexpr int kFlood = 1500;
  ASSERT_EQ(run(fmt::format("(() => {{ window.__flood = {{answered: 0, unreached: 0}};"
                            "for (let i = 0; i < {}; i++) window.__VARNEX__.invoke('test_endpoint_connection', "
                            "{{baseUrl: {}}}).then((r) => {{ window.__flood.answered++; "
                            "if (r && r.ok === false && r.status === null) window.__flood.unreached++; }}, "
                            "() => {{ window.__flood.answered++; }}); return 'sent'; }})()",
                            kFlood, json(silent_url).dump())),
            (json{{"ok", "sent"}}));

  // While the probes wait on the silent server.
  const std::size_t bound = std::max<std::size_t>(8, std::thread::hardware_concurrency()) * 4;
  std::size_t most_threads = 0, most_descriptors = 0;
  for (int i = 0; i < 20; ++i) {
    most_threads = std::max(most_threads, threads());
    most_descriptors = std::max(most_descriptors, descriptors());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(most_threads, threads_before + bound) << "threads before the flood: " << threads_before;
  // A probe under way holds a few descriptors (its socket, the client's wake-up pair).
  EXPECT_LE(most_descriptors, descriptors_before + 4 * bound) << "descriptors before the flood: " << descriptors_before;
  const auto asked = std::chrono::steady_clock::now();
  auto other = run("window.__VARNEX__.invoke('keep_awake_diagnostic')");
  EXPECT_TRUE(other.contains("ok")) << other.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "another command waited behind the flood";
  auto flood = run("window.__flood");
  EXPECT_LT(flood["ok"].value("answered", kFlood), kFlood) << "the probes were still waiting: " << flood.dump();

  // Every probe is answered: unreached, within about one probe's time limit after the first ones ended.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return run("window.__flood.answered")["ok"] == kFlood; }, 120s, 500ms))
      << run("window.__flood").dump();
  EXPECT_EQ(run("window.__flood.unreached")["ok"], kFlood);
}

// With the system bus's daemon frozen (SIGSTOP), a page's keep-awake request fails in time with the bus's own
// reason, and the diagnostic still counts the lock held from before.
TEST_F(WindowTest, AFrozenSystemBusEndsKeepAwakeCallsInTimeAndTheDiagnosticStaysTrue) {
  if (auto why = testing_support::LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_support::LogindStandin logind;
  ASSERT_TRUE(logind.ready());
  vars_["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  // The set-up run's own lock has come and gone.
  ASSERT_TRUE(eventually([&] {
    return log_text().find("[SetupPipeline] ===== Setup pipeline finished =====") != std::string::npos;
  })) << log_text();
  auto held = run("window.__VARNEX__.invoke('keep_awake_acquire', {reasonKind: 'chat'})");
  ASSERT_TRUE(held.contains("ok")) << held.dump();
  EXPECT_TRUE(logind.wait_for([](const testing_support::LogindStandin& s) { return s.held_locks() == 1; }));

  logind.freeze_bus();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(run("(() => { window.__frozen = window.__VARNEX__.invoke('keep_awake_acquire', {reasonKind: 'image_pull'})"
                ".then((v) => ({ok: v}), (e) => ({error: String(e)})); return 'sent'; })()"),
            (json{{"ok", "sent"}}));
  auto diagnostic = run("window.__VARNEX__.invoke('keep_awake_diagnostic')");
  EXPECT_EQ(diagnostic["ok"]["actor_in_flight_count"], 1) << diagnostic.dump();
  EXPECT_EQ(diagnostic["ok"]["frontend_handle_map_size"], 1) << diagnostic.dump();
  auto frozen = run("window.__frozen");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4500ms);
  ASSERT_TRUE(frozen["ok"].contains("error")) << frozen.dump();
  const std::string error = frozen["ok"]["error"].get<std::string>();
  EXPECT_EQ(error.find("dropped reply channel"), std::string::npos) << error;
  EXPECT_NE(log_text().find("did not answer within"), std::string::npos);

  logind.thaw_bus();
  EXPECT_EQ(run("window.__VARNEX__.invoke('keep_awake_release', {handle: " + held["ok"].dump() + "})"),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(logind.wait_for([](const testing_support::LogindStandin& s) { return s.held_locks() == 0; }));
}

// The window's web process, a child of the program.
pid_t web_process_of(pid_t program) {
  std::error_code ec;
  for (fsys::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == program && comm.rfind("WebKitWebProces", 0) == 0) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// When the system bus goes away, the window's web process goes with it; the window loads its page again (and
// says so in the log), and the new page answers commands as before.
TEST_F(WindowTest, AWebProcessLostWithTheSystemBusIsReloaded) {
  if (auto why = testing_support::LogindStandin::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_support::LogindStandin logind;
  ASSERT_TRUE(logind.ready());
  vars_["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  const pid_t program = own_program_pid(*vars_["LOCALAPPDATA"]);
  ASSERT_GT(program, 0);
  const pid_t web = web_process_of(program);
  ASSERT_GT(web, 0);
  ASSERT_EQ(run("window.__before_the_bus_went = true"), (json{{"ok", true}}));

  logind.stop_bus();
  const std::string reloading = "reloading its page after the web process ended (attempt 1 of 3)";
  ASSERT_TRUE(eventually([&] { return log_text().find(reloading) != std::string::npos; })) << log_text();
  // The driver gives its session up with the crashed page, so the new page is seen through the program's own
  // record of its loads and through its new web process.
  forget_session();
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_text();
    const auto at = log.find(reloading);
    return at != std::string::npos && log.find("[window] main loaded ", at) != std::string::npos;
  })) << log_text();
  EXPECT_EQ(::kill(program, 0), 0) << "the program itself goes on";
  const pid_t again = web_process_of(program);
  EXPECT_GT(again, 0);
  EXPECT_NE(again, web);
}

// The update status and signature check as the embedded interface uses them: the status it stores is the one
// it reads back and the one the event carries; refused records leave it alone; a package signed with the
// build's key verifies and a changed one does not; the interface's update log lines stay one line each.
TEST_F(WindowTest, EmbeddedPageSharesTheUpdateStatusAndChecksSignatures) {
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  EXPECT_EQ(run("window.__VARNEX__.invoke('get_update_status')"), (json{{"ok", nullptr}}));

  // Stored, sent as app-update-status, and read back exactly.
  const json status = {{"phase", "downloading"}, {"currentVersion", "3.0.17"}, {"newVersion", "3.1.0"},
                       {"progress", {{"percentage", 5}, {"downloadedBytes", 10}, {"totalBytes", nullptr}}}};
  auto sent = run(fmt::format(
      "new Promise((resolve, reject) => {{"
      "  setTimeout(() => reject('no event within 10 s'), 10000);"
      "  window.__VARNEX__.listen('app-update-status', (e) => resolve(e.payload));"
      "  setTimeout(() => window.__VARNEX__.invoke('set_update_status', {{status: {}}}).catch(reject), 200);"
      "}})",
      status.dump()));
  EXPECT_EQ(sent, (json{{"ok", status}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('get_update_status')"), (json{{"ok", status}}));

  // Refused records: the reader's text, and the stored status stays.
  const std::string prefix = "invalid args `status` for command `set_update_status`: ";
  const std::vector<CallCase> refused = {
      {"no currentVersion", "window.__VARNEX__.invoke('set_update_status', {status: {phase: 'idle'}})",
       {{"error", prefix + "missing field `currentVersion`"}}},
      {"fractional percentage",
       "window.__VARNEX__.invoke('set_update_status', {status: {phase: 'downloading', currentVersion: '3.0.17',"
       " progress: {percentage: 12.5, downloadedBytes: 0}}})",
       {{"error", prefix + "invalid type: floating point `12.5`, expected u32"}}},
      // No script object can repeat a key, so the call goes to the bridge as the text a page could send.
      {"repeated phase",
       "new Promise((resolve, reject) => {"
       "  const id = 900001;"
       "  document.addEventListener('varnex:reply', function on(e) {"
       "    const m = JSON.parse(e.detail); if (m.id !== id) return;"
       "    document.removeEventListener('varnex:reply', on); m.ok ? resolve(m.value) : reject(m.error); });"
       "  document.dispatchEvent(new CustomEvent('varnex:call', {detail: '{\"id\":900001,\"cmd\":"
       "\"set_update_status\",\"args\":{\"status\":{\"phase\":\"idle\",\"phase\":\"error\","
       "\"currentVersion\":\"3.0.17\"}}}'}));"
       "})",
       {{"error", prefix + "duplicate field `phase`"}}},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.expr), c.expected) << c.what;
  EXPECT_EQ(run("window.__VARNEX__.invoke('get_update_status')"), (json{{"ok", status}}));

  // A package signed with the build's key; the same bytes changed; a FIFO, refused at once.
  const auto key = testing_support::build_update_key();
  const auto package = dir_ / "Varnex Desktop_3.1.0_x64-setup.exe";
  write_file(package, "MZ package");
  const std::string signature =
      testing_support::base64(testing_support::minisign_sign(key.secret_key, package, {.trusted_comment = "version:3.1.0"}));
  const auto changed = dir_ / "changed-setup.exe";
  write_file(changed, "MZ packagf");
  const auto fifo = dir_ / "fifo-setup.exe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto verify = [&](const fsys::path& p) {
    return run(fmt::format("window.__VARNEX__.invoke('verify_signature', {{filePath: {}, signature: {}}})",
                           json(p.string()).dump(), json(signature).dump()));
  };
  EXPECT_EQ(verify(package), (json{{"ok", true}}));
  EXPECT_EQ(verify(changed), (json{{"error", "Signature verification failed: The signature verification failed"}}));
  EXPECT_EQ(verify(fifo), (json{{"error", "Failed to open file " + fifo.string() + ": not a regular file"}}));

  // One call, one line, whatever the message holds.
  EXPECT_EQ(run("window.__VARNEX__.invoke('log_update_check', {level: 'warn', message: 'first\\nINJECTED line'})"),
            (json{{"ok", nullptr}}));
  stop();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return log_text().find("[update-check] first") != std::string::npos; }, 20s, kPollPause));
  const std::string log = log_text();
  EXPECT_NE(log.find("[WARN] [varnex_desktop_lib::commands::update:"), std::string::npos);
  EXPECT_NE(log.find("[update-check] first\\nINJECTED line\n"), std::string::npos) << "escaped, on one line";
  EXPECT_EQ(log.find("\nINJECTED line"), std::string::npos) << "no second line";
}

// The forced reinstall's last step from the embedded page: the elevation stand-in records what it is asked to
// start and starts it; the installer here copies itself where the test can compare its bytes.
TEST_F(WindowTest, OpenInstallerStartsAVerifiedPrivateCopyAndClosesTheWindow) {
  vars_[services::auto_updater::kElevationLauncherVariable] = (testing_support::binary_dir() / "standins" / "bin" / "varnex-elevate").string();
  vars_["VARNEX_ELEVATION_STATE"] = (dir_ / "elevation").string();
  const auto exit_code = dir_ / "exit-code";
  binary_ = (dir_ / "program").string();
  write_file(binary_, fmt::format("#!/bin/sh\n'{}' \"$@\"\necho $? > '{}'\n", VARNEX_DESKTOP_BINARY, exit_code.string()),
             true);
  const auto ran = dir_ / "installer-ran";
  const auto key = testing_support::build_update_key();
  auto package = [&](const std::string& name, const std::string& version, const std::string& swapped_in = {}) {
    const auto path = dir_ / "Temp" / name;
    const std::string script = "#!/bin/sh\ncat \"$0\" > '" + ran.string() + "'\n";
    write_file(path, script, true);
    const std::string sig = testing_support::base64(
        testing_support::minisign_sign(key.secret_key, path, {.trusted_comment = "version:" + version}));
    if (!swapped_in.empty()) write_file(path, swapped_in, true);
    return std::pair{path, sig};
  };
  auto open = [&](const fsys::path& path, const std::string& sig) {
    return run(fmt::format("window.__VARNEX__.invoke('open_installer', {{filePath: {}, signature: {}}})",
                           json(path.string()).dump(), json(sig).dump()));
  };
  auto elevations = [&] { return read_text(dir_ / "elevation" / "elevations.jsonl"); };

  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  // Refusals: each its text, nothing started, the window stays.
  const auto [swapped, swapped_sig] = package("VarnexDesktopInstaller.exe", "4.0.0", "#!/bin/sh\necho evil\n");
  EXPECT_EQ(open(swapped, swapped_sig),
            (json{{"error", "Signature verification failed: The signature verification failed"}}));
  const auto [old, old_sig] = package("old.exe", "3.0.16");
  EXPECT_EQ(open(old, old_sig),
            (json{{"error", "Installer version 3.0.16 is not newer than the running version 3.0.17"}}));
  const auto [zip, zip_sig] = package("package.zip", "4.0.0");
  EXPECT_EQ(open(zip, zip_sig), (json{{"error", "Unsupported installer format on Windows: .zip"}}));
  const auto missing = dir_ / "Temp" / "gone.exe";
  EXPECT_EQ(open(missing, zip_sig), (json{{"error", "Installer file not found: " + missing.string()}}));
  EXPECT_EQ(elevations(), "");
  write_file(dir_ / "elevation" / "control.json", R"({"answer": "refuse"})");
  const auto [good, good_sig] = package("VarnexDesktopInstaller.exe", "4.0.0");
  EXPECT_EQ(open(good, good_sig), (json{{"error", "Installation cancelled by user."}}));
  EXPECT_EQ(run("document.readyState"), (json{{"ok", "complete"}})) << "the window is still open";

  // Accepted: one elevated start of the private copy, which holds the signed bytes; the program closes.
  fsys::remove(dir_ / "elevation" / "elevations.jsonl");
  fsys::remove(dir_ / "elevation" / "control.json");
  EXPECT_EQ(open(good, good_sig), (json{{"ok", nullptr}}));
  const bool ended = testing_support::eventually(
      [&] { return fsys::exists(exit_code) && !read_text(exit_code).empty(); }, 60s, kPollPause);
  forget_session();
  ASSERT_TRUE(ended) << log_text();
  EXPECT_EQ(read_text(exit_code), "0\n");
  const auto record = json::parse(elevations());
  const fsys::path copy = record.at("program").get<std::string>();
  EXPECT_NE(copy, good);
  EXPECT_EQ(copy.filename(), "VarnexDesktopInstaller.exe");
  EXPECT_EQ(copy.parent_path().parent_path(), dir_ / "Local" / "Varnex" / "Data" / "Installers");
  EXPECT_EQ(record.at("args"), json::array());
  EXPECT_EQ(record.at("outcome"), "accepted");
  ASSERT_TRUE(testing_support::eventually([&] { return !read_text(ran).empty(); }, 20s, kPollPause));
  EXPECT_EQ(read_text(ran), read_text(good));
  const std::string log = log_text();
  EXPECT_NE(log.find("Successfully launched installer with elevation"), std::string::npos);
  EXPECT_NE(log.find("Closing window after installer launch"), std::string::npos);
  expect_one_orderly_close(log);
}

// --- Updates ------------------------------------------------------------------------------------------------

std::size_t lines_with(const std::string& text, const std::string& needle);

// The update road of the real program against the stand-in at the build's update address: the background loop's
// check offers a blocking prompt about ten seconds after start, a manual check meanwhile only says it skips, and
// the acceptance downloads the signed package through the updater facility, starts the verified copy passively
// and ends the program with 0.
class UpdateRoadTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    try {
      service_ = std::make_unique<testing_support::ServiceProcess>("127.0.0.1", 3000);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "the build's service address (port 3000) is taken: " << e.what();
    }
    // The build's update address, served by this test's stand-in: the updater's own manifest address is the
    // build's whatever the environment says.
    vars_["UPDATE_MANIFEST_URL"] = std::nullopt;
    // The program runs under a wrapper that notes its exit code.
    binary_ = (dir_ / "program").string();
    write_file(binary_, fmt::format("#!/bin/sh\n'{}' \"$@\"\necho $? > '{}'\n", VARNEX_DESKTOP_BINARY,
                                    exit_code_file().string()),
               true);
  }
  void TearDown() override {
    WindowTest::TearDown();
    service_.reset();
  }

  fsys::path exit_code_file() const { return dir_ / "exit-code"; }
  fsys::path starts() const { return dir_ / "installer-starts.tsv"; }

  // Publishes 3.1.0 (blocking prompt: below its minVersion) with a package the stand-in makes and signs.
  void publish_release(const json& package_options) {
    json body = {{"name", "Varnex_3.1.0_x64-setup.exe"}, {"version", "3.1.0"}, {"recordTo", starts().string()},
                 {"secretKey", testing_support::build_update_key().secret_key.string()}};
    body.update(package_options);
    const json pkg = service_->post("update/package", body);
    service_->post("update/manifest",
                   {{"manifest",
                     {{"version", "3.1.0"}, {"minVersion", "3.1.0"}, {"notes", "Faster start"},
                      {"pubDate", "2026-12-01T00:00:00Z"},
                      {"platforms", {{"windows-x86_64", {{"url", pkg["url"]}, {"signature", pkg["signature"]}}}}}}}});
  }
  json update_status() { return run("window.__VARNEX__.invoke('get_update_status')"); }
  bool offered() {
    auto s = update_status();
    return s.contains("ok") && s["ok"].is_object() && s["ok"].value("phase", "") == "available";
  }
  std::size_t requests(const std::string& path) { return service_->get("requests?path=" + path).size(); }

  std::unique_ptr<testing_support::ServiceProcess> service_;
};

TEST_F(UpdateRoadTest, AnAcceptedPromptDownloadsInstallsAndEndsTheProgramWithZero) {
  publish_release({{"padBytes", 400000}, {"delivery", {{"chunkSize", 16384}, {"chunkDelayMs", 5}}}});
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  ASSERT_TRUE(testing_support::eventually([&] { return offered(); }, kStartLimit, kPollPause)) << update_status();
  EXPECT_EQ(update_status(), (json{{"ok",
                                    {{"phase", "available"}, {"currentVersion", "3.0.17"}, {"newVersion", "3.1.0"},
                                     {"updateMode", "prompt"}, {"notes", "Faster start"}, {"blocking", true}}}}));
  // As the page reads it: the record's members in their declared order.
  EXPECT_EQ(run("window.__VARNEX__.invoke('get_update_status').then((s) => JSON.stringify(s))"),
            (json{{"ok", R"({"phase":"available","currentVersion":"3.0.17","newVersion":"3.1.0","updateMode":"prompt",)"
                         R"("notes":"Faster start","blocking":true})"}}));
  // The loop waits on the prompt: a manual check now only says that it skips.
  EXPECT_EQ(run("window.__VARNEX__.invoke('check_for_update_now')"), (json{{"ok", nullptr}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('accept_prompt_update')"), (json{{"ok", nullptr}}));
  const bool ended = testing_support::eventually(
      [&] { return fsys::exists(exit_code_file()) && !read_text(exit_code_file()).empty(); }, kStartLimit, kPollPause);
  forget_session();
  ASSERT_TRUE(ended) << log_text();
  EXPECT_EQ(read_text(exit_code_file()), "0\n");

  // One start of the verified copy in the program's own download folder, in passive mode.
  ASSERT_TRUE(testing_support::eventually([&] { return !read_text(starts()).empty(); }, 20s, kPollPause));
  const std::string record = read_text(starts());
  EXPECT_EQ(lines_with(record, "\t/PASSIVE"), 1u) << record;
  const fsys::path started = record.substr(0, record.find('\t'));
  EXPECT_EQ(started.parent_path().parent_path(), dir_ / "Local" / "Varnex" / "Data" / "Updates");
  // The check's manifest (the install takes the entry the check approved), and the package once.
  EXPECT_EQ(requests("/windows/v3/latest.json"), 1u);
  EXPECT_EQ(requests("/windows/v3/packages/Varnex_3.1.0_x64-setup.exe"), 1u);

  const std::string log = log_text();
  EXPECT_EQ(lines_with(log, "[ipc-emit] app-update-status {\"phase\":\"available\""), 1u);
  EXPECT_EQ(lines_with(log, "[auto-updater] check_for_update_now: a check is already in progress, skipping"), 1u);
  // Progress leaves from 0 % and never falls.
  std::vector<int> percentages;
  const std::string marker = "[ipc-emit] app-update-status {\"phase\":\"downloading\"";
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const auto p = log.find("\"percentage\":", at);
    if (p == std::string::npos) break;
    percentages.push_back(std::atoi(log.c_str() + p + 13));
  }
  ASSERT_GE(percentages.size(), 3u) << log;
  EXPECT_EQ(percentages.front(), 0);
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
}

TEST_F(UpdateRoadTest, ATamperedPackageShowsTheFailureAndStartsNothing) {
  publish_release({{"tamper", true}});
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  ASSERT_TRUE(testing_support::eventually([&] { return offered(); }, kStartLimit, kPollPause)) << update_status();
  EXPECT_EQ(run("window.__VARNEX__.invoke('accept_prompt_update')"), (json{{"ok", nullptr}}));
  json status;
  ASSERT_TRUE(eventually([&] {
    status = update_status();
    return status.contains("ok") && status["ok"].is_object() && status["ok"].value("phase", "") == "error";
  })) << status;
  EXPECT_EQ(status["ok"]["error"], "Update download/install failed: signature: The signature verification failed");
  EXPECT_EQ(read_text(starts()), "");
  EXPECT_EQ(run("document.readyState"), (json{{"ok", "complete"}})) << "the program goes on";
  // Nothing of the failed download is left.
  const auto updates = dir_ / "Local" / "Varnex" / "Data" / "Updates";
  std::error_code ec;
  EXPECT_TRUE(!fsys::exists(updates, ec) || fsys::is_empty(updates, ec));
}

// The forced reinstall in the real window: the update check reads a signed 4.0.0 release from the stand-in (on a
// port of the test's own) and offers it to the page, whose full-window dialog downloads the package through the
// back end, checks its signature, and hands it with its signature to the elevated installer start. The
// elevation stand-in keeps its prompt open until the test releases it, so the window's last state can be seen.
class ForcedReinstallWindowTest : public WindowTest {
 protected:
  static constexpr const char* kDialog = "[data-testid=\"blocking-update-dialog\"]";
  static constexpr const char* kPackage = "Varnex_4.0.0_x64-setup.exe";

  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    service_ = std::make_unique<testing_support::ServiceProcess>();
    vars_["UPDATE_MANIFEST_URL"] = service_->url("/windows/v3/latest.json");
    vars_[services::auto_updater::kElevationLauncherVariable] = (testing_support::binary_dir() / "standins" / "bin" / "varnex-elevate").string();
    vars_["VARNEX_ELEVATION_STATE"] = (dir_ / "elevation").string();
    write_file(dir_ / "elevation" / "control.json",
               json{{"answer", "accept"}, {"holdUntil", release_file().string()}}.dump());
    // The program runs under a wrapper that notes its exit code.
    binary_ = (dir_ / "program").string();
    write_file(binary_, fmt::format("#!/bin/sh\n'{}' \"$@\"\necho $? > '{}'\n", VARNEX_DESKTOP_BINARY,
                                    exit_code_file().string()),
               true);
  }
  void TearDown() override {
    write_file(release_file(), "");  // a prompt still held lets its caller go
    WindowTest::TearDown();
    service_.reset();
  }

  fsys::path exit_code_file() const { return dir_ / "exit-code"; }
  fsys::path starts() const { return dir_ / "installer-starts.tsv"; }
  fsys::path release_file() const { return dir_ / "elevation" / "release"; }
  std::string elevations() const { return read_text(dir_ / "elevation" / "elevations.jsonl"); }
  // The whole log in order: the download's progress lines are enough to rotate it.

  // Publishes 4.0.0, a major step above the running 3.0.17, with a package the stand-in makes and signs with the
  // build's test key; it arrives in small pieces so the download shows its progress.
  void publish_release(bool tamper) {
    const json body = {{"name", kPackage},
                       {"version", "4.0.0"},
                       {"recordTo", starts().string()},
                       {"secretKey", testing_support::build_update_key().secret_key.string()},
                       {"tamper", tamper},
                       {"padBytes", 2'000'000},
                       {"delivery", {{"chunkSize", 32768}, {"chunkDelayMs", 20}}}};
    http::Request request;
    request.method = "POST";
    request.url = service_->url("/__control/update/package");
    request.headers = {{"content-type", "application/json"}};
    request.body = body.dump();
    const auto made = http::send(request);
    ASSERT_EQ(made.status, 200) << made.body;
    const json pkg = json::parse(made.body);
    const json entry = {{"url", pkg["url"]},
                        {"signature", pkg["signature"]},
                        {"installPackageUrl", pkg["url"]},
                        {"installPackageSignature", pkg["signature"]}};
    service_->post("update/manifest",
                   {{"manifest",
                     {{"version", "4.0.0"},
                      {"notes", "## Varnex 4\n\n- A new **runtime**\n- The `varnex` command\n\n"
                                "[Details](https://example.com/4.0.0)"},
                      {"pubDate", "2026-12-01T00:00:00Z"},
                      {"platforms", {{"windows-x86_64", entry}}}}}});
  }

  std::string dialog_text() {
    auto t = run(fmt::format("(document.querySelector('{}') || {{}}).innerText || ''", kDialog));
    return t.value("ok", json("")).is_string() ? t["ok"].get<std::string>() : "";
  }
  bool dialog_says(const std::string& text) { return dialog_text().find(text) != std::string::npos; }

  // The back end's check offers the release about ten seconds after the start; when that came before the page
  // listened (it loads anew when the test opens its screen), the back end is asked to check again, as a page may.
  void wait_for_offer() {
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          if (shown(kDialog)) return true;
          const json status = run("window.__VARNEX__.invoke('get_update_status')");
          if (status.contains("ok") && status["ok"].is_object() && status["ok"].value("phase", "") == "available")
            (void)run("window.__VARNEX__.invoke('check_for_update_now')");
          return shown(kDialog);
        },
        kStartLimit, 500ms))
        << run("window.__VARNEX__.invoke('get_update_status')") << log_text();
  }

  // From here on the page notes each different look of the dialog: its title (or its failure) and the state
  // of its three step pills.
  void note_dialog_looks() {
    EXPECT_EQ(run(fmt::format(
                  "(() => {{ window.__looks = [];"
                  "  const note = () => {{"
                  "    const d = document.querySelector('{}'); if (!d) return;"
                  "    const failed = d.querySelector('[role=alert] strong'); const title = d.querySelector('h2');"
                  "    const steps = [...d.querySelectorAll('[data-step]')].map((s) => s.dataset.state).join(',');"
                  "    const look = (failed ? failed.textContent : title ? title.textContent : '') + '|' + steps;"
                  "    if (window.__looks[window.__looks.length - 1] !== look) window.__looks.push(look); }};"
                  "  new MutationObserver(note).observe(document.body,"
                  "    {{subtree: true, childList: true, characterData: true, attributes: true}});"
                  "  note(); }})()",
                  kDialog)),
              (json{{"ok", nullptr}}));
  }
  json looks() { return run("window.__looks"); }

  std::size_t package_requests() {
    return service_->get(std::string("requests?path=/windows/v3/packages/") + kPackage).size();
  }

  std::unique_ptr<testing_support::ServiceProcess> service_;
};

TEST_F(ForcedReinstallWindowTest, DownloadVerifyInstallStartsTheSignedPackageAndEndsTheProgramWithZero) {
  ASSERT_NO_FATAL_FAILURE(publish_release(false));
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  ASSERT_NO_FATAL_FAILURE(wait_for_offer());
  ASSERT_TRUE(eventually([&] { return dialog_says("Update Required"); })) << dialog_text();
  const std::string offer = dialog_text();
  for (const char* part : {"Version 4.0.0", "Download", "Verify", "Install", "Varnex 4", "A new runtime",
                           "Download & Install", "Skip update"})
    EXPECT_NE(offer.find(part), std::string::npos) << part << " in " << offer;
  ASSERT_NO_FATAL_FAILURE(keep_screen("update-window-offer"));

  note_dialog_looks();
  ASSERT_NO_FATAL_FAILURE(click_on(std::string(kDialog) + " button"));  // the first button is the main one
  // The download shows its progress with the sizes the service announced.
  ASSERT_TRUE(eventually([&] { return dialog_says("Downloading installer..."); })) << dialog_text();
  ASSERT_NO_FATAL_FAILURE(keep_screen("update-window-downloading"));
  // The installer's start waits on the elevation prompt, which the stand-in holds open.
  ASSERT_TRUE(eventually([&] { return dialog_says("Installing update... Please wait."); })) << dialog_text();
  ASSERT_NO_FATAL_FAILURE(keep_screen("update-window-installing"));
  EXPECT_EQ(looks(), (json{{"ok",
                            {"Update Required|pending,pending,pending", "Downloading...|active,pending,pending",
                             "Verifying Package...|done,active,pending", "Installing...|done,done,active"}}}));
  EXPECT_EQ(read_text(starts()), "") << "nothing starts before the prompt is answered";

  write_file(release_file(), "");
  const bool ended = testing_support::eventually(
      [&] { return fsys::exists(exit_code_file()) && !read_text(exit_code_file()).empty(); }, kStartLimit, kPollPause);
  forget_session();
  ASSERT_TRUE(ended) << log_text();
  EXPECT_EQ(read_text(exit_code_file()), "0\n");

  // One elevated start, with no arguments, of the program's private copy of the verified package.
  const auto record = json::parse(elevations());
  const fsys::path copy = record.at("program").get<std::string>();
  EXPECT_EQ(copy.filename(), kPackage);
  EXPECT_EQ(copy.parent_path().parent_path(), dir_ / "Local" / "Varnex" / "Data" / "Installers");
  EXPECT_EQ(record.at("args"), json::array());
  EXPECT_EQ(record.at("outcome"), "accepted");
  ASSERT_TRUE(testing_support::eventually([&] { return !read_text(starts()).empty(); }, 20s, kPollPause));
  EXPECT_EQ(read_text(starts()), copy.string() + "\n");
  EXPECT_EQ(package_requests(), 1u);

  // The page gave the file the back end downloaded, with the offer's signature, to the check and to the start.
  const std::string log = log_text();
  const std::string complete = "Download complete: ";
  const auto at = log.find(complete);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string downloaded = log.substr(at + complete.size(), log.find(" (", at) - at - complete.size());
  EXPECT_EQ(fsys::path(downloaded).filename(), kPackage);
  EXPECT_EQ(lines_with(log, "Command [verify_signature] called with params: file_path=" + json(downloaded).dump()), 1u)
      << log;
  EXPECT_EQ(lines_with(log, "Command [open_installer] called with params: file_path=" + json(downloaded).dump()), 1u)
      << log;
  EXPECT_EQ(lines_with(log, "Signature verified successfully for file: " + downloaded), 1u) << log;
  EXPECT_NE(log.find("Successfully launched installer with elevation"), std::string::npos);
  EXPECT_NE(log.find("[update-telemetry] {\"event\":\"update_force_reinstall_accepted\",\"version\":\"4.0.0\"}"),
            std::string::npos);
  for (const char* phase : {"verifying", "installing"})
    EXPECT_EQ(lines_with(log, fmt::format("[ipc-emit] app-update-status {{\"phase\":\"{}\"", phase)), 1u) << phase;
  expect_one_orderly_close(log);
}

TEST_F(ForcedReinstallWindowTest, ATamperedPackageShowsTheBackEndsFailureAndStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(publish_release(true));
  start();
  ASSERT_NO_FATAL_FAILURE(open_interface());
  ASSERT_NO_FATAL_FAILURE(wait_for_offer());
  ASSERT_TRUE(eventually([&] { return dialog_says("Update Required"); })) << dialog_text();
  ASSERT_NO_FATAL_FAILURE(click_on(std::string(kDialog) + " button"));
  ASSERT_TRUE(eventually([&] { return dialog_says("Installation Failed"); })) << dialog_text();
  const std::string failed = dialog_text();
  EXPECT_NE(failed.find("Signature verification failed: The signature verification failed"), std::string::npos)
      << failed;
  EXPECT_NE(failed.find("Try Again"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Close"), std::string::npos) << failed;
  ASSERT_NO_FATAL_FAILURE(keep_screen("update-window-failed"));

  // Try Again downloads the package anew and fails the same way; nothing was ever started.
  note_dialog_looks();
  ASSERT_NO_FATAL_FAILURE(click_on(std::string(kDialog) + " button"));
  ASSERT_TRUE(eventually([&] { return package_requests() == 2u && dialog_says("Installation Failed"); }))
      << dialog_text();
  EXPECT_EQ(elevations(), "");
  EXPECT_EQ(read_text(starts()), "");
  // Close removes the dialog; the program goes on.
  auto close = driver_->find_element(std::string(kDialog) + " button:last-child");
  ASSERT_TRUE(close.ok()) << close.error();
  ASSERT_TRUE(driver_->click(*close).ok());
  ASSERT_TRUE(eventually([&] { return !shown(kDialog); }));
  EXPECT_EQ(run("document.readyState"), (json{{"ok", "complete"}}));
  EXPECT_EQ(run("sessionStorage.getItem('dismissedUpdateVersion')"), (json{{"ok", "4.0.0"}}));
  const json tried = looks();
  ASSERT_TRUE(tried.contains("ok") && tried["ok"].is_array()) << tried;
  EXPECT_EQ(tried["ok"].front(), "⚠ Installation Failed|");
  EXPECT_EQ(tried["ok"].back(), "⚠ Installation Failed|");
  stop();
  const std::string log = log_text();
  EXPECT_EQ(lines_with(log, "[ipc-emit] app-update-status {\"phase\":\"installing\""), 0u) << log;
  EXPECT_EQ(lines_with(log, "Command [open_installer]"), 0u) << log;
}

TEST_F(WindowTest, VerificationLinkOpensTheServicePage) {
  testing_support::ServiceProcess service;
  vars_["VARNEX_BASE_URL"] = service.url();
  const std::string token = "s3cr3t-TOKEN-value&next=/p#frag";
  const std::string link = "varnex://verify?token=" + token;
  const std::string page = service.url("/auth/verify?token=" + token);

  struct Case {
    const char* what;
    bool at_start;  // the link comes with the first start, else with a second start
  } cases[] = {{"link given to a second start", false}, {"link given at start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(dir_ / "Local");
    service.reset();
    service.script({{"method", "GET"},
                    {"path", "/auth/verify"},
                    {"status", 200},
                    {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                    {"body", "<!doctype html><p id='verify'>verification page</p>"}});
    start(c.at_start ? std::vector<std::string>{link} : std::vector<std::string>{});
    if (!c.at_start) {
      ASSERT_NO_FATAL_FAILURE(open_interface());
      auto second = run_program({VARNEX_DESKTOP_BINARY, link}, vars_, dir_);
      EXPECT_EQ(second.exit_code, 0);
      EXPECT_EQ((second.out + second.err).find("s3cr3t"), std::string::npos);
    }
    ASSERT_TRUE(testing_support::eventually([&] { return current_url() == page; }, kStepLimit, kPollPause))
        << current_url();
    // The address changes when the navigation starts; the page's text is there once its document has loaded.
    ASSERT_TRUE(eventually([&] { return run("document.readyState") == json{{"ok", "complete"}}; }))
        << run("document.readyState").dump();
    EXPECT_EQ(run("document.getElementById('verify').textContent"), (json{{"ok", "verification page"}}));
    EXPECT_EQ(run("document.hasFocus()"), (json{{"ok", true}}));
    auto requests = service.get("requests?path=/auth/verify");
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_EQ(requests[0]["query"], (json{{"token", "s3cr3t-TOKEN-value"}, {"next", "/p"}}));

    stop();
    ASSERT_TRUE(testing_support::eventually(
        [&] { return log_text().find("token_len=") != std::string::npos; }, kStepLimit, kPollPause))
        << log_text();
    const std::string log = log_text();
    EXPECT_NE(log.find(fmt::format("[deep-link] navigating to verification page (token_len={})", token.size())),
              std::string::npos);
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  }
}

// With SSH forwarding on for at least one host, the start brings the agent bridge up by itself: tools in the
// runtime's containers reach an agent before anyone opens the settings. A client asking the bridge for the
// identities gets the agent's answer. With no allowed host nothing starts and nothing is said about it.
TEST_F(WindowTest, ForwardingOnStartsTheAgentBridgeWithTheProgram) {
  const fsys::path store = dir_ / "Local" / "Varnex" / "Data" / "store.json";
  struct Case {
    const char* what;
    json hosts;
    bool bridge;
  } cases[] = {
      {"one allowed host", json::array({{{"name", "hpc"}, {"hostname", "hpc.example.org"}}}), true},
      {"no allowed host", json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(dir_ / "Local");
    write_file(store, json{{"ssh_settings", {{"enabled", true}, {"allowedHosts", c.hosts}}}}.dump());
    start();
    ASSERT_NO_FATAL_FAILURE(open_interface());
    if (c.bridge) {
      const std::string marker = "[lib] ssh-agent bridge up on port ";
      std::string log;
      ASSERT_TRUE(eventually([&] { return (log = log_text()).find(marker) != std::string::npos; }))
          << log;
      const auto at = log.find(marker) + std::string(marker).size();
      const int port = std::stoi(log.substr(at, log.find('\n', at) - at));
      // SSH_AGENTC_REQUEST_IDENTITIES (11); the answer is SSH_AGENT_IDENTITIES_ANSWER (12).
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port;
      const unsigned char request[] = {0, 0, 0, 1, 11};
      ASSERT_EQ(::write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
      unsigned char answer[5] = {};
      std::size_t got = 0;
      while (got < sizeof answer) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::read(fd, answer + got, sizeof answer - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      ASSERT_EQ(got, sizeof answer);
      EXPECT_EQ(answer[4], 12);
    }
    stop();
    const std::string log = log_text();
    EXPECT_EQ(log.find("ssh-agent bridge failed"), std::string::npos) << log;
    if (!c.bridge) {
      EXPECT_EQ(log.find("ssh-agent bridge"), std::string::npos) << log;
      EXPECT_EQ(log.find("[SshAgentBridge] listening"), std::string::npos) << log;
    }
  }
}

// The interface reports as the program does: its browser telemetry names the framework with the same
// `app.platform` word as the back end's telemetry resource, and its product analytics records the session, with
// the recorder the interface carries (the page's policy admits no script from elsewhere). Programs of other
// checks may report to the same address meanwhile, so only this program's records count: its back end's by the
// computer name it is given, its page's by a line only it writes and by its analytics device.
TEST_F(WindowTest, InterfaceTelemetryNamesThePlatformAsTheBackEndAndRecordsTheSession) {
  std::unique_ptr<testing_support::ServiceProcess> service;
  try {
    service = std::make_unique<testing_support::ServiceProcess>("127.0.0.1", 3000);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the build's service address (port 3000) is taken: " << e.what();
  }
  // The interface's reporting addresses are fixed when it is built: the program keeps the build's service address.
  vars_["VARNEX_BASE_URL"] = std::nullopt;
  const std::string computer = "TELEMETRY-" + std::to_string(::getpid());
  const std::string marker = "telemetry check of " + computer;
  vars_["DISABLE_OTLP"] = std::nullopt;
  vars_["ENABLE_OTLP"] = "1";
  vars_["OTLP_ENDPOINT"] = service->url();
  vars_["COMPUTERNAME"] = computer;
  start();
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
  ASSERT_TRUE(eventually([&] { return run("document.getElementById('submit') !== null") == json{{"ok", true}}; }));
  run("(document.getElementById('email').value = 'ana@example.com', document.getElementById('submit').click(), null)");
  ASSERT_TRUE(eventually([&] { return current_url().rfind("varnex-app://localhost/", 0) == 0; })) << current_url();
  ASSERT_TRUE(eventually([&] { return run("document.readyState") == json{{"ok", "complete"}}; }));
  // The line is written again every few seconds until it arrives: a batch of the page's records can be lost
  // on the way (a document replaced before its batch went, an export the busy service did not take), and the
  // check is about what a record says, not that one particular record arrives.
  const std::string write_marker = "(console.info('" + marker + "'), null)";
  run(write_marker);
  auto last_marker = std::chrono::steady_clock::now();

  std::map<std::string, json> resources;
  auto both_resources = [&] {
    if (!resources.contains("browser") && std::chrono::steady_clock::now() - last_marker > 3s) {
      run(write_marker);
      last_marker = std::chrono::steady_clock::now();
    }
    for (const auto& record : service->get("otlp/logs")) {
      const auto& resource = record["resource"];
      const auto name = resource.value("service.name", "");
      if (name == "desktop" && resource.value("host.name", "") == computer) resources[name] = resource;
      if (name == "browser" && record["body"].dump().find(marker) != std::string::npos) resources[name] = resource;
    }
    return resources.size() == 2;
  };
  ASSERT_TRUE(testing_support::eventually(both_resources, 60s, kPollPause)) << json(resources).dump();
  EXPECT_EQ(resources["browser"].value("app.platform", ""), resources["desktop"].value("app.platform", ""));
  EXPECT_FALSE(resources["browser"].value("app.platform", "").empty());

  // Session recordings arrive in batches; a visible page sends its first one within seconds.
  const json device = run(
      "(() => { const key = Object.keys(localStorage).find((k) => k.startsWith('mp_') && k.endsWith('_mixpanel'));"
      " return key ? JSON.parse(localStorage.getItem(key))['$device_id'] : null; })()");
  ASSERT_TRUE(device.contains("ok") && device["ok"].is_string()) << device.dump();
  json analytics;
  auto recorded = [&] {
    analytics = service->get("analytics");
    for (const auto& batch : analytics["record"])
      if (batch["query"].value("$device_id", "") == device["ok"].get<std::string>()) return true;
    return false;
  };
  EXPECT_TRUE(testing_support::eventually(recorded, 60s, kPollPause)) << analytics.dump().substr(0, 2000);
}

// --- The program laid with its runtime's files --------------------------------------------------------------

// The layout helper that `scripts/run` uses lays the program with the runtime's archive and compose file beside
// it, as the installer does; started from there, the program's runtime start finds them and reaches a running
// engine. The world's profile holds no runtime files, so they can only come from beside the program.
class LaidProgramTest : public WindowTest {
 protected:
  using RuntimeWorld = platform::testing::RuntimeWorld;

  void SetUp() override {
    if (auto why = RuntimeWorld::unavailable(); !why.empty()) GTEST_SKIP() << why;
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RuntimeWorld::require_engine_tools();
    if (HasFatalFailure()) return;
    world_.create("program");
    if (HasFatalFailure()) return;
    const fsys::path images = RuntimeWorld::kBinary / "test-images";
    RuntimeWorld::build_images(images);
    folder_ = world_.base() / "Varnex Desktop";
    ASSERT_EQ(RuntimeWorld::host(fmt::format("'{}' '{}' '{}' '{}'", (RuntimeWorld::kImagesSource / "install.sh").string(),
                                             images.string(), VARNEX_DESKTOP_BINARY, folder_.string())),
              0);
    // The world's folders and PATH (the wsl.exe stand-in first), as the world set them for this process.
    for (const char* name : {"PATH", "LOCALAPPDATA", "ProgramData", "VARNEX_REGISTRY_ROOT", "USERPROFILE"})
      vars_[name] = std::string(std::getenv(name));
  }

  // The program ends before its runtime is taken down.
  void TearDown() override {
    stop();
    world_.destroy();
    WindowTest::TearDown();
  }

  RuntimeWorld world_;
  fsys::path folder_;
};

TEST_F(LaidProgramTest, TheRuntimeStartFindsTheFilesBesideTheProgramAndReachesTheEngine) {
  start({}, (folder_ / "varnex-desktop").string());
  ASSERT_NO_FATAL_FAILURE(open_interface());
  // The start takes longer than one script may run: its answer is kept in the page and read until it is there.
  run("(window.__started = null, window.__VARNEX__.invoke('start_local_compute_vm').then("
      "(v) => { window.__started = {ok: v === undefined ? null : v}; },"
      "(e) => { window.__started = {error: String(e)}; }), null)");
  json answer;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        answer = run("window.__started");
        return !answer.value("ok", json()).is_null();
      },
      180s, kPollPause))
      << answer.dump();
  EXPECT_EQ(answer["ok"], (json{{"ok", nullptr}}));

  auto engine = wsl::run_wsl({"-d", wsl::kDistroName, "--", "docker", "info", "--format", "{{.Driver}}"});
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  EXPECT_EQ(engine->stdout, "vfs\n") << engine->stderr;
}

// A page of the program opens a project on a folder whose name holds a blank, quotes, a command substitution
// and non-ASCII text, handing over the host path as the native folder picker does. The test calls the page's own
// bridge (a person's click on a listed project, and the folder picker itself, are driven further down). The mount
// update re-creates
// the runtime's containers on the folder with the real engine; a second opening meanwhile is refused; a change
// in the folder is announced once.
TEST_F(LaidProgramTest, OpeningAProjectMountsItsFolderIntoTheRuntime) {
  const fsys::path images = RuntimeWorld::kBinary / "test-images";
  const std::string registry = world_.start_registry(world_.base() / "image-registry", images);
  ASSERT_FALSE(registry.empty());
  // What the gateway's answer would have written; the images are full references.
  write_file(fsys::path(std::getenv("LOCALAPPDATA")) / "Varnex" / "Data" / ".env",
             "GATEWAY_URL=http://127.0.0.1:9\nCONNECTION_TOKEN=tok-program-test\nMACHINE_ID=machine-program-test\n"
             "ORCHESTRATOR_IMAGE=" + registry + "/varnex/orchestrator:test\nIMAGE_REGISTRY=" + registry + "\n"
             "VARNEX_LOCAL_RUNTIME_IMAGE=varnex/sandbox:test\n");
  const std::string name = "my proj 'q' \"d\" $(touch pwned) \u00fcn\u00ef";
  const fsys::path folder = world_.drive_c() / "Users" / "ana" / name;
  write_file(folder / "hello.txt", "hello from the desktop\n");
  const std::string windows_folder = "C:\\Users\\ana\\" + name;

  start({}, (folder_ / "varnex-desktop").string());
  ASSERT_NO_FATAL_FAILURE(open_interface());
  // Long calls keep their answers in the page, which the test reads until they are there.
  run("(window.__answers = {}, window.__events = [],"
      " ['update-mount-done', 'update-mount-error', 'project-fs-changed'].forEach((e) =>"
      "   window.__VARNEX__.listen(e, (ev) => window.__events.push(e))),"
      " window.__call = (key, cmd, args) => window.__VARNEX__.invoke(cmd, args).then("
      "   (v) => { window.__answers[key] = {ok: v === undefined ? null : v}; },"
      "   (e) => { window.__answers[key] = {error: String(e)}; }), null)");
  auto answer = [&](const std::string& key, std::chrono::seconds limit) {
    json a;
    (void)testing_support::eventually([&] { return !(a = run("window.__answers['" + key + "']")).value("ok", json()).is_null(); },
                                      limit, kPollPause);
    return a.value("ok", json());
  };
  auto events = [&](const std::string& event) {
    auto all = run("window.__events");
    std::size_t n = 0;
    for (const auto& e : all.value("ok", json::array())) n += e == event;
    return n;
  };

  run("window.__call('vm', 'start_local_compute_vm', {})");
  ASSERT_EQ(answer("vm", 180s), (json{{"ok", nullptr}}));

  run(fmt::format("window.__call('open', 'open_project', {{folderPath: {}, projectName: {}}})",
                  json(folder.string()).dump(), json(name).dump()));
  ASSERT_EQ(answer("open", 60s), (json{{"ok", "Project opening initiated at: " + windows_folder}}));
  // The mount update holds the opening's permit until it ends.
  run(fmt::format("window.__call('again', 'open_project', {{folderPath: {}}})", json(folder.string()).dump()));
  EXPECT_EQ(answer("again", 60s), (json{{"error", "A project is already being opened"}}));

  const fsys::path program_log = fsys::path(std::getenv("LOCALAPPDATA")) / "Varnex" / "Data" / "logs" / "varnex.log";
  ASSERT_TRUE(testing_support::eventually(
      [&] { return events("update-mount-done") + events("update-mount-error") > 0; }, 240s, kPollPause))
      << read_text(program_log);
  ASSERT_EQ(events("update-mount-done"), 1u) << read_text(program_log);
  // The orchestrator image came over the registry tiers, which the set-up step made reachable. The start-up's
  // setup run logs beside the mount update, so the line may sit in a rotated file.
  const auto logs_with_rotated = [&] {
    std::string text;
    for (int n = 4; n >= 1; --n)
      text += read_text(program_log.parent_path() / ("varnex." + std::to_string(n) + ".log"));
    return text + read_text(program_log);
  };
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        return logs_with_rotated().find("[ImageManager] Orchestrator pull COMPLETE via '" + registry + "/varnex'") !=
               std::string::npos;
      },
      10s, kPollPause));
  auto seen = wsl::run_wsl({"-d", wsl::kDistroName, "--", "docker", "exec", "orchestrator", "cat",
                                 "/workspace/hello.txt"});
  ASSERT_TRUE(seen.ok()) << seen.error().display();
  EXPECT_EQ(seen->stdout, "hello from the desktop\n") << seen->stderr;
  auto mounted = wsl::run_wsl({"-d", wsl::kDistroName, "--", "docker", "inspect", "--format",
                                    "{{range .Mounts}}{{if eq .Destination \"/workspace\"}}{{.Source}}{{end}}{{end}}",
                                    "orchestrator"});
  ASSERT_TRUE(mounted.ok()) << mounted.error().display();
  EXPECT_EQ(mounted->stdout, "/mnt/c/Users/ana/" + name + "\n");

  // One change in the folder: one announcement (the watcher waits for a quiet moment before it tells).
  const std::size_t before = events("project-fs-changed");
  write_file(folder / "touched.txt", "x");
  ASSERT_TRUE(
      testing_support::eventually([&] { return events("project-fs-changed") > before; }, kStepLimit, kPollPause));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(events("project-fs-changed"), before + 1);
}

// --- Closing the window ------------------------------------------------------------------------------------

// Counts the lines of `text` that contain `needle`.
std::size_t lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// The log of one orderly close: one clean-up pipeline, started and finished once, and one exit with 0.
void expect_one_orderly_close(const std::string& log) {
  EXPECT_EQ(lines_with(log, "[app-close] CloseRequested received on window='main' — starting cleanup pipeline"), 1u)
      << log;
  EXPECT_EQ(lines_with(log, "[ipc-emit] cleanup-started"), 1u);
  EXPECT_EQ(lines_with(log, "[ipc-emit] cleanup-finished"), 1u);
  EXPECT_EQ(lines_with(log, "[app-close] Calling app_handle.exit(0)"), 1u);
}

TEST_F(ProgramTest, RepeatedCloseRequestsCleanUpOnceAndExitWithZero) {
  if (fwt::find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  auto display = fwt::VirtualDisplay::start((dir_ / "xvfb.log").string());
  ASSERT_TRUE(display.ok()) << display.error();
  vars_["DISPLAY"] = (*display)->display();
  // A wsl.exe that takes its time, as the real one does while the distribution terminates, so the later close
  // requests arrive during the clean-up; it notes how it was called.
  const auto calls = dir_ / "wsl-calls";
  write_file(dir_ / "bin" / "wsl.exe", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nsleep 2\n", true);

  auto program = start_program({VARNEX_DESKTOP_BINARY}, vars_, dir_);
  Result<int> asked = 0;
  // The window can take long to map when the machine is busy (other tests start whole runtimes meanwhile).
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        asked = fwt::request_window_close((*display)->display(), program.pid);
        return !asked.ok() || *asked > 0;
      },
      120s, kPollPause))
      << log_text();
  ASSERT_TRUE(asked.ok()) << asked.error();
  ASSERT_EQ(*asked, 1);
  for (int i = 0; i < 2; ++i) {
    auto again = fwt::request_window_close((*display)->display(), program.pid);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, 1) << "the window stays open during the clean-up";
  }
  auto r = wait_program(program);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::string log = log_text();
  expect_one_orderly_close(log);
  EXPECT_EQ(lines_with(log, "[app-close] CloseRequested fired again on window='main'"), 2u);
  EXPECT_EQ(lines_with(log, "[event] app_shutdown result=ok path=close"), 1u);
  EXPECT_LT(log.find("[ipc-emit] cleanup-started"), log.find("[app-close] cleanup_local_compute completed"));
  EXPECT_LT(log.find("[app-close] cleanup_local_compute completed"), log.find("[ipc-emit] cleanup-finished"));
  // One clean-up: the distribution was terminated once.
  EXPECT_EQ(lines_with(read_text(calls), "--terminate varnex-vm"), 1u) << read_text(calls);
}

// The page's own close request (window.close(), or a driver's close-window command, which reaches the window
// the same way) is a close of the window: the same clean-up as the window manager's close, then exit code 0.
TEST_F(WindowTest, PageCloseRequestCleansUpAndExitsWithZero) {
  const auto calls = dir_ / "wsl-calls";
  const auto exit_code = dir_ / "exit-code";
  write_file(dir_ / "bin" / "wsl.exe", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n", true);
  // The driver starts the program through this, which notes how it ended.
  binary_ = (dir_ / "program").string();
  write_file(binary_, fmt::format("#!/bin/sh\n'{}' \"$@\"\necho $? > '{}'\n", VARNEX_DESKTOP_BINARY, exit_code.string()),
             true);

  struct Case {
    const char* what;
    bool needs_single_entry;
    std::function<void(fwt::WebDriver&)> close;
  } cases[] = {
      {"driver's close-window", false, [](fwt::WebDriver& d) { (void)d.close_window(); }},
      {"page's window.close()", true,
       [](fwt::WebDriver& d) {
         (void)d.execute_async("const done = arguments[arguments.length - 1]; setTimeout(() => window.close(), 100);"
                               "done(null);");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(dir_ / "Local");
    fsys::remove(calls);
    fsys::remove(exit_code);
    // A page's script may close its window only while the window has a single history entry. The start-up's
    // navigation to the interface's root can come before or after the window's first load has committed, so
    // the hand-off page is the second entry in more than half of the starts on a busy machine: such a start is
    // ended and made again until one has a single entry (30 starts all missing it would be a change, not luck).
    constexpr int kStarts = 30;
    for (int attempt = 1;; ++attempt) {
      start();
      ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
      const json entries = run("history.length");
      if (!c.needs_single_entry || entries == json{{"ok", 1}}) break;
      ASSERT_LT(attempt, kStarts) << "no start in " << kStarts << " had a single history entry (last: "
                                  << entries.dump() << ")";
      stop();
      fsys::remove_all(dir_ / "Local");
      fsys::remove(calls);
      fsys::remove(exit_code);
    }
    c.close(*driver_);
    const bool ended = testing_support::eventually(
        [&] { return fsys::exists(exit_code) && !read_text(exit_code).empty(); }, kStartLimit, kPollPause);
    forget_session();
    ASSERT_TRUE(ended) << log_text();
    EXPECT_EQ(read_text(exit_code), "0\n");

    expect_one_orderly_close(log_text());
    EXPECT_EQ(lines_with(read_text(calls), "--terminate varnex-vm"), 1u) << read_text(calls);
    stop();
  }
}


// After any navigation the engine ignores a script's window.close(); on the program's own pages it still starts
// the orderly close: the embedded interface after moving between its screens, and a page of the self-hosted
// service the window was sent to.
TEST_F(WindowTest, PageCloseAfterNavigationCleansUpAndExitsWithZero) {
  const auto calls = dir_ / "wsl-calls";
  const auto exit_code = dir_ / "exit-code";
  write_file(dir_ / "bin" / "wsl.exe", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n", true);
  binary_ = (dir_ / "program").string();
  write_file(binary_, fmt::format("#!/bin/sh\n'{}' \"$@\"\necho $? > '{}'\n", VARNEX_DESKTOP_BINARY, exit_code.string()),
             true);
  fwt::PageServer endpoint("<!doctype html><p id='remote'>service page</p>", "127.0.0.2");
  const std::string endpoint_origin = fmt::format("http://127.0.0.2:{}", endpoint.port());
  vars_["VARNEX_BASE_URL"] = endpoint_origin + "/";
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"the embedded interface", kStableUrl},
      {"the self-hosted service's page", endpoint_origin + "/projects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(dir_ / "Local");
    fsys::remove(calls);
    fsys::remove(exit_code);
    start();
    ASSERT_NO_FATAL_FAILURE(open_interface());
    ASSERT_TRUE(driver_->navigate(c.url).ok());
    ASSERT_TRUE(eventually([&] { return current_url() == c.url; })) << current_url();
    ASSERT_TRUE(eventually([&] { return run("document.readyState") == json{{"ok", "complete"}}; }));
    ASSERT_GT(run("history.length").value("ok", 0), 1);
    (void)driver_->execute_async("const done = arguments[arguments.length - 1]; setTimeout(() => window.close(), 100);"
                                 "done(null);");
    const bool ended = testing_support::eventually(
        [&] { return fsys::exists(exit_code) && !read_text(exit_code).empty(); }, 60s, kPollPause);
    forget_session();
    ASSERT_TRUE(ended) << log_text();
    EXPECT_EQ(read_text(exit_code), "0\n");
    expect_one_orderly_close(log_text());
    EXPECT_EQ(lines_with(read_text(calls), "--terminate varnex-vm"), 1u) << read_text(calls);
    stop();
  }
}

// Whatever proxy the environment names, the window reaches loopback directly, in every spelling of it: the
// sign-in hand-off, error reports carrying their key and analytics go there.
TEST_F(WindowTest, LoopbackIsNeverReachedThroughAProxy) {
  testing_support::HttpListener proxy([](const testing_support::HttpListener::Request&) {
    auto answer = testing_support::HttpListener::reply(502, "<!doctype html><p id='proxied'>proxy</p>",
                                                       {"Content-Type: text/html"});
    answer.close_after = true;
    return answer;
  });
  testing_support::HttpListener page([](const testing_support::HttpListener::Request&) {
    return testing_support::HttpListener::reply(200, "<!doctype html><p id='direct'>direct</p>",
                                                {"Content-Type: text/html"});
  });
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    vars_[name] = proxy.url();
  // The web driver shares this environment and reaches the browser's automation port at 127.0.0.1 with an HTTP
  // client that honours the proxy variables: that one spelling is exempted for it. The others, the sign-in
  // hand-off to localhost among them, stay the program's own to keep off the proxy.
  vars_["no_proxy"] = "127.0.0.1";
  vars_["NO_PROXY"] = std::nullopt;
  start();
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());  // the hand-off itself goes to loopback
  for (const std::string host : {"localhost", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    const std::string url = fmt::format("http://{}:{}/page", host, page.port());
    ASSERT_TRUE(driver_->navigate(url).ok());
    EXPECT_TRUE(eventually([&] { return run("document.getElementById('direct') !== null") == json{{"ok", true}}; }))
        << run("document.documentElement.outerHTML");
  }
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_GE(page.requests(), 2);
}

// --- The projects screen and the server settings screen, driven as a person drives them ----------------------

// A person's hand on the window: clicks and typing go through the driver's input commands, which move the
// pointer and press keys in the window itself. Screens are kept as PNG files for a person to look at.
class LaidProgramPersonTest : public LaidProgramTest {
 protected:
  // Where the set-up would leave the runtime's environment file; the images are the test registry's.
  void lay_runtime_env(const std::string& registry) {
    write_file(fsys::path(std::getenv("LOCALAPPDATA")) / "Varnex" / "Data" / ".env",
               "GATEWAY_URL=http://127.0.0.1:9\nCONNECTION_TOKEN=tok-screens-test\nMACHINE_ID=machine-screens-test\n"
               "ORCHESTRATOR_IMAGE=" + registry + "/varnex/orchestrator:test\nIMAGE_REGISTRY=" + registry + "\n"
               "VARNEX_LOCAL_RUNTIME_IMAGE=varnex/sandbox:test\n");
  }
  fsys::path env_file() const { return fsys::path(std::getenv("LOCALAPPDATA")) / "Varnex" / "Data" / ".env"; }
  fsys::path store_file() const { return fsys::path(std::getenv("LOCALAPPDATA")) / "Varnex" / "Data" / "store.json"; }
  fsys::path laid_log() const {
    return fsys::path(std::getenv("LOCALAPPDATA")) / "Varnex" / "Data" / "logs" / "varnex.log";
  }
  // The whole log in order: a runtime's start writes enough to rotate it (varnex.N.log are the older parts).
  std::string laid_log_text() const { return program_log_text(laid_log()); }

  // The user's endpoint file names `base_url`, so the program (and its next start) talks to that service.
  void point_user_endpoint_at(const std::string& base_url) {
    write_file(vars_["VARNEX_USER_ENDPOINT_CONFIG"].value(), json{{"base_url", base_url}}.dump());
    vars_["VARNEX_BASE_URL"] = std::nullopt;  // the variable would come before the file
  }

  // The test registry with the runtime's images, and the runtime's environment file naming it; empty when the
  // registry did not start.
  std::string start_image_registry() {
    const std::string registry =
        world_.start_registry(world_.base() / "image-registry", RuntimeWorld::kBinary / "test-images");
    if (!registry.empty()) lay_runtime_env(registry);
    return registry;
  }

  // The program talks to `service`; the set-up's image choice is made beforehand, and the service's gateway and
  // the program's mirrors name the test registry, so that the start-up's own set-up run completes against
  // `service` once the person has signed in.
  void serve_from(const testing_support::ServiceProcess& service, const std::string& registry) {
    point_user_endpoint_at(service.url());
    service.post("gateway-registry", {{"imageRegistry", registry}});
    vars_["REGISTRY_MIRRORS"] = registry;  // where the orchestrator image, named without a registry, is found
    json store = fsys::exists(store_file()) ? json::parse(read_text(store_file()), nullptr, false) : json::object();
    store["selected_docker_image_id"] = "varnex/sandbox:test";
    store["selected_is_gpu"] = false;
    write_file(store_file(), store.dump());
  }

  // Starts the laid program signed out; it hands off to `base_url`'s sign-in page. The start-up's set-up run
  // imports and starts the runtime and then waits for the sign-in; the person takes over once it waits.
  void start_with_runtime_ready(const std::string& base_url) {
    start({}, (folder_ / "varnex-desktop").string());
    const std::string sign_in = base_url + "/auth/desktop";
    if (!eventually([&] { return current_url() == sign_in; })) {
      // Seen once in a full run with no address at all: what the driver said and what the program logged.
      const auto url = driver_->current_url();
      FAIL() << "never at " << sign_in << ": " << (url.ok() ? "at " + *url : "the driver said: " + url.error())
             << "; " << own_programs_text() << "\nthe program's log:\n" << laid_log_text();
    }
    ASSERT_TRUE(testing_support::eventually(
        [&] { return laid_log_text().find("[SetupPipeline] Waiting for auth (user login)...") != std::string::npos; },
        180s, kPollPause))
        << laid_log_text();
    ASSERT_TRUE(eventually([&] { return shown("#submit"); }));
  }

  // The person signs in on the service's sign-in page; the interface then decides where the start lands.
  void sign_in_as(const std::string& email) {
    ASSERT_NO_FATAL_FAILURE(type_into("#email", email));
    ASSERT_NO_FATAL_FAILURE(click_on("#submit"));
  }

  // The projects screen asks for the full-window mode as it opens; a click waits until the window's size has
  // stopped changing, or it could land where a control was a moment before.
  void wait_for_full_window() {
    json last;
    int same = 0;
    ASSERT_TRUE(eventually([&] {
      const json now = run("[window.innerWidth, window.innerHeight]");
      same = now == last ? same + 1 : 0;
      last = now;
      return same >= 10;
    })) << last.dump();
  }


  // Projects the service holds for `email` (the same account a sign-in with that address reaches).
  static std::string create_project(const testing_support::ServiceProcess& service, const std::string& email,
                                    const json& project) {
    http::Client client;
    http::Request r;
    r.method = "POST";
    r.url = service.url("/auth/desktop/session");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json{{"email", email}}.dump();
    auto session = client.send(r);
    EXPECT_EQ(session.status, 200) << session.body;
    const std::string token = json::parse(session.body, nullptr, false).value("token", "");
    r.url = service.url("/api/v1/projects");
    r.headers.emplace_back("Authorization", "Bearer " + token);
    r.body = project.dump();
    auto created = client.send(r);
    EXPECT_EQ(created.status, 201) << created.body;
    return json::parse(created.body, nullptr, false).value("project_id", "");
  }
};

// Once set-up is done, a signed-in start lands on the projects screen, which lists the service's projects with
// a local folder; a click on a row mounts that folder into the runtime and loads the service's project page.
TEST_F(LaidProgramPersonTest, ProjectsScreenListsTheServicesProjectsAndOpensOneIntoTheRuntime) {
  const std::string registry = start_image_registry();
  ASSERT_FALSE(registry.empty());
  testing_support::ServiceProcess service("127.0.0.5");
  serve_from(service, registry);

  const fsys::path thesis = world_.drive_c() / "Users" / "ana" / "Thesis";
  write_file(thesis / "chapter1.md", "# Chapter one\n");
  const std::string email = "ana@example.com";
  const std::string thesis_id = create_project(
      service, email, {{"project_name", "Thesis"}, {"description", ""}, {"local_path", "C:\\Users\\ana\\Thesis"}});
  (void)create_project(service, email,
                       {{"project_name", "Field notes"}, {"description", ""}, {"local_path", "C:\\Users\\ana\\Notes"}});
  // Projects without a folder on this machine, and other users' projects, are not the screen's.
  (void)create_project(service, email, {{"project_name", "Cloud only"}, {"description", ""}});
  (void)create_project(service, "bo@example.com",
                       {{"project_name", "Bo's"}, {"description", ""}, {"local_path", "C:\\Users\\bo\\x"}});

  ASSERT_NO_FATAL_FAILURE(start_with_runtime_ready(service.url()));
  ASSERT_NO_FATAL_FAILURE(sign_in_as(email));
  ASSERT_TRUE(eventually([&] { return current_url().rfind("varnex-app://localhost/getting-started", 0) == 0; }))
      << current_url();
  ASSERT_TRUE(eventually([&] { return text_of(".view-all") == "View all(2)"; })) << text_of("[data-testid=projects-screen]");
  auto names = run("[...document.querySelectorAll('[data-testid=recent-project-row]')].map((r) => "
                   "[r.querySelector('.recent-name').textContent, r.querySelector('.recent-path').textContent])");
  const json listed = names.value("ok", json::array());
  ASSERT_EQ(listed.size(), 2u) << names.dump();
  EXPECT_EQ(std::set<json>(listed.begin(), listed.end()),
            (std::set<json>{json::array({"Thesis", "C:\\Users\\ana\\Thesis"}),
                            json::array({"Field notes", "C:\\Users\\ana\\Notes"})}));
  EXPECT_TRUE(eventually([&] { return text_of(".user-email") == email; }));
  ASSERT_NO_FATAL_FAILURE(wait_for_full_window());
  ASSERT_NO_FATAL_FAILURE(keep_screen("projects-list"));

  const int row = listed[0][0] == "Thesis" ? 1 : 2;
  ASSERT_NO_FATAL_FAILURE(click_on(fmt::format("[data-testid=recent-projects] > button:nth-child({})", row)));
  const std::string project_page = service.url("/project/" + thesis_id);
  ASSERT_TRUE(eventually([&] { return current_url() == project_page; })) << current_url();
  ASSERT_TRUE(eventually([&] { return text_of("#project-name") == "Thesis"; }));
  ASSERT_NO_FATAL_FAILURE(keep_screen("project-page"));

  // The mount update goes on in the background after the page has left; the orchestrator ends up on the folder.
  wsl::CommandOutput seen;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        auto r = wsl::run_wsl({"-d", wsl::kDistroName, "--", "docker", "exec", "orchestrator", "cat",
                                    "/workspace/chapter1.md"});
        if (r.ok()) seen = *r;
        return r.ok() && seen.stdout == "# Chapter one\n";
      },
      240s, 1s))
      << seen.stdout << seen.stderr << laid_log_text();
  // The program stamped the opening on the service.
  EXPECT_TRUE(eventually([&] {
    const json held = service.get("desktop-web");
    for (const auto& p : held["projects"])
      if (p["project_id"] == thesis_id) return p.value("last_opened_at", "") != "";
    return false;
  })) << service.get("requests?path=/api/v1/projects/" + thesis_id).dump();
}

// A person makes a folder of their own home a project: the projects screen's button opens the native folder
// chooser, titled "Select Project Folder", in which the folder itself is chosen (a file chooser would step into
// it); the create form names the folder, and creating the project mounts it into the runtime, where the
// workspace container sees the person's file.
TEST_F(LaidProgramPersonTest, AFolderChosenInTheFolderChooserBecomesAProjectTheWorkspaceSees) {
  const std::string registry = start_image_registry();
  ASSERT_FALSE(registry.empty());
  testing_support::ServiceProcess service("127.0.0.6");
  serve_from(service, registry);
  // A folder of the user's home: on no drive but the host root.
  const fsys::path folder = world_.base() / "home" / "ana" / "field-study";
  write_file(folder / "data.csv", "site,count\nnorth,12\n");

  // No window manager draws titles on the virtual display: the toolkit's dialogs carry theirs in a header bar, as
  // on desktops that ask for it.
  write_file(fsys::path(*vars_["XDG_CONFIG_HOME"]) / "gtk-3.0" / "settings.ini",
             "[Settings]\ngtk-dialogs-use-header=true\n");

  ASSERT_NO_FATAL_FAILURE(start_with_runtime_ready(service.url()));
  ASSERT_NO_FATAL_FAILURE(sign_in_as("ana@example.com"));
  ASSERT_TRUE(eventually([&] { return current_url().rfind("varnex-app://localhost/getting-started", 0) == 0; }))
      << current_url();
  ASSERT_TRUE(eventually([&] { return text_of(".view-all") == "View all(0)"; }));
  ASSERT_NO_FATAL_FAILURE(wait_for_full_window());
  ASSERT_NO_FATAL_FAILURE(click_on("[data-testid=open-project-button]"));

  const std::string display = display_->display();
  constexpr const char* kTitle = "Select Project Folder";
  ASSERT_TRUE(eventually([&] {
    auto shown_now = fwt::window_shown(display, kTitle);
    return shown_now.ok() && *shown_now;
  }))
      << "no window titled \"" << kTitle << "\" is shown";
  // The person goes to their home folder, types the project folder's path into the chooser's location field and
  // confirms it.
  ASSERT_TRUE(fwt::focus_window(display, kTitle).ok());
  ASSERT_TRUE(fwt::press_key(display, "alt+Home").ok());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(fwt::press_key(display, "ctrl+l").ok());
  std::this_thread::sleep_for(500ms);  // the location field opens
  ASSERT_TRUE(fwt::type_text(display, folder.string()).ok());
  std::this_thread::sleep_for(1s);  // the field completes names while it is typed into
  auto picture = fwt::screen_png(display);
  ASSERT_TRUE(picture.ok()) << picture.error();
  ASSERT_NO_FATAL_FAILURE(keep_png("folder-chooser", *picture));
  ASSERT_TRUE(fwt::press_key(display, "Return").ok());
  ASSERT_TRUE(eventually([&] {
    auto shown_now = fwt::window_shown(display, kTitle);
    return shown_now.ok() && !*shown_now;
  }))
      << "the chooser did not close on the folder";

  ASSERT_TRUE(eventually([&] { return shown("[data-testid=create-project-form]"); }))
      << text_of("[data-testid=projects-screen]");
  EXPECT_EQ(text_of("[data-testid=project-location]"), folder.string());
  ASSERT_NO_FATAL_FAILURE(keep_screen("create-project-from-chosen-folder"));
  ASSERT_NO_FATAL_FAILURE(click_on("[data-testid=create-project-submit]"));
  ASSERT_TRUE(eventually([&] { return current_url().rfind(service.url("/project/"), 0) == 0; })) << current_url();

  // The mount update goes on after the page has left: the workspace container works in the person's folder.
  wsl::CommandOutput seen;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        auto r = wsl::run_wsl({"-d", wsl::kDistroName, "--", "docker", "exec",
                                    "varnex_sandbox_workspace", "cat", "/workspace/data.csv"});
        if (r.ok()) seen = *r;
        return r.ok() && seen.stdout == "site,count\nnorth,12\n";
      },
      240s, 1s))
      << seen.stdout << seen.stderr << laid_log_text();
  EXPECT_TRUE(testing_support::eventually(
      [&] { return laid_log_text().find("Workspace mount update completed successfully") != std::string::npos; },
      kStepLimit, kPollPause));
}

// The server settings screen, opened from the projects screen's "Server settings": testing a reachable and an
// unreachable server shows the answer's message; saving another server signs the user out, wipes the runtime's
// state for that user and starts the program again, which then talks to the new server.
TEST_F(LaidProgramPersonTest, ServerSettingsTestServersAndSavingAnotherRelaunchesAgainstIt) {
  const std::string registry = start_image_registry();
  ASSERT_FALSE(registry.empty());
  write_file(store_file(), json{{"selected_region", "us-east1"}, {"selected_docker_image_id", "img-base"}}.dump());
  testing_support::ServiceProcess first("127.0.0.6");
  testing_support::ServiceProcess second("127.0.0.7");
  serve_from(first, registry);

  ASSERT_NO_FATAL_FAILURE(start_with_runtime_ready(first.url()));
  ASSERT_NO_FATAL_FAILURE(sign_in_as("ana@example.com"));
  // The screen has settled (its list loaded, the window in its full-window size) before the person clicks.
  ASSERT_TRUE(eventually([&] { return text_of(".view-all") == "View all(0)"; })) << current_url();
  ASSERT_NO_FATAL_FAILURE(wait_for_full_window());
  ASSERT_TRUE(shown("[data-testid=endpoint-settings-link]"));
  ASSERT_NO_FATAL_FAILURE(click_on("[data-testid=endpoint-settings-link]"));
  ASSERT_TRUE(eventually([&] { return current_url() == kStableUrl; })) << current_url();
  auto field = [&] {
    auto v = run("(document.querySelector('[data-testid=endpoint-base-url-input]') || {}).value");
    return v.value("ok", json("")).is_string() ? v["ok"].get<std::string>() : "";
  };
  ASSERT_TRUE(eventually([&] { return field() == first.url(); })) << field();
  ASSERT_NO_FATAL_FAILURE(keep_screen("endpoint-settings"));

  // Nothing listens on the unreachable server's port.
  const std::uint16_t closed = platform::testing::free_loopback_port();
  const std::string unreachable = fmt::format("http://127.0.0.1:{}", closed);
  struct Case {
    const char* what;
    std::string typed;
    std::string message_start;  // the result box's text begins with this
    const char* result_class;
    const char* screen;
  } cases[] = {
      {"reachable", second.url() + "/", "Connected to " + second.url(), "endpoint-result-ok", "endpoint-test-reachable"},
      {"unreachable", unreachable, "Could not reach " + unreachable + "/api/v1/discovery: ", "endpoint-result-failed",
       "endpoint-test-unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(type_into("[data-testid=endpoint-base-url-input]", c.typed));
    EXPECT_FALSE(shown("[data-testid=endpoint-test-result]")) << "typing clears the last result";
    ASSERT_NO_FATAL_FAILURE(click_on("[data-testid=endpoint-test-button]"));
    ASSERT_TRUE(eventually([&] { return shown("[data-testid=endpoint-test-result]"); }));
    const std::string message = text_of("[data-testid=endpoint-test-result]");
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    if (std::string(c.what) == "reachable") EXPECT_EQ(message, c.message_start);
    EXPECT_TRUE(shown(std::string("[data-testid=endpoint-test-result].") + c.result_class));
    ASSERT_NO_FATAL_FAILURE(keep_screen(c.screen));
  }
  EXPECT_EQ(second.get("requests?path=/api/v1/discovery").size(), 1u);

  // Saving the second server: the driver's session ends with the program, which starts again by itself.
  const std::size_t first_sign_in_pages = first.get("requests?path=/auth/desktop").size();
  ASSERT_NO_FATAL_FAILURE(type_into("[data-testid=endpoint-base-url-input]", second.url()));
  ASSERT_NO_FATAL_FAILURE(click_on("[data-testid=endpoint-save-button]"));
  // The page shows "Saving..." until the program goes (the wipe and the runtime's stop take seconds).
  EXPECT_TRUE(eventually([&] { return text_of("[data-testid=endpoint-save-button]") == "Saving..."; }));
  if (auto png = driver_->screenshot_png(); png.ok()) keep_png("endpoint-saving", *png);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return laid_log_text().find("[relaunch_app] Invoked from webview") != std::string::npos; }, 60s, kPollPause))
      << laid_log_text();

  // The saved server is the user's, the user is signed out and the runtime's state for the old server is gone.
  const json saved = json::parse(read_text(vars_["VARNEX_USER_ENDPOINT_CONFIG"].value()), nullptr, false);
  EXPECT_EQ(saved.value("base_url", ""), second.url()) << saved.dump();
  EXPECT_FALSE(fsys::exists(env_file()));
  const json store = json::parse(read_text(store_file()), nullptr, false);
  EXPECT_FALSE(store.contains("selected_region")) << store.dump();
  const std::string before_restart = laid_log_text();
  const auto saved_at = before_restart.find("[endpoint] saved user endpoint config to");
  ASSERT_NE(saved_at, std::string::npos);
  EXPECT_NE(before_restart.find("[delete_user_info] Local-runtime wipe complete", saved_at), std::string::npos);

  // The program starts again (a new process, the same log) and, signed out, hands off to the new server's
  // sign-in page.
  // The program that started again is not the driver's: it is ended here, whatever the checks below find.
  pid_t relaunched = 0;
  struct EndRelaunched {
    pid_t& pid;
    ~EndRelaunched() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      (void)testing_support::eventually([&] { return ::kill(pid, 0) != 0; }, kStepLimit, kPollPause);
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  } end_relaunched{relaunched};
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const std::string text = laid_log_text();
        const std::string mark = "restarting: process ";
        const auto at = text.find(mark);
        if (at == std::string::npos) return false;
        relaunched = static_cast<pid_t>(std::atoi(text.c_str() + at + mark.size()));
        return relaunched > 0;
      },
      60s, kPollPause))
      << laid_log_text();
  ASSERT_TRUE(testing_support::eventually([&] { return !second.get("requests?path=/auth/desktop").empty(); }, 60s,
                                          kPollPause))
      << laid_log_text();
  // The old driver session ended with the old program; ending it now closes no window of the new one.
  forget_session();
  EXPECT_EQ(::kill(relaunched, 0), 0) << "the program that started again is running";
  EXPECT_EQ(first.get("requests?path=/auth/desktop").size(), first_sign_in_pages) << "the old server is not asked again";

  // The driver's automation is not handed on to a program that starts itself again, so the new window is
  // watched from outside: it is the laid program, a new process, and the new server saw its sign-in page asked.
  std::error_code ec;
  EXPECT_EQ(fsys::read_symlink(fmt::format("/proc/{}/exe", relaunched), ec), folder_ / "varnex-desktop");
  EXPECT_GE(lines_with(laid_log_text(), "[endpoint] added remote runtime capability for " + second.url()), 1u);
}

// --- The set-up from an empty machine, as a person goes through it ------------------------------------------

// The laid program on an empty machine, the service stand-in offering two images that a
// local registry holds, and that registry named by the gateway's answer. A person signs in on the stand-in's
// page and chooses an image; the program imports the distribution, starts dockerd, allocates a gateway and pulls
// the image. Each screen is saved as a PNG in the build folder (setup-road-*.png).
class SetupRoadTest : public LaidProgramTest {
 protected:
  void SetUp() override {
    LaidProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A loopback address and port of its own, named to the program as its (self-hosted) service address: the
    // road never waits for, nor skips over, another checkout's stand-in at the build's address.
    service_ = std::make_unique<testing_support::ServiceProcess>("127.0.0.7");
    vars_["VARNEX_BASE_URL"] = service_->url();
    if (testing_support::LogindStandin::unavailable().empty()) {
      logind_ = std::make_unique<testing_support::LogindStandin>();
      ASSERT_TRUE(logind_->ready());
      vars_["DBUS_SYSTEM_BUS_ADDRESS"] = logind_->address();
    }
    registry_ = world_.start_registry(world_.base() / "image-registry", RuntimeWorld::kBinary / "test-images");
    ASSERT_FALSE(registry_.empty());
    vars_["REGISTRY_MIRRORS"] = registry_;
    service_->post("gateway-registry", {{"imageRegistry", registry_}});
    const json option = {{"key", "sandbox"}, {"label", "Sandbox"}, {"description", "The test sandbox"},
                         {"sizeGb", 0.5}, {"compressedSizeGb", 0.25}, {"isGPUEnable", false},
                         {"dockerImageId", "varnex/sandbox:test"}};
    json other = option;
    other["key"] = "orchestrator";
    other["label"] = "Orchestrator";
    other["dockerImageId"] = "varnex/orchestrator:test";
    service_->post("desktop-images", {{"images", json::array({option, other})}});
  }
  void TearDown() override {
    LaidProgramTest::TearDown();
    service_.reset();
    logind_.reset();
  }

  // The set-up run's keep-awake locks as logind recorded them, and how many of them are still held.
  std::vector<json> setup_locks() const {
    std::vector<json> out;
    if (!logind_) return out;
    for (const auto& e : logind_->events("inhibit"))
      if (e["why"] == "Varnex: Lima VM setup: setup_pipeline") out.push_back(e);
    return out;
  }
  std::size_t setup_locks_held() const {
    std::size_t held = 0;
    for (const auto& lock : setup_locks()) {
      bool closed = false;
      for (const auto& e : logind_->events("closed")) closed = closed || e["id"] == lock["id"];
      held += !closed;
    }
    return held;
  }

  fsys::path data_dir() const { return fsys::path(std::getenv("LOCALAPPDATA")) / "Varnex" / "Data"; }
  // The program's log with its rotated files, oldest first.
  std::string program_log() const {
    std::string out;
    for (int n = 4; n >= 1; --n) out += read_text(data_dir() / "logs" / ("varnex." + std::to_string(n) + ".log"));
    return out + read_text(data_dir() / "logs" / "varnex.log");
  }

  // The phases the program sent, in order, as its log shows them.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    std::istringstream lines(program_log());
    const std::string marker = "[ipc-emit] setup-phase ";
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      auto payload = json::parse(line.substr(at + marker.size()), nullptr, false);
      if (payload.is_object()) out.push_back(payload.value("phase", ""));
    }
    return out;
  }

  // The pipeline's lines of the program's log, for a failure's message.
  std::string pipeline_lines() const {
    std::string out;
    std::istringstream lines(program_log());
    for (std::string line; std::getline(lines, line);) {
      for (const char* word : {"[SetupPipeline]", "setup-phase", "lima-setup-complete", "clear_and_start", "image-pull",
                               "delete_user_info", "Command [", ".env"})
        if (line.find(word) != std::string::npos) {
          out += line.substr(0, 400) + "\n";
          break;
        }
    }
    return out;
  }

  void screenshot(const std::string& name) {
    auto png = driver_->screenshot_png();
    ASSERT_TRUE(png.ok()) << png.error();
    std::ofstream(RuntimeWorld::kBinary / ("setup-road-" + name + ".png"), std::ios::binary) << *png;
  }

  // Waits for an element and clicks it, as a person would.
  void click(const std::string& css, std::chrono::seconds limit = 60s) {
    std::string element;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          auto found = driver_->find_element(css);
          if (!found) return false;
          element = *found;
          return true;
        },
        limit, kPollPause))
        << css << " never appeared at " << current_url();
    ASSERT_TRUE(testing_support::eventually([&] { return driver_->click(element).ok(); }, kStepLimit, kPollPause))
        << css << " could not be clicked";
  }

  void sign_in_on_the_service_page(const std::string& shot_prefix) {
    std::string email;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          auto found = driver_->find_element("#email");
          if (found) email = *found;
          return found.ok();
        },
        kStepLimit, kPollPause));
    ASSERT_NO_FATAL_FAILURE(screenshot(shot_prefix + "-sign-in"));
    ASSERT_TRUE(driver_->clear(email).ok());
    ASSERT_TRUE(driver_->send_keys(email, "ana@example.com").ok());
    ASSERT_NO_FATAL_FAILURE(click("#submit"));
    ASSERT_TRUE(eventually([&] { return current_url().rfind("varnex-app://localhost/", 0) == 0; })) << current_url();
  }

  // On the chooser: picks the sandbox and goes on; then waits on the progress screen until the set-up is done.
  void choose_the_sandbox_and_wait(const std::string& shot_prefix) {
    ASSERT_NO_FATAL_FAILURE(click("[data-testid='setup-image-option-sandbox']", 120s));
    ASSERT_NO_FATAL_FAILURE(screenshot(shot_prefix + "-chooser"));
    ASSERT_NO_FATAL_FAILURE(click("[data-testid='setup-image-next']:not([disabled])"));
    ASSERT_TRUE(eventually([&] { return current_url().find("/setup/downloading") != std::string::npos; }))
        << current_url();
    // The progress screen, once its steps show (a quick pull may leave it before).
    (void)testing_support::eventually([&] { return driver_->find_element("[data-testid='setup-step-counter']").ok(); },
                                      10s, kPollPause);
    ASSERT_NO_FATAL_FAILURE(screenshot(shot_prefix + "-progress"));
    // The interface leaves the set-up screens for one of its own once the pull is done (a page of the service,
    // such as its sign-in, is no end of the set-up).
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          const std::string url = current_url();
          return url.rfind("varnex-app://localhost/", 0) == 0 && url.find("/setup") == std::string::npos;
        },
        300s, kPollPause))
        << current_url() << "\n" << pipeline_lines();
    ASSERT_NO_FATAL_FAILURE(screenshot(shot_prefix + "-done"));
  }

  void expect_runtime_set_up() {
    auto image = wsl::run_wsl(
        {"-d", wsl::kDistroName, "--", "docker", "image", "inspect", "--format", "{{.Id}}",
         registry_ + "/varnex/sandbox:test"});
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->exit_code(), 0) << image->stderr;
    const bool env_there = fsys::exists(data_dir() / ".env");
    const std::string env = read_text(data_dir() / ".env");
    bool complete = true;
    for (const char* key : {"GATEWAY_URL=", "CONNECTION_TOKEN=", "MACHINE_ID=", "ORCHESTRATOR_IMAGE=",
                            "IMAGE_REGISTRY=", "VARNEX_LOCAL_RUNTIME_IMAGE="})
      if (env.find(key) == std::string::npos) {
        ADD_FAILURE() << key << " missing from .env (" << (env_there ? "present" : "absent") << "), at "
                      << current_url();
        complete = false;
      }
    if (!complete) {
      // The whole log beside the screenshots: the lines around the file's writes and removals tell the race.
      std::ofstream(RuntimeWorld::kBinary / "setup-road-failure.log") << program_log();
      ADD_FAILURE() << "program log kept in " << (RuntimeWorld::kBinary / "setup-road-failure.log").string() << "\n"
                    << pipeline_lines();
    }
    EXPECT_NE(env.find("IMAGE_REGISTRY=\"" + registry_ + "\""), std::string::npos) << env;
  }

  std::unique_ptr<testing_support::ServiceProcess> service_;
  std::unique_ptr<testing_support::LogindStandin> logind_;  // when python3-dbus and dbus-daemon are there
  std::string registry_;
};

TEST_F(SetupRoadTest, FromAnEmptyMachineToAWorkspaceImageAndFromScratchAgain) {
  // The discovery route fails once; the run still completes.
  service_->script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"status", 500}});
  start({}, (folder_ / "varnex-desktop").string());
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
  // While the run waits for the person it holds the computer awake for nobody.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return program_log().find("[SetupPipeline] Waiting for auth (user login)...") != std::string::npos; },
      120s, kPollPause))
      << pipeline_lines();
  std::size_t locks_before_sign_in = 0;
  if (logind_) {
    EXPECT_TRUE(eventually([&] { return setup_locks_held() == 0; })) << "a lock is held through the wait";
    locks_before_sign_in = setup_locks().size();
    EXPECT_GE(locks_before_sign_in, 1u) << "the run's work before the wait held one";
  }
  ASSERT_NO_FATAL_FAILURE(sign_in_on_the_service_page("1"));
  ASSERT_NO_FATAL_FAILURE(choose_the_sandbox_and_wait("2"));
  if (logind_) {
    // Taken again when the work went on, and let go when the run finished.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return program_log().find("[SetupPipeline] ===== Setup pipeline finished =====") != std::string::npos; },
        120s, kPollPause));
    EXPECT_GT(setup_locks().size(), locks_before_sign_in);
    EXPECT_TRUE(eventually([&] { return setup_locks_held() == 0; }));
  }

  const std::string log = program_log();
  EXPECT_NE(log.find(R"([ipc-emit] lima-setup-complete {"success":true,"code":null})"), std::string::npos);
  EXPECT_EQ(phases(), (std::vector<std::string>{"vm_setup", "region_discovery", "region_discovery", "pulling"}))
      << pipeline_lines();
  EXPECT_GE(service_->get("requests?path=/api/v1/discovery").size(), 2u);
  ASSERT_NO_FATAL_FAILURE(expect_runtime_set_up());
  const auto allocations = service_->get("gateways")["allocations"];
  ASSERT_EQ(allocations.size(), 1u) << allocations.dump();
  EXPECT_EQ(allocations[0]["docker_image_id"], "varnex/sandbox:test");

  // From scratch, from the footer of the screen the set-up ended on: the file, the store and the distribution go,
  // the person is signed out, and a fresh run sets the runtime up again once they sign in and choose again.
  world_.forget_invocations();
  ASSERT_NO_FATAL_FAILURE(click("[data-testid='reset-environment-button']"));
  ASSERT_NO_FATAL_FAILURE(click("[data-testid='confirm-reset-environment-button']"));
  ASSERT_TRUE(eventually([&] { return current_url().rfind(service_->url("/auth"), 0) == 0; })) << current_url();
  EXPECT_FALSE(fsys::exists(data_dir() / ".env"));
  // The log is read as files: a line written just now may reach them a moment later, or a rotation may fall
  // between the reads of two files, so each line is waited for.
  for (const char* line : {"[clear_and_start_from_scratch] Deleted .env at ",
                           "[clear_and_start_from_scratch] Deleted store.json at ",
                           "[clear_and_start_from_scratch] wsl --unregister varnex-vm succeeded",
                           "[clear_and_start_from_scratch] Re-spawning setup pipeline"})
    EXPECT_TRUE(eventually([&] { return program_log().find(line) != std::string::npos; }))
        << line << "\n" << pipeline_lines();
  auto unregister_then_import = [&] {
    bool unregistered = false;
    for (const auto& args : world_.invoked_args()) {
      if (args == std::vector<std::string>{"--unregister", "varnex-vm"}) unregistered = true;
      if (unregistered && !args.empty() && args[0] == "--import") return true;
    }
    return false;
  };
  EXPECT_TRUE(testing_support::eventually(unregister_then_import, 60s, kPollPause)) << "no fresh import after the reset";

  // The page the reset left on signs the person out and offers the sign-in again.
  ASSERT_NO_FATAL_FAILURE(sign_in_on_the_service_page("3"));
  ASSERT_NO_FATAL_FAILURE(choose_the_sandbox_and_wait("3"));
  ASSERT_NO_FATAL_FAILURE(expect_runtime_set_up());
  EXPECT_EQ(service_->get("gateways")["allocations"].size(), 2u);
  // The first run's lines may have rotated out of the log by now: the fresh run's are the last four.
  const auto all = phases();
  ASSERT_GE(all.size(), 4u) << pipeline_lines();
  EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
            (std::vector<std::string>{"vm_setup", "region_discovery", "region_discovery", "pulling"}))
      << pipeline_lines();
}

// The registry refuses the pull (401): the progress screen shows the failure with Retry; once the registry
// serves again, Retry brings the image.
TEST_F(SetupRoadTest, ARefusedPullShowsTheFailureAndRetryBringsTheImage) {
  const fsys::path dir = world_.base() / "image-registry";
  const std::string port = registry_.substr(registry_.rfind(':') + 1);
  const fsys::path htpasswd = world_.base() / "htpasswd";
  // A password nobody uses: the registry only needs it to ask for credentials.
  write_file(htpasswd, "varnex:$2b$12$RgjmUAeQJn.Ptdv1Hn7zFeoOrNdAINFWVYgPMR4Bu3ETh4RAW/Brq\n");
  const std::string script = "'" + (RuntimeWorld::kImagesSource / "registry.sh").string() + "'";
  auto restart_registry = [&](bool refusing) {
    ASSERT_EQ(RuntimeWorld::host(script + " stop '" + dir.string() + "' >/dev/null"), 0);
    const std::string auth = refusing ? "REGISTRY_HTPASSWD='" + htpasswd.string() + "' " : "";
    ASSERT_EQ(RuntimeWorld::host(auth + script + " start '" + dir.string() + "' " + port + " >/dev/null"), 0);
  };
  ASSERT_NO_FATAL_FAILURE(restart_registry(true));

  start({}, (folder_ / "varnex-desktop").string());
  ASSERT_NO_FATAL_FAILURE(wait_for_hand_off());
  ASSERT_NO_FATAL_FAILURE(sign_in_on_the_service_page("4"));
  ASSERT_NO_FATAL_FAILURE(click("[data-testid='setup-image-option-sandbox']", 120s));
  ASSERT_NO_FATAL_FAILURE(click("[data-testid='setup-image-next']:not([disabled])"));
  std::string retry;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        auto found = driver_->find_element("[data-testid='setup-retry-button']");
        if (found) retry = *found;
        return found.ok();
      },
      180s, kPollPause))
      << current_url() << "\n" << pipeline_lines();
  ASSERT_NO_FATAL_FAILURE(screenshot("4-pull-refused"));
  EXPECT_NE(program_log().find("[ipc-emit] image-pull-error"), std::string::npos) << pipeline_lines();

  ASSERT_NO_FATAL_FAILURE(restart_registry(false));
  ASSERT_TRUE(driver_->click(retry).ok());
  ASSERT_TRUE(testing_support::eventually(
      [&] { return current_url().find("/setup") == std::string::npos; }, 300s, kPollPause))
      << current_url() << "\n" << pipeline_lines();
  ASSERT_NO_FATAL_FAILURE(screenshot("4-retried"));
  ASSERT_NO_FATAL_FAILURE(expect_runtime_set_up());
}

}  // namespace
}  // namespace varnex::desktop
