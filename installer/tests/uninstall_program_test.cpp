// VarnexDesktopInstaller as the desktop program's uninstaller, run as a program: a call in NSIS's language passed
// through to uninstall.exe, the relocated copy in its administrator-only folder, and the whole end-to-end removal
// of an ordinary user's start through the elevation stand-in under Xvfb. Each test runs in a network namespace
// of its own, so the installer's machine-wide guard names never meet another checkout's tests.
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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/elevation.h"
#include "common/winapi/registry.h"
#include "framework/integration/webdriver.h"

namespace varnex::installer {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
namespace reg = winapi::registry;
using json = nlohmann::json;

constexpr uid_t kNobody = 65534;
constexpr const char* kUninstallEntry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnex Desktop";

std::string read_text(const fsys::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<json> json_lines(const fsys::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

class UninstallProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace of its own and an ordinary user to act as";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);
    for (const char* sub : {"elevation", "c/Users/ana/AppData/Local/Temp", "home", "x", "uninstaller", "taskkill"})
      fsys::create_directories(dir_.path() / sub);
    fsys::permissions(dir_.path(), fsys::perms::all);

    // The package's installation: the program, the uninstaller stand-in, InstallDir, the entry, the markers.
    const auto install = c() / "Program Files" / "Varnex" / "Desktop";
    fsys::create_directories(install);
    fsys::copy_file(bin() / "varnex-uninstall-standin", install / "uninstall.exe");
    fsys::copy_file("/bin/sleep", install / "varnex-desktop.exe");
    fsys::create_directories(c() / "Users" / "ana" / "AppData" / "Local" / "Varnex" / "Data");
    std::ofstream(c() / "Users" / "ana" / "AppData" / "Local" / "Varnex" / "Data" / "store.json") << "{}";
    const reg::Registry store(dir_.path() / "registry");
    auto key = store.create_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop");
    ASSERT_TRUE(key.ok());
    for (const char* v : {"Stage1Done", "BootstrapperPath", "SetupVersion", "MasterVersion", "WslImagePath"})
      ASSERT_TRUE(key->set_value(v, reg::Value::string("x")).ok());
    ASSERT_TRUE(key->set_value("InstallDir", reg::Value::string("C:\\Program Files\\Varnex\\Desktop")).ok());
    auto entry = store.create_key(reg::Hive::LocalMachine, kUninstallEntry);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(entry->set_value("InstallLocation", reg::Value::string("C:\\Program Files\\Varnex\\Desktop")).ok());
  }

  // Everything of the test belongs to the ordinary user, whose elevated self is root in a namespace of its own.
  void hand_to_nobody() const {
    const std::string cmd = "chown -R 65534:65534 '" + dir_.path().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  fsys::path c() const { return dir_.path() / "c"; }
  fsys::path data() const { return c() / "ProgramData" / "Varnex" / "Desktop"; }
  static fsys::path bin() { return testing_support::binary_dir() / "standins" / "bin"; }

  std::map<std::string, std::string> env() const {
    return {{"PATH", bin().string() + ":/usr/bin:/bin"},
            {"HOME", (dir_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "x").string()},
            {"VARNEX_DRIVE_C", c().string()},
            {"VARNEX_REGISTRY_ROOT", (dir_.path() / "registry").string()},
            {"ProgramData", "C:\\ProgramData"},
            {"ProgramFiles", "C:\\Program Files"},
            {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"},
            {"TEMP", "C:\\Users\\ana\\AppData\\Local\\Temp"},
            {"VARNEX_UNINSTALL_STANDIN_DIR", (dir_.path() / "uninstaller").string()},
            {"VARNEX_TASKKILL_STATE", (dir_.path() / "taskkill").string()},
            {"DISABLE_OTLP", "1"},
            {"DISABLE_SENTRY", "1"},
            {winapi::kElevationLauncherVariable, (bin() / "varnex-elevate").string()},
            {"VARNEX_ELEVATION_STATE", (dir_.path() / "elevation").string()}};
  }

  pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env, bool as_nobody,
              const fsys::path& out, const fsys::path& err) const {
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
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // Runs the installer to its end, bounded.
  Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, bool as_nobody,
          std::chrono::seconds limit = 90s) {
    std::vector<std::string> argv{VARNEX_INSTALLER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = logs_.path() / ("out-" + std::to_string(++runs_));
    const auto err = logs_.path() / ("err-" + std::to_string(runs_));
    const pid_t pid = spawn(argv, env, as_nobody, out, err);
    Ran ran;
    if (pid < 0) return ran;
    int status = 0;
    if (!testing_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the installer did not end within " << limit.count() << " s";
    }
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = read_text(out);
    ran.err = read_text(err);
    return ran;
  }

  std::vector<json> uninstaller_runs() const { return json_lines(dir_.path() / "uninstaller" / "invocations.log"); }
  std::vector<fsys::path> relocation_dirs() const {
    std::vector<fsys::path> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(data(), ec))
      if (e.path().filename().string().starts_with("varnex-uninstall-")) out.push_back(e.path());
    return out;
  }

  testing_support::TempDir dir_;
  testing_support::TempDir logs_;
  int runs_ = 0;
};

TEST_F(UninstallProgramTest, NsisCallsPassThroughWithExactlyTheirArguments) {
  std::ofstream(dir_.path() / "uninstaller" / "control.json") << R"({"exit_code": 3})";
  const Ran ran = run({"--uninstall", " /S ", "--base-url=http://localhost:1", "--e2e-auto-confirm-uninstall",
                       "--e2e-delete-app-data", "--e2e-verify-lag-ticks=3", "_?=C:\\x"},
                      env(), false);
  EXPECT_EQ(ran.exit_code, 3) << ran.err;
  const auto runs = uninstaller_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({" /S ", "_?=C:\\x"}));
  EXPECT_NE(ran.err.find("[uninstall] passthrough -> C:\\Program Files\\Varnex\\Desktop\\uninstall.exe [\" /S \", "
                         "\"_?=C:\\x\"]\n"),
            std::string::npos)
      << ran.err;
  EXPECT_TRUE(relocation_dirs().empty()) << "no relocation, no window";

  fsys::remove(c() / "Program Files" / "Varnex" / "Desktop" / "uninstall.exe");
  const Ran missing = run({"--uninstall", "/S"}, env(), false);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("[uninstall] passthrough: uninstall.exe not found\n"), std::string::npos) << missing.err;
}

