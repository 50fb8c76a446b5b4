// VarnexDesktopInstaller as the desktop program's uninstaller, run as a program: a call in NSIS's language passed
// through to uninstall.exe, the relocated copy in its administrator-only folder, and the whole end-to-end removal
// of an ordinary user's start through the elevation stand-in under Xvfb. Each test runs in a network namespace
// of its own, so the installer's machine-wide guard names never meet another checkout's tests.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/winapi/registry.h"
#include "installer/tests/program_fixture.h"

namespace varnex::installer {
namespace {

using namespace program_testing;
namespace reg = winapi::registry;

constexpr const char* kUninstallEntry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnex Desktop";

// The desktop program installed in the test's own folder, with the uninstaller's and taskkill's stand-ins.
class UninstallProgramTest : public InstallerProgramTest {
 protected:
  void SetUp() override {
    InstallerProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* sub : {"elevation", "c/Users/ana/AppData/Local/Temp", "home", "x", "uninstaller", "taskkill"})
      fsys::create_directories(dir_.path() / sub);
    fsys::permissions(dir_.path(), fsys::perms::all);

    // The package's installation: the program, the uninstaller stand-in, InstallDir, the entry, the markers.
    const auto install = drive_c() / "Program Files" / "Varnex" / "Desktop";
    fsys::create_directories(install);
    fsys::copy_file(standins_bin() / "varnex-uninstall-standin", install / "uninstall.exe");
    fsys::copy_file("/bin/sleep", install / "varnex-desktop.exe");
    fsys::create_directories(drive_c() / "Users" / "ana" / "AppData" / "Local" / "Varnex" / "Data");
    std::ofstream(drive_c() / "Users" / "ana" / "AppData" / "Local" / "Varnex" / "Data" / "store.json") << "{}";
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
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(dir_.path()));
  }

  fsys::path drive_c() const override { return dir_.path() / "c"; }
  fsys::path home() const override { return dir_.path() / "home"; }
  fsys::path runtime_dir() const override { return dir_.path() / "x"; }
  fsys::path elevation_state() const override { return dir_.path() / "elevation"; }
  fsys::path logs() const override { return logs_.path(); }
  fsys::path data() const { return drive_c() / "ProgramData" / "Varnex" / "Desktop"; }

