// The base of the installer's program tests: each test as root in a network namespace of its own (abstract socket
// names live there, so the machine-wide guard names and the service's port never meet another checkout's tests),
// the installer's environment over the folders of the test's machine, runs of programs to their end (as `nobody`
// when asked) with their output kept, the elevation stand-in's record, and the program's window under Xvfb driven
// through WebKitWebDriver. Each fixture says where its machine keeps its folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"
#include "common/testing/own_network.h"
#include "common/testing/processes.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/elevation.h"
#include "framework/integration/webdriver.h"

namespace varnex::installer::program_testing {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using json = nlohmann::json;
namespace fwt = framework::testing;
using Env = std::map<std::string, std::string>;

inline constexpr uid_t kNobody = 65534;

inline std::string read_text(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The records of a stand-in's log, one JSON text a line.
inline std::vector<json> json_lines(const fsys::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

inline fsys::path standins_bin() { return testing_support::binary_dir() / "standins" / "bin"; }

// The script of WebDriver's "execute async" that settles with the value of a page expression (a promise too).
inline std::string settle(const std::string& expr) {
  return "const done = arguments[arguments.length - 1];"
         "Promise.resolve().then(() => " + expr + ").then("
         "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));";
}

// Gives a folder and everything in it to the ordinary user.
inline void give_to_nobody(const fsys::path& folder) {
  const std::string cmd = "chown -R 65534:65534 '" + folder.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Starts a program with exactly this environment (as `nobody` when asked), no input, its output to `out` and `err`
// (the test's own standard error when `err` is empty). -1 when it could not start.
inline pid_t spawn_program(std::vector<std::string> argv, const Env& env, bool as_nobody, const fsys::path& out,
                           const fsys::path& err = {}) {
  if (as_nobody) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

// Waits for a started program to end within `limit`: its wait status, or nothing when it had to be killed.
inline std::optional<int> end_within(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (testing_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 50ms))
    return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

using testing_support::processes_where;

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

class InstallerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace of its own and an ordinary user to act as";
    ASSERT_EQ(testing_support::enter_own_network(), "");
  }
  void TearDown() override {
    end_window();
    display_.reset();
  }

  // ---- The machine's folders, as each fixture lays them out -----------------------------------------------------

  virtual fsys::path drive_c() const = 0;
  virtual fsys::path home() const = 0;
  virtual fsys::path runtime_dir() const = 0;
  // The elevation stand-in's state: its record of each elevation and its scripted answer.
  virtual fsys::path elevation_state() const = 0;
  // Where the test keeps the output of what it runs, and the logs of Xvfb and WebKitWebDriver.
  virtual fsys::path logs() const = 0;

  // What every start of the installer gets: the stand-ins first on PATH, the user's folders, drive C:, no
  // telemetry, and the elevation stand-in as the launcher.
  Env installer_env() const {
    return {{"PATH", standins_bin().string() + ":/usr/bin:/bin"},
            {"HOME", home().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"VARNEX_DRIVE_C", drive_c().string()},
            {"ProgramData", "C:\\ProgramData"},
            {"DISABLE_OTLP", "1"},
            {"DISABLE_SENTRY", "1"},
            {winapi::kElevationLauncherVariable, (standins_bin() / "varnex-elevate").string()},
            {"VARNEX_ELEVATION_STATE", elevation_state().string()}};
  }

  std::vector<json> elevations() const { return json_lines(elevation_state() / "elevations.jsonl"); }
  // The answer (and the elevated environment) of the next elevations.
  void control(const json& j) const { std::ofstream(elevation_state() / "control.json") << j.dump(); }

  // ---- Runs -----------------------------------------------------------------------------------------------------

  // Starts a program with exactly this environment (as `nobody` when asked), its output in logs() as
  // `<log_name>.out` and `.err`.
  pid_t spawn(const std::vector<std::string>& argv, const Env& environment, bool as_nobody,
              const std::string& log_name) const {
    return spawn_program(argv, environment, as_nobody, logs() / (log_name + ".out"), logs() / (log_name + ".err"));
  }
  // Runs a program to its end, bounded (killed past the limit).
  Ran run(const std::vector<std::string>& argv, const Env& environment, std::chrono::seconds limit,
          bool as_nobody = false) {
    const std::string name = "run-" + std::to_string(++runs_);
    Ran ran;
    const pid_t pid = spawn(argv, environment, as_nobody, name);
    if (pid < 0) return ran;
    const auto status = end_within(pid, limit);
    if (!status) ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
    ran.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    ran.out = read_text(logs() / (name + ".out"));
    ran.err = read_text(logs() / (name + ".err"));
    return ran;
  }
  // The same for the built installer with these arguments.
  Ran run_installer(const std::vector<std::string>& args, const Env& environment, bool as_nobody,
                    std::chrono::seconds limit = 90s) {
    std::vector<std::string> argv{VARNEX_INSTALLER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment, limit, as_nobody);
  }

  // ---- The window -----------------------------------------------------------------------------------------------

  // An Xvfb display for the program's windows; skips the test without Xvfb.
  void use_display() {
    if (fwt::find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    auto display = fwt::VirtualDisplay::start((logs() / "xvfb.log").string());
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);
  }
  // The display and WebKitWebDriver to drive the window; skips the test without them.
  void use_window() {
    driver_path_ = fwt::find_program("WebKitWebDriver");
    if (driver_path_.empty() || fwt::find_program("Xvfb").empty())
      GTEST_SKIP() << "WebKitWebDriver or Xvfb is not installed (packages webkit2gtk-driver, xvfb)";
    use_display();
  }

  // A WebDriver session on the program (or on a script that starts it) with these arguments and this environment,
  // on the test's display; a window still open is ended first.
  void open_window(const std::string& binary, std::vector<std::string> args, Env environment) {
    end_window();
    const int port = fwt::free_port();
    environment["DISPLAY"] = display_->display();
    environment["VARNEX_AUTOMATION"] = "1";
    const auto log = logs() / ("driver-" + std::to_string(++windows_) + ".log");
    auto child = fwt::ChildProcess::start({driver_path_, "--port=" + std::to_string(port)}, environment, -1,
                                          log.string());
    ASSERT_TRUE(child.ok()) << child.error();
    driver_process_ = std::move(*child);
    driver_ = std::make_unique<fwt::WebDriver>(port);
    ASSERT_TRUE(driver_->wait_ready(60s)) << read_text(log);
    args.insert(args.begin(), "--automation");
    auto session = driver_->new_session({{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}});
    ASSERT_TRUE(session.ok()) << session.error() << read_text(log);
    session_open_ = true;
  }
  void end_window() {
    if (session_open_ && driver_) (void)driver_->delete_session();
    session_open_ = false;
    driver_.reset();
    driver_process_.reset();
  }

  // The value of a page expression ({"ok": …} or {"error": …}); a WebDriver failure fails the test.
  json call(const std::string& expr) {
    json answer = try_call(expr);
    EXPECT_FALSE(answer.contains("webdriver_error")) << answer;
    return answer;
  }
  // Polls a page expression until it gives `want` (any text when empty), within `limit`; the last answer. The
  // page draws after its status arrives, and may be between pages while it is asked.
  json wait_for(const std::string& expr, const std::string& want = "", std::chrono::seconds limit = 60s) {
    json last;
    testing_support::eventually(
        [&] {
          last = try_call(expr);
          return last.contains("ok") && last["ok"].is_string() && (want.empty() || last["ok"] == want);
        },
        limit, 100ms);
    return last;
  }
  // The title of the screen the page shows.
  json wait_for_title(const std::string& title, std::chrono::seconds limit = 60s) {
    return wait_for("document.querySelector('h1')?.textContent", title, limit);
  }
  // A person's click on the first element the selector finds, once it can take one: the page enables a button
  // (Next after the licence is accepted) when it draws again, which a busy machine delays, and the driver
  // refuses a click on it until then ("element not interactable": the click did not happen). Any other refusal
  // fails at once.
  void click(const std::string& css) {
    Status clicked;
    testing_support::eventually(
        [&] {
          auto found = driver_->find_element(css);
          clicked = found.ok() ? driver_->click(*found) : Status(err(found.error()));
          return clicked.ok() || clicked.error().find("element not interactable") == std::string::npos;
        },
        10s, 100ms);
    ASSERT_TRUE(clicked.ok()) << css << ": " << clicked.error();
  }
  // A click on a button that closes the window. When the window is gone before WebKitWebDriver answers, the
  // click's answer is an error although the click happened, so the answer is not the test: what the click must
  // bring about (checked after it) is.
  void click_closing(const std::string& css) {
    auto found = driver_->find_element(css);
    ASSERT_TRUE(found.ok()) << css << ": " << found.error();
    (void)driver_->click(*found);
  }
  // What the window shows, kept in installer-screens/ of the build folder.
  void screenshot(const std::string& name) {
    auto png = driver_->screenshot_png();
    ASSERT_TRUE(png.ok()) << png.error();
    const auto shots = testing_support::binary_dir() / "installer-screens";
    fsys::create_directories(shots);
    std::ofstream(shots / (name + ".png"), std::ios::binary) << *png;
  }

  std::unique_ptr<fwt::VirtualDisplay> display_;
  std::string driver_path_;
  std::unique_ptr<fwt::ChildProcess> driver_process_;
  std::unique_ptr<fwt::WebDriver> driver_;
  bool session_open_ = false;
  std::atomic<int> runs_{0};  // a test may run two at once
  int windows_ = 0;

 private:
  json try_call(const std::string& expr) {
    auto r = driver_->execute_async(settle(expr));
    return r.ok() ? *r : json{{"webdriver_error", r.error()}};
  }
};

// A bare machine in the test's own folder, which an ordinary user writes to as well.
class ProgramTest : public InstallerProgramTest {
 protected:
  void SetUp() override {
    InstallerProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* sub : {"elevation", "c", "home", "x"}) {
      fsys::create_directories(dir_.path() / sub);
      fsys::permissions(dir_.path() / sub, fsys::perms::all);
    }
    fsys::permissions(dir_.path(), fsys::perms::all);
  }

  fsys::path drive_c() const override { return dir_.path() / "c"; }
  fsys::path home() const override { return dir_.path() / "home"; }
  fsys::path runtime_dir() const override { return dir_.path() / "x"; }
  fsys::path elevation_state() const override { return dir_.path() / "elevation"; }
  fsys::path logs() const override { return dir_.path(); }

  testing_support::TempDir dir_;
};

// The bare machine with the window.
class WindowTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(use_window());
  }

  // A session on the installer (or on a script that starts it as `nobody`) with these arguments: the installer's
  // environment, `path_first` ahead on PATH, and `extra_env` over it.
  void open(const std::string& binary, std::vector<std::string> args, const std::string& path_first = "",
            const Env& extra_env = {}) {
    auto env = installer_env();
    if (!path_first.empty()) env["PATH"] = path_first + ":" + env["PATH"];
    for (const auto& [name, value] : extra_env) env[name] = value;
    ASSERT_NO_FATAL_FAILURE(open_window(binary, std::move(args), env));
  }
};

}  // namespace varnex::installer::program_testing
