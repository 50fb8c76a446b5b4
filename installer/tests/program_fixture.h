// The fixtures of the installer's program tests: each test in a network namespace of its own (abstract socket
// names live there, so the machine-wide guard names never meet another checkout's tests), folders an ordinary
// user writes to, runs of the program to their end (as `nobody` when asked), the elevation stand-in's record,
// and the program's window under Xvfb driven through WebKitWebDriver.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/elevation.h"
#include "framework/integration/webdriver.h"

namespace varnex::installer::program_testing {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using json = nlohmann::json;
namespace fwt = framework::testing;

inline constexpr uid_t kNobody = 65534;

inline std::string read_text(const fsys::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace of its own and an ordinary user to act as";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // Loopback up: the window tests talk to WebKitWebDriver over it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);
    // Folders an ordinary user writes to as well.
    for (const char* sub : {"elevation", "c", "home", "x"}) {
      fsys::create_directories(dir_.path() / sub);
      fsys::permissions(dir_.path() / sub, fsys::perms::all);
    }
    fsys::permissions(dir_.path(), fsys::perms::all);
  }

  std::map<std::string, std::string> base_env() const {
    return {{"PATH", (ts_binary() / "standins" / "bin").string() + ":/usr/bin:/bin"},
            {"HOME", (dir_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "x").string()},
            {"VARNEX_DRIVE_C", (dir_.path() / "c").string()},
            {"ProgramData", "C:\\ProgramData"},
            {"DISABLE_OTLP", "1"},
            {"DISABLE_SENTRY", "1"},
            {winapi::kElevationLauncherVariable, (ts_binary() / "standins" / "bin" / "varnex-elevate").string()},
            {"VARNEX_ELEVATION_STATE", (dir_.path() / "elevation").string()}};
  }
  static fsys::path ts_binary() { return testing_support::binary_dir(); }

  // Runs the installer (as `nobody` when asked) to its end, bounded.
  Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, bool as_nobody,
          std::chrono::seconds limit = 60s) {
    return run_program(VARNEX_INSTALLER_BINARY, args, env, as_nobody, limit);
  }
  // The same for an installer at another place (a copy beside the files it looks for).
  Ran run_program(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, bool as_nobody, std::chrono::seconds limit = 60s) {
    std::vector<std::string> argv;
    if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env_text) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const auto out = dir_.path() / ("out-" + std::to_string(++runs_));
    const auto err = dir_.path() / ("err-" + std::to_string(runs_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    Ran ran;
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << std::strerror(rc);
      return ran;
    }
    int status = 0;
    const bool ended = testing_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the installer did not end within " << limit.count() << " s";
    }
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = read_text(out);
    ran.err = read_text(err);
    return ran;
  }

  std::vector<json> elevations() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "elevation" / "elevations.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void control(const json& j) const { std::ofstream(dir_.path() / "elevation" / "control.json") << j.dump(); }

  testing_support::TempDir dir_;
  int runs_ = 0;
};

inline std::string settle(const std::string& expr) {
  return "const done = arguments[arguments.length - 1];"
         "Promise.resolve().then(() => " + expr + ").then("
         "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));";
}

class WindowTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    driver_path_ = fwt::find_program("WebKitWebDriver");
    if (driver_path_.empty() || fwt::find_program("Xvfb").empty())
      GTEST_SKIP() << "WebKitWebDriver or Xvfb is not installed (packages webkit2gtk-driver, xvfb)";
    auto display = fwt::VirtualDisplay::start((dir_.path() / "xvfb.log").string());
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);
  }
  void TearDown() override {
    if (session_open_) (void)driver_->delete_session();
    driver_.reset();
    driver_process_.reset();
    display_.reset();
  }

  // A session on the installer (or on a script that starts it as `nobody`) with these arguments.
  void open(const std::string& binary, std::vector<std::string> args, const std::string& path_first = "",
            const std::map<std::string, std::string>& extra_env = {}) {
    const int port = fwt::free_port();
    auto env = base_env();
    if (!path_first.empty()) env["PATH"] = path_first + ":" + env["PATH"];
    for (const auto& [name, value] : extra_env) env[name] = value;
    env["DISPLAY"] = display_->display();
    env["VARNEX_AUTOMATION"] = "1";
    auto child = fwt::ChildProcess::start({driver_path_, "--port=" + std::to_string(port)}, env, -1,
                                          (dir_.path() / "driver.log").string());
    ASSERT_TRUE(child.ok()) << child.error();
    driver_process_ = std::move(*child);
    driver_ = std::make_unique<fwt::WebDriver>(port);
    ASSERT_TRUE(driver_->wait_ready(30s)) << read_text(dir_.path() / "driver.log");
    args.insert(args.begin(), "--automation");
    auto session = driver_->new_session({{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}});
    ASSERT_TRUE(session.ok()) << session.error() << read_text(dir_.path() / "driver.log");
    session_open_ = true;
  }
  json call(const std::string& expr) {
    auto r = driver_->execute_async(settle(expr));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
  }
  // The page draws after its status arrives: polls the expression until it gives `want` (any text when empty),
  // at most 30 s, and returns the last answer.
  json wait_for(const std::string& expr, const std::string& want = "") {
    json last;
    for (int i = 0; i < 300; ++i) {
      last = call(expr);
      if (last.contains("ok") && last["ok"].is_string() && (want.empty() || last["ok"] == want)) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  std::string driver_path_;
  std::unique_ptr<fwt::VirtualDisplay> display_;
  std::unique_ptr<fwt::ChildProcess> driver_process_;
  std::unique_ptr<fwt::WebDriver> driver_;
  bool session_open_ = false;
};

}  // namespace varnex::installer::program_testing