// A lower-case /s is not NSIS's: the elevated process relocates (no display here, so the copy's window cannot
// open and it ends with 1, which the parent passes on).
TEST_F(UninstallProgramTest, LowerCaseSRelocatesIntoAnAdministratorOnlyFolder) {
  const Ran ran = run({"--uninstall", "/s"}, env(), false);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_TRUE(uninstaller_runs().empty());
  const auto dirs = relocation_dirs();
  ASSERT_EQ(dirs.size(), 1u) << ran.err;
  struct stat st {};
  ASSERT_EQ(::lstat(dirs[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(fsys::exists(dirs[0] / "VarnexDesktopUninstall.exe"));
  EXPECT_NE(ran.err.find("relocating uninstaller to " + (dirs[0] / "VarnexDesktopUninstall.exe").string() +
                         " (args [\"--uninstall\", \"/s\", \"--relocated\"])"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find("relocation failed"), std::string::npos) << ran.err;
}

class UninstallEndToEndTest : public UninstallProgramTest {
 protected:
  void SetUp() override {
    UninstallProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (framework::testing::find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    auto display = framework::testing::VirtualDisplay::start((logs_.path() / "xvfb.log").string());
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);
  }
  void TearDown() override {
    if (app_ > 0) {
      ::kill(app_, SIGKILL);
      ::waitpid(app_, nullptr, 0);
    }
    display_.reset();
  }
  // The elevated start gets this environment (an elevated process gets the administrator's, not its starter's).
  void accept_elevation() const {
    json environment = env();
    environment["DISPLAY"] = display_->display();
    std::ofstream(dir_.path() / "elevation" / "control.json")
        << json({{"answer", "accept"}, {"environment", environment}}).dump();
  }
  // The desktop program, running as the ordinary user.
  void start_app() {
    const auto exe = c() / "Program Files" / "Varnex" / "Desktop" / "varnex-desktop.exe";
    app_ = spawn({exe.string(), "600"}, env(), true, logs_.path() / "app.out", logs_.path() / "app.err");
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(testing_support::eventually(
        [&] { return read_text("/proc/" + std::to_string(app_) + "/cmdline").starts_with(exe.string()); }, 10s));
  }
  std::unique_ptr<framework::testing::VirtualDisplay> display_;
  pid_t app_ = -1;
};

TEST_F(UninstallEndToEndTest, AnOrdinaryUsersAutoConfirmedUninstallRemovesEverything) {
  accept_elevation();
  hand_to_nobody();
  ASSERT_NO_FATAL_FAILURE(start_app());
  const Ran ran = run({"--uninstall", "--e2e-auto-confirm-uninstall", "--e2e-delete-app-data"}, env(), true, 120s);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;

  const auto elevations = json_lines(dir_.path() / "elevation" / "elevations.jsonl");
  ASSERT_EQ(elevations.size(), 1u);
  EXPECT_EQ(elevations[0]["wait"], true);
  EXPECT_EQ(elevations[0]["args"], json({"--uninstall", "--e2e-auto-confirm-uninstall", "--e2e-delete-app-data"}));

  // The copy ran from a folder only the (elevated) user owns and writes; nothing went to TEMP.
  const auto dirs = relocation_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(dirs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(fsys::exists(dirs[0] / "VarnexDesktopUninstall.exe"));
  EXPECT_TRUE(fsys::is_empty(c() / "Users" / "ana" / "AppData" / "Local" / "Temp"));

  int status = 0;
  EXPECT_TRUE(testing_support::eventually([&] { return ::waitpid(app_, &status, WNOHANG) == app_; }, 10s))
      << "the running program was ended";
  app_ = -1;
  const auto runs = uninstaller_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({"/S", "/DELETEAPPDATA"}));
  EXPECT_FALSE(fsys::exists(c() / "Program Files" / "Varnex" / "Desktop"));
  EXPECT_FALSE(fsys::exists(c() / "Users" / "ana" / "AppData" / "Local" / "Varnex" / "Data"));
  const reg::Registry store(dir_.path() / "registry");
  auto key = store.open_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop");
  ASSERT_TRUE(key.ok());
  for (const char* v : {"Stage1Done", "BootstrapperPath", "SetupVersion", "MasterVersion", "WslImagePath", "InstallDir"})
    EXPECT_FALSE(key->query_value(v).ok()) << v;
  EXPECT_FALSE(store.open_key(reg::Hive::LocalMachine, kUninstallEntry).ok());

  // The diagnostics live in the relocation folder: the final record, and no last error anywhere.
  std::string log;
  for (const auto& e : fsys::directory_iterator(dirs[0] / "logs")) log += read_text(e.path());
  EXPECT_NE(log.find("stage=uninstalling 100%/100% step=2/3 reboot=false done=true class= result= :: Varnex Desktop "
                     "and all local data have been removed."),
            std::string::npos)
      << log;
  EXPECT_FALSE(fsys::exists(dirs[0] / "stage1-last-error.json"));
  EXPECT_FALSE(fsys::exists(data() / "stage1-last-error.json"));
}

TEST_F(UninstallEndToEndTest, AFailingUninstallerLeavesItsLastError) {
  accept_elevation();
  std::ofstream(dir_.path() / "uninstaller" / "control.json") << R"({"exit_code": 2})";
  hand_to_nobody();
  const Ran ran = run({"--uninstall", "--e2e-auto-confirm-uninstall"}, env(), true, 120s);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  const auto dirs = relocation_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const json last = json::parse(read_text(dirs[0] / "stage1-last-error.json"));
  EXPECT_EQ(last["message"], "uninstaller failed with exit code 2");
  EXPECT_EQ(last["phase"], "uninstall_run_nsis");
}

}  // namespace
}  // namespace varnex::installer
