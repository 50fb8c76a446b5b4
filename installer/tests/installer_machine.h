// The whole installer on a scripted, empty Windows machine, for tests that run the real program: drive C:, the
// registry and the tools' state in the test's own folder; the DISM, wsl.exe, msiexec.exe, shutdown.exe and
// package stand-ins; the image host of the service stand-in; the installer and its signed package in the user's
// Downloads folder; the signed-in user's shell (as `nobody`); an Xvfb display; and the program's window driven
// through WebKitWebDriver. Each test runs in a network namespace of its own, so the machine-wide guard names and
// the service's port never meet another checkout's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/elevation.h"
#include "framework/integration/webdriver.h"
#include "installer/src/shell/image_health.h"
#include "installer/src/shell/reg.h"
#include "installer/src/stage1/enable_wsl.h"
#include "installer/src/stage1/reboot_resume.h"
#include "installer/src/stage1/testing/image_files.h"
#include "installer/src/stage1/testing/scripted_machine.h"

namespace varnex::installer::e2e {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
namespace fwt = framework::testing;
using json = nlohmann::json;

inline constexpr uid_t kNobody = 65534;
inline constexpr const char* kDownloads = "C:\\Users\\ana\\Downloads";
inline constexpr const char* kInstallerWin = "C:\\Users\\ana\\Downloads\\VarnexDesktopInstaller.exe";
inline constexpr const char* kStagedInstallerWin = "C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe";
inline constexpr const char* kPackageName = "Varnex Desktop_3.0.17_x64-setup.exe";
inline constexpr const char* kDesktopExeWin = "C:\\Program Files\\Varnex\\Desktop\\varnex-desktop.exe";
inline constexpr const char* kImageWin = "C:\\ProgramData\\Varnex\\Desktop\\shared\\varnex-vm.wsl.gz";

inline std::string read_text(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<json> json_lines(const fsys::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// The script of WebDriver's "execute async" that settles with the value of a page expression (a promise too).
inline std::string settle(const std::string& expr) {
  return "const done = arguments[arguments.length - 1];"
         "Promise.resolve().then(() => " + expr + ").then("
         "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));";
}

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

class InstallerMachineTest : public ::testing::Test {
 protected:
  // A runtime image the image host serves, made once for all tests of the program (it is above 100 MiB).
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;  // every test skips
    images_ = new testing_support::TempDir();
    ::chmod(images_->path().c_str(), 0755);
    testing::write_gzip_image(images_->path() / "varnex.wsl.gz", 54, kMinImageBytes + 4096);
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace of its own and an ordinary user to act as";
    driver_path_ = fwt::find_program("WebKitWebDriver");
    if (driver_path_.empty() || fwt::find_program("Xvfb").empty())
      GTEST_SKIP() << "WebKitWebDriver or Xvfb is not installed (packages webkit2gtk-driver, xvfb)";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);

    // The folders above the installer's data folder belong to the administrator and only it writes them (the
    // installer checks that before it stages anything there); the signed-in user can reach the drive.
    ::chmod(m_.root().c_str(), 0755);
    ::chmod(m_.drive_c.c_str(), 0755);
    for (const auto& d : {logs(), home(), runtime_dir(), package_state()}) fsys::create_directories(d);
    for (const auto& d : {pipes(), shell_state()}) {
      fsys::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
    }
    // The laid program, run by the user, records itself there too.
    ::chmod(package_state().c_str(), 0777);

    auto display = fwt::VirtualDisplay::start((logs() / "xvfb.log").string());
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);

    service_ = std::make_unique<testing_support::ServiceProcess>();
    ASSERT_TRUE(service_->running());
    service_->post("image", {{"path", (images_->path() / "varnex.wsl.gz").string()}});

    ASSERT_NO_FATAL_FAILURE(lay_installer_and_package());
    ASSERT_NO_FATAL_FAILURE(script_empty_machine());
    ASSERT_NO_FATAL_FAILURE(start_shell());
  }

  void TearDown() override {
    end_window();
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    service_.reset();
    display_.reset();
  }

  // ---- The machine ------------------------------------------------------------------------------------------

  fsys::path logs() const { return m_.root() / "test-logs"; }
  fsys::path home() const { return m_.root() / "home"; }
  fsys::path runtime_dir() const { return m_.root() / "runtime"; }
  fsys::path pipes() const { return m_.root() / "pipes"; }
  fsys::path shell_state() const { return m_.root() / "shell-state"; }
  fsys::path package_state() const { return m_.root() / "package-standin"; }
  static fsys::path standins_bin() { return testing_support::binary_dir() / "standins" / "bin"; }