  // The installer's environment with the installed program's registry, folders and stand-ins.
  Env env() const {
    auto environment = installer_env();
    environment["VARNEX_REGISTRY_ROOT"] = (dir_.path() / "registry").string();
    environment["ProgramFiles"] = "C:\\Program Files";
    environment["LOCALAPPDATA"] = "C:\\Users\\ana\\AppData\\Local";
    environment["TEMP"] = "C:\\Users\\ana\\AppData\\Local\\Temp";
    environment["VARNEX_UNINSTALL_STANDIN_DIR"] = (dir_.path() / "uninstaller").string();
    environment["VARNEX_TASKKILL_STATE"] = (dir_.path() / "taskkill").string();
    return environment;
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
};

TEST_F(UninstallProgramTest, NsisCallsPassThroughWithExactlyTheirArguments) {
  std::ofstream(dir_.path() / "uninstaller" / "control.json") << R"({"exit_code": 3})";
  const Ran ran = run_installer({"--uninstall", " /S ", "--base-url=http://localhost:1", "--e2e-auto-confirm-uninstall",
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

  fsys::remove(drive_c() / "Program Files" / "Varnex" / "Desktop" / "uninstall.exe");
  const Ran missing = run_installer({"--uninstall", "/S"}, env(), false);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("[uninstall] passthrough: uninstall.exe not found\n"), std::string::npos) << missing.err;
}

// A lower-case /s is not NSIS's: the elevated process relocates (no display here, so the copy's window cannot
// open and it ends with 101, which the parent passes on).
TEST_F(UninstallProgramTest, LowerCaseSRelocatesIntoAnAdministratorOnlyFolder) {
  const Ran ran = run_installer({"--uninstall", "/s"}, env(), false);
  EXPECT_EQ(ran.exit_code, 101) << ran.err;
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
    ASSERT_NO_FATAL_FAILURE(use_display());
  }
  void TearDown() override {
    if (app_ > 0) {
      ::kill(app_, SIGKILL);
      ::waitpid(app_, nullptr, 0);
    }
    UninstallProgramTest::TearDown();
  }
  // The elevated start gets this environment (an elevated process gets the administrator's, not its starter's).
  void accept_elevation() const {
    json environment = env();
    environment["DISPLAY"] = display_->display();
    control({{"answer", "accept"}, {"environment", environment}});
  }
  // The desktop program, running as the ordinary user.
  void start_app() {
    const auto exe = drive_c() / "Program Files" / "Varnex" / "Desktop" / "varnex-desktop.exe";
    app_ = spawn({exe.string(), "600"}, env(), true, "app");
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(testing_support::eventually(
        [&] { return read_text("/proc/" + std::to_string(app_) + "/cmdline").starts_with(exe.string()); }, 10s));
  }
  pid_t app_ = -1;
};

TEST_F(UninstallEndToEndTest, AnOrdinaryUsersAutoConfirmedUninstallRemovesEverything) {
  accept_elevation();
  hand_to_nobody();
  ASSERT_NO_FATAL_FAILURE(start_app());
  const Ran ran = run_installer({"--uninstall", "--e2e-auto-confirm-uninstall", "--e2e-delete-app-data"}, env(), true, 120s);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;

  const auto elevated = elevations();
  ASSERT_EQ(elevated.size(), 1u);
  EXPECT_EQ(elevated[0]["wait"], true);
  EXPECT_EQ(elevated[0]["args"], json({"--uninstall", "--e2e-auto-confirm-uninstall", "--e2e-delete-app-data"}));

  // The copy ran from a folder only the (elevated) user owns and writes; nothing went to TEMP.
  const auto dirs = relocation_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(dirs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(fsys::exists(dirs[0] / "VarnexDesktopUninstall.exe"));
  EXPECT_TRUE(fsys::is_empty(drive_c() / "Users" / "ana" / "AppData" / "Local" / "Temp"));

  int status = 0;
  EXPECT_TRUE(testing_support::eventually([&] { return ::waitpid(app_, &status, WNOHANG) == app_; }, 10s))
      << "the running program was ended";
  app_ = -1;
  const auto runs = uninstaller_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({"/S", "/DELETEAPPDATA"}));
  EXPECT_FALSE(fsys::exists(drive_c() / "Program Files" / "Varnex" / "Desktop"));
  EXPECT_FALSE(fsys::exists(drive_c() / "Users" / "ana" / "AppData" / "Local" / "Varnex" / "Data"));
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
  const Ran ran = run_installer({"--uninstall", "--e2e-auto-confirm-uninstall"}, env(), true, 120s);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  const auto dirs = relocation_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const json last = json::parse(read_text(dirs[0] / "stage1-last-error.json"));
  EXPECT_EQ(last["message"], "uninstaller failed with exit code 2");
  EXPECT_EQ(last["phase"], "uninstall_run_nsis");
}

// The uninstall window as a person uses it, on the installed program, already elevated.
class UninstallWindowTest : public UninstallProgramTest {
 protected:
  void SetUp() override {
    UninstallProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(use_window());
  }
};

// An uninstaller that never ends is killed at the run's limit; the run fails with the limit in its text while the
// window goes on answering, and its retry starts the uninstaller again.
TEST_F(UninstallWindowTest, AHungUninstallerIsEndedAtItsLimitAndTheWindowStaysUsable) {
  std::ofstream(dir_.path() / "uninstaller" / "control.json") << R"({"delay_ms": 600000})";
  ASSERT_NO_FATAL_FAILURE(open_window(VARNEX_INSTALLER_BINARY,
                                      {"--uninstall", "--relocated", "--e2e-uninstaller-timeout-secs=2"}, env()));
  ASSERT_EQ(wait_for_title("Uninstall Varnex Desktop"), (json{{"ok", "Uninstall Varnex Desktop"}}));
  ASSERT_NO_FATAL_FAILURE(click("[data-confirm-uninstall]"));
  ASSERT_TRUE(testing_support::eventually([&] { return uninstaller_runs().size() == 1; }, 30s, 100ms));
  const auto clicked = std::chrono::steady_clock::now();
  const int hung = uninstaller_runs()[0]["pid"].get<int>();
  // While the uninstaller hangs the window answers.
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|title')"), (json{{"ok", "Varnex Desktop Uninstaller"}}));

  const std::string text = "timed out after 2s waiting for the uninstaller to finish";
  ASSERT_EQ(wait_for("document.querySelector('[data-footer=error]') ? 'shown' : null", "shown", 60s),
            (json{{"ok", "shown"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 1500ms);
  EXPECT_EQ(call(fmt::format("document.body.innerText.includes({})", json(text).dump())), (json{{"ok", true}}));
  EXPECT_NE(::kill(hung, 0), 0) << "the hung uninstaller was ended";
  ASSERT_NO_FATAL_FAILURE(screenshot("uninstall-timed-out"));

  // The window is still the person's: its retry runs the uninstaller again, which is ended the same way.
  ASSERT_NO_FATAL_FAILURE(click("[data-footer=error] button"));
  ASSERT_TRUE(testing_support::eventually([&] { return uninstaller_runs().size() == 2; }, 30s, 100ms));
  const int second = uninstaller_runs()[1]["pid"].get<int>();
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(second, 0) != 0; }, 60s, 100ms));
  ASSERT_EQ(wait_for("document.querySelector('[data-footer=error]') ? 'shown' : null", "shown", 60s),
            (json{{"ok", "shown"}}));
}

}  // namespace
}  // namespace varnex::installer