  // The installer and its signed package in the user's Downloads folder, as the user left them.
  void lay_installer_and_package() {
    const fsys::path installer = m_.host(kInstallerWin);
    fsys::create_directories(installer.parent_path());
    fsys::copy_file(VARNEX_INSTALLER_BINARY, installer);
    fsys::permissions(installer, fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec |
                                     fsys::perms::others_read | fsys::perms::others_exec);
    const fsys::path built = testing_support::binary_dir() / "standins" / "packages" / kPackageName;
    ASSERT_TRUE(fsys::exists(built)) << built;
    const fsys::path package = installer.parent_path() / kPackageName;
    fsys::copy_file(built, package);
    const auto key = testing_support::build_update_key();
    std::ofstream(package.string() + ".sig")
        << testing_support::minisign_sign(key.secret_key, package, {.trusted_comment = "version:3.0.17"});
  }

  // Nothing of ours installed, no distribution, no image, WSL's default version 1, and the two Windows
  // features off: turning each on asks for a restart.
  void script_empty_machine() {
    const auto v1 = run_tool("wsl.exe", {"--set-default-version", "1"});
    ASSERT_EQ(v1.exit_code, 0) << v1.out << v1.err;
    m_.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
    m_.script("dism", {{"enable_exit_codes", {{std::string(kWslFeature), 3010}, {std::string(kVmpFeature), 3010}}}});
  }

  // The environment every program of the machine gets (the installer's, the restart's).
  std::map<std::string, std::string> env() const {
    return {{"PATH", standins_bin().string() + ":/usr/bin:/bin"},
            {"HOME", home().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"DISPLAY", display_ ? display_->display() : ""},
            {"VARNEX_DRIVE_C", m_.drive_c.string()},
            {"VARNEX_REGISTRY_ROOT", (m_.root() / "registry").string()},
            {"VARNEX_WSL_STATE", m_.wsl_state().string()},
            {"VARNEX_TOOLS_STATE", (m_.root() / "tools").string()},
            {"VARNEX_PACKAGE_STANDIN_DIR", package_state().string()},
            {"VARNEX_PIPE_DIR", pipes().string()},
            {"VARNEX_IMAGE_URL", service_ ? service_->url("/windows/varnex.wsl.gz") : ""},
            {"ProgramData", "C:\\ProgramData"},
            {"ProgramFiles", "C:\\Program Files"},
            {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
            {"PUBLIC", "C:\\Users\\Public"},
            {"SystemDrive", "C:"},
            {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"},
            {"DISABLE_OTLP", "1"},
            {"DISABLE_SENTRY", "1"},
            {winapi::kElevationLauncherVariable, (standins_bin() / "varnex-elevate").string()},
            {"VARNEX_ELEVATION_STATE", (m_.root() / "elevation").string()}};
  }

  // Starts a program with exactly this environment (as `nobody` when asked), output kept in the test's logs.
  pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& environment, bool as_nobody,
              const std::string& log_name) {
    if (as_nobody) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    std::vector<std::string> env_text;
    for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env_text) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const auto out = logs() / (log_name + ".out");
    const auto err = logs() / (log_name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // Runs a program to its end, bounded (killed past the limit).
  Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
          std::chrono::seconds limit, bool as_nobody = false) {
    const std::string name = "run-" + std::to_string(++runs_);
    Ran ran;
    const pid_t pid = spawn(argv, environment, as_nobody, name);
    if (pid < 0) return ran;
    int status = 0;
    if (!testing_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 50ms)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
    }
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = read_text(logs() / (name + ".out"));
    ran.err = read_text(logs() / (name + ".err"));
    return ran;
  }
  Ran run_tool(const std::string& tool, const std::vector<std::string>& args, std::chrono::seconds limit = 60s) {
    std::vector<std::string> argv{(standins_bin() / tool).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env(), limit);
  }

  // The signed-in user's shell: `nobody`, with that user's own environment.
  void start_shell() {
    shell_ = spawn({(standins_bin() / "varnex-shell").string()},
                   {{"PATH", standins_bin().string() + ":/usr/bin:/bin"},
                    {"HOME", "/nonexistent"},
                    {"VARNEX_PIPE_DIR", pipes().string()},
                    {"VARNEX_SHELL_STATE", shell_state().string()},
                    {"VARNEX_DRIVE_C", m_.drive_c.string()},
                    {"VARNEX_PACKAGE_STANDIN_DIR", package_state().string()}},
                   true, "shell");
    ASSERT_GT(shell_, 0);
    ASSERT_TRUE(testing_support::eventually([&] { return read_text(logs() / "shell.out") == "listening\n"; }, 30s))
        << read_text(logs() / "shell.err");
  }
  std::vector<json> shell_starts() const { return json_lines(shell_state() / "starts.jsonl"); }
  std::vector<json> app_runs() const { return json_lines(package_state() / "app-runs.log"); }
  std::vector<json> package_runs() const { return json_lines(package_state() / "invocations.log"); }

  std::optional<std::string> desktop_value(std::string_view name) const { return m_.hklm(kDesktopKey, name); }
  std::optional<std::string> runonce() const { return m_.hklm(kRunOnceKey, kRunOnceValueName); }
  fsys::path resume_marker() const { return m_.data_dir() / "stage1-resume.json"; }
  fsys::path last_error_file() const { return m_.data_dir() / "stage1-last-error.json"; }

  // The processes running the program at this host path.
  static std::vector<pid_t> processes_of(const fsys::path& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const auto exe = fsys::read_symlink(e.path() / "exe", link_ec);
      if (!link_ec && exe == program) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
  }

  // A restart: the pending features become enabled. The next logon's RunOnce command is left to the caller.
  void complete_pending_features() {
    std::map<std::string, std::string> states;
    for (const char* f : {kWslFeature.data(), kVmpFeature.data()}) {
      const std::string now = m_.feature(f);
      states[f] = now == "Enable Pending" ? "Enabled" : now;
    }
    m_.set_features(states);
  }

  // The run logs of stage 1 (those that started a reconcile), the fresh run's first.
  std::vector<std::string> stage1_logs() const {
    std::vector<std::pair<std::string, std::string>> found;  // (first reconcile line, text)
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(m_.data_dir() / "logs", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("stage1-") || !name.ends_with(".log")) continue;
      const std::string text = read_text(e.path());
      const auto at = text.find("reconcile start (");
      if (at == std::string::npos) continue;
      found.emplace_back(text.substr(at, text.find('\n', at) - at), text);
    }
    // "resume=false" sorts before "resume=true".
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  // ---- The window ---------------------------------------------------------------------------------------------

  // A WebDriver session on the program at this host path with these arguments.
  void open_window(const fsys::path& binary, std::vector<std::string> args) {
    end_window();
    const int port = fwt::free_port();
    auto environment = env();
    environment["VARNEX_AUTOMATION"] = "1";
    const auto log = logs() / ("driver-" + std::to_string(++windows_) + ".log");
    auto child = fwt::ChildProcess::start({driver_path_, "--port=" + std::to_string(port)}, environment, -1, log.string());
    ASSERT_TRUE(child.ok()) << child.error();
    driver_process_ = std::move(*child);
    driver_ = std::make_unique<fwt::WebDriver>(port);
    ASSERT_TRUE(driver_->wait_ready(60s)) << read_text(log);
    args.insert(args.begin(), "--automation");
    auto session =
        driver_->new_session({{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}});
    ASSERT_TRUE(session.ok()) << session.error() << read_text(log);
    session_open_ = true;
  }
  void end_window() {
    if (session_open_ && driver_) (void)driver_->delete_session();
    session_open_ = false;
    driver_.reset();
    driver_process_.reset();
  }

  json call(const std::string& expr) {
    auto r = driver_->execute_async(settle(expr));
    return r.ok() ? *r : json{{"webdriver_error", r.error()}};
  }
  // Polls a page expression until it gives `want` (any text when empty), within `limit`; the last answer.
  json wait_for(const std::string& expr, const std::string& want = "", std::chrono::seconds limit = 60s) {
    json last;
    testing_support::eventually(
        [&] {
          last = call(expr);
          return last.contains("ok") && last["ok"].is_string() && (want.empty() || last["ok"] == want);
        },
        limit, 100ms);
    return last;
  }
  // The title of the screen the page shows.
  json wait_for_title(const std::string& title, std::chrono::seconds limit = 60s) {
    return wait_for("document.querySelector('h1')?.textContent", title, limit);
  }
  // A person's click on the first element the selector finds.
  void click(const std::string& css) {
    auto found = driver_->find_element(css);
    ASSERT_TRUE(found.ok()) << css << ": " << found.error();
    auto clicked = driver_->click(*found);
    ASSERT_TRUE(clicked.ok()) << css << ": " << clicked.error();
  }
  // What the window shows, kept in installer-screens/ of the build folder.
  void screenshot(const std::string& name) {
    auto png = driver_->screenshot_png();
    ASSERT_TRUE(png.ok()) << png.error();
    const auto shots = testing_support::binary_dir() / "installer-screens";
    fsys::create_directories(shots);
    std::ofstream(shots / (name + ".png"), std::ios::binary) << *png;
  }

  scripted::ServicingMachine m_;
  std::unique_ptr<testing_support::ServiceProcess> service_;
  std::unique_ptr<fwt::VirtualDisplay> display_;
  std::string driver_path_;
  std::unique_ptr<fwt::ChildProcess> driver_process_;
  std::unique_ptr<fwt::WebDriver> driver_;
  bool session_open_ = false;
  pid_t shell_ = -1;
  int runs_ = 0;
  int windows_ = 0;
  static inline testing_support::TempDir* images_ = nullptr;
};

}  // namespace varnex::installer::e2e
