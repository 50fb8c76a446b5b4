// Stage 1 through the real installer program on a scripted machine: the outcomes of a run that its window starts
// by itself (`--stage1`, forced auto-exit under Xvfb) on a healthy machine, from an older version, with a package
// that fails or lays nothing, and without administrator rights; and a machine without WSL prepared through the
// window's `install_wsl`, restarted, and resumed by the staged copy of the installer through the elevation
// launcher. On a machine an ordinary user shares: the data folder the user made first, the user's endpoint
// settings, the WSL update package beside the installer, and the guard's names taken by the user.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "common/testing/name_squatter.h"
#include "common/testing/service_process.h"
#include "common/text/decode.h"
#include "common/winapi/named_mutex.h"
#include "installer/src/base/guards.h"
#include "installer/tests/elevation_service.h"
#include "installer/tests/installer_machine.h"

namespace varnex::installer {
namespace {

using namespace program_testing;

constexpr const char* kGivingUp =
    "Setup could not complete \"Install Varnex Desktop\" after 6 attempts. The Varnex Desktop installer ran but the "
    "application files are still missing or the wrong version. Remaining steps: Install Varnex Desktop, Finalize "
    "installation.";

// The record part of the diagnostic log's lines ("phase=… stage=… :: message"), oldest first.
std::vector<std::string> record_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (const auto at = line.find("] phase="); at != std::string::npos) out.push_back(line.substr(at + 2));
  return out;
}
std::string phase_of(const std::string& record) { return record.substr(6, record.find(' ') - 6); }
std::string message_of(const std::string& record) {
  const auto at = record.find(" :: ");
  return at == std::string::npos ? std::string() : record.substr(at + 4);
}



class Stage1ProgramTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fsys::create_directories(package_state());
    fsys::permissions(package_state(), fsys::perms::all);
  }

  // The machine's environment, as the installer and the tools it starts see it.
  Env machine_env() const {
    auto env = installer_env();
    env["VARNEX_DRIVE_C"] = m_.drive_c.string();
    add_machine_env(env, m_, package_state());
    env["DISPLAY"] = display_->display();
    return env;
  }
  fsys::path package_state() const { return m_.root() / "package"; }

  // Everything in place, the desktop program at `version` (none: not installed, no markers).
  void healthy_machine(std::optional<std::string> version) {
    ASSERT_NO_FATAL_FAILURE(lay_installer_and_package(m_));
    ASSERT_EQ(m_.run("wsl.exe", {"--set-default-version", "2"}).exit_code(), 0);
    const fsys::path image = m_.host(kImageWin);
    fsys::create_directories(image.parent_path());
    testing::write_gzip_image(image, 7, kMinImageBytes + 4096);
    set_desktop("WslImagePath", kImageWin);
    if (!version) return;
    m_.put_file(kDesktopExeWin, "MZ varnex-desktop " + *version, 0755);
    set_desktop("InstallDir", "C:\\Program Files\\Varnex\\Desktop");
    set_desktop("SetupVersion", *version);
    set_desktop("MasterVersion", *version);
    set_desktop("BootstrapperPath", kInstallerWin);
    set_desktop("Stage1Done", "1");
  }
  void set_desktop(std::string_view name, std::string_view value) const {
    m_.set_string(winapi::registry::Hive::LocalMachine, kDesktopKey, name, value);
  }
  std::optional<std::string> desktop(std::string_view name) const { return m_.hklm(kDesktopKey, name); }

  // A `--stage1` start of the placed installer whose page starts the run; the process ends with the run.
  Ran start(std::vector<std::string> args, bool as_nobody = false) {
    auto env = machine_env();
    env["VARNEX_UI_AUTO_EXIT_MS"] = "0";
    args.insert(args.begin(), {m_.host(kInstallerWin).string(), "--stage1"});
    return run(args, env, 240s, as_nobody);
  }

  // The record lines of the diagnostic logs written since the last call.
  std::vector<std::string> new_records() {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<fsys::path> files;
    for (const auto& e : fsys::directory_iterator(m_.data_dir() / "logs", ec))
      if (e.path().filename().string().starts_with("stage1-")) files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const fsys::path& a, const fsys::path& b) {
      std::error_code e1, e2;
      return fsys::last_write_time(a, e1) < fsys::last_write_time(b, e2);
    });
    for (const auto& f : files) {
      const auto records = record_lines(read_text(f));
      std::size_t& seen = seen_records_[f];
      for (std::size_t i = seen; i < records.size(); ++i) out.push_back(records[i]);
      seen = std::max(seen, records.size());
    }
    return out;
  }

  // The processes of programs that lie on this machine's drive (the installer and its staged copy).
  std::vector<pid_t> machine_processes() const {
    return processes_where([&](const fsys::path& exe) { return exe.string().starts_with(m_.root().string() + "/"); });
  }
  // What a restart does to them.
  void end_machine_processes() const {
    for (const pid_t pid : machine_processes()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(testing_support::eventually([&] { return machine_processes().empty(); }, 30s));
  }
  void TearDown() override {
    WindowTest::TearDown();
    end_machine_processes();
  }

  // The machine's folders as on Windows: the administrators' own, except ProgramData, where everyone may add
  // folders (root's, sticky), and the user's Downloads and profile.
  void shared_machine_folders() const {
    ::chmod(m_.root().c_str(), 0755);
    for (const char* folder : {"C:\\", "C:\\Users", "C:\\ProgramData"}) {
      fsys::create_directories(m_.host(folder));
      ::chmod(m_.host(folder).c_str(), 0755);
    }
    ::chmod(m_.host("C:\\ProgramData").c_str(), 01777);
    for (const char* folder : {"C:\\Users\\ana", kDownloads}) {
      fsys::create_directories(m_.host(folder));
      ASSERT_EQ(::chown(m_.host(folder).c_str(), kNobody, kNobody), 0);
      ::chmod(m_.host(folder).c_str(), 0755);
    }
  }
  // A machine whose Windows is too old for WSL 2: every run is blocked by the preflight at once, after it wrote
  // its log, its web view's data and its last error.
  void too_old_machine() {
    ASSERT_NO_FATAL_FAILURE(lay_installer_and_package(m_));
    m_.set_string(winapi::registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                  "CurrentBuildNumber", "18361");
    ASSERT_NO_FATAL_FAILURE(shared_machine_folders());
  }
  // The ordinary user starts the installer from Downloads; the administrator accepts its elevated relaunch (the
  // elevated run gets the machine's environment and ends by itself). Returns once the elevated run ended too.
  Ran start_as_user(std::vector<std::string> args, const Env& user_extra = {}) {
    auto elevated = machine_env();
    elevated["VARNEX_UI_AUTO_EXIT_MS"] = "0";
    ElevationService service(dir_.path() / "elevation-spool", dir_.path() / "elevation",
                             [&] { control({{"answer", "accept"}, {"environment", json(elevated)}}); });
    auto user = machine_env();
    user[winapi::kElevationLauncherVariable] = service.launcher().string();
    for (const auto& [name, value] : user_extra) user[name] = value;
    args.insert(args.begin(), {m_.host(kInstallerWin).string(), "--stage1"});
    const Ran ran = run(args, user, 120s, true);
    EXPECT_TRUE(testing_support::eventually([&] { return machine_processes().empty(); }, 120s))
        << "the elevated run did not end";
    // A process of the machine's may end a moment before what it held goes; the next run looks for both.
    EXPECT_TRUE(testing_support::eventually([&] { return setup_let_go(); }, 60s))
        << "the setup guard or the machine lock is still held after the elevated run ended:\n"
        << process_list();
    return ran;
  }
  // Whether no process holds the machine-wide setup guard or the setup's machine lock.
  bool setup_let_go() const {
    if (winapi::named_mutex_holder(std::string("Global\\") + std::string(kSetupGuard))) return false;
    const fsys::path lock = m_.data_dir() / (std::string(kSetupGuard) + ".lock");
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  static std::string process_list() {
    std::string out;
    for (const pid_t pid : processes_where([](const fsys::path&) { return true; }))
      out += std::to_string(pid) + " " + read_text(fsys::path("/proc") / std::to_string(pid) / "cmdline") + "\n";
    return out;
  }
  // Every diagnostic log of the runs, in no particular order.
  std::string all_logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(m_.data_dir() / "logs", ec)) out += read_text(e.path());
    return out;
  }

  std::vector<json> package_runs() const { return json_lines(package_state() / "invocations.log"); }
  std::optional<json> last_error_file() const {
    const fsys::path p = m_.data_dir() / "stage1-last-error.json";
    if (!fsys::exists(p)) return std::nullopt;
    return json::parse(read_text(p));
  }

  scripted::ServicingMachine m_;
  std::map<fsys::path, std::size_t> seen_records_;
};

TEST_F(Stage1ProgramTest, AHealthyMachineIsOnlyDiagnosedAndFinishedAndARepairRunSaysSo) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine("3.0.17"));
  const Ran ran = start({});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_NE(ran.out.find("[stage1] forced auto-exit (VARNEX_UI_AUTO_EXIT_MS, error=false)"), std::string::npos) << ran.out;
  auto records = new_records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
  EXPECT_EQ(phase_of(records[0]), "diagnose");
  EXPECT_EQ(message_of(records[0]), "Varnex Desktop is installed and healthy.");
  EXPECT_EQ(phase_of(records[1]), "finish");
  EXPECT_NE(records[1].find("stage=done"), std::string::npos) << records[1];
  EXPECT_EQ(message_of(records[1]), "Varnex Desktop is installed and healthy.");

  const Ran repair = start({"--repair"});
  EXPECT_EQ(repair.exit_code, 0) << repair.err;
  records = new_records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
  EXPECT_EQ(phase_of(records[0]), "diagnose");
  EXPECT_EQ(phase_of(records[1]), "finish");
  EXPECT_EQ(message_of(records[1]), "Repair complete. Varnex Desktop is healthy.");
  EXPECT_TRUE(package_runs().empty());
  for (const auto& run : m_.runs("dism")) EXPECT_EQ(run.at(2), "/get-featureinfo") << "nothing was enabled";
}

TEST_F(Stage1ProgramTest, FromAnOlderVersionThePackageRunsOnceAndTheNextStartFindsNothingToDo) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine("3.0.16"));
  const Ran ran = start({});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  const auto records = new_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(phase_of(records.back()), "finish") << records.back();
  EXPECT_NE(records.back().find("stage=done"), std::string::npos) << records.back();
  const auto runs = package_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({"/S", "/UPDATE"}));
  EXPECT_EQ(desktop("SetupVersion"), "3.0.17");
  EXPECT_EQ(desktop("MasterVersion"), "3.0.17");
  EXPECT_EQ(desktop("Stage1Done"), "1");

  const Ran again = start({});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  const auto second = new_records();
  ASSERT_EQ(second.size(), 2u) << ::testing::PrintToString(second);
  EXPECT_EQ(message_of(second[0]), "Varnex Desktop is installed and healthy.");
  EXPECT_EQ(phase_of(second[1]), "finish");
  EXPECT_EQ(package_runs().size(), 1u) << "nothing left to install";
}

TEST_F(Stage1ProgramTest, AFailedPackageKeepsTheOldVersionAndTheNextStartRunsItAgain) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine("3.0.16"));
  std::ofstream(package_state() / "control.json") << json({{"exit_code", 1}}).dump();
  const Ran ran = start({});
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  ASSERT_EQ(package_runs().size(), 1u);
  EXPECT_EQ(desktop("SetupVersion"), "3.0.16");
  EXPECT_EQ(desktop("MasterVersion"), "3.0.16");
  const auto records = new_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(phase_of(records.back()), "install_master") << records.back();
  EXPECT_NE(records.back().find("stage=error"), std::string::npos) << records.back();
  EXPECT_EQ(message_of(records.back()), "master installer failed with exit code 1");
  auto last = last_error_file();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["phase"], "install_master");
  EXPECT_EQ((*last)["class"], "fatal");

  const Ran again = start({});
  EXPECT_EQ(again.exit_code, 1) << again.err;
  const auto runs = package_runs();
  ASSERT_EQ(runs.size(), 2u) << "the next start runs the package again";
  EXPECT_EQ(runs[1]["args"], json({"/S", "/UPDATE"}));
  EXPECT_EQ(desktop("SetupVersion"), "3.0.16");
}

// A package that says it installed while nothing appears: each pass runs it and checks, and the sixth gives up.
TEST_F(Stage1ProgramTest, APackageThatLaysNothingEndsAfterFivePassesWithTheGivingUpText) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine(std::nullopt));
  std::ofstream(package_state() / "control.json") << json({{"lay_out", false}}).dump();
  const Ran ran = start({});
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  const auto runs = package_runs();
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0]["args"], json({"/S"})) << "nothing was installed: a fresh install";
  const auto records = new_records();
  ASSERT_FALSE(records.empty());
  const std::string& last_record = records.back();
  EXPECT_EQ(phase_of(last_record), "install_master") << last_record;
  EXPECT_NE(last_record.find("stage=error"), std::string::npos) << last_record;
  EXPECT_NE(last_record.find("class=fatal"), std::string::npos) << last_record;
  EXPECT_EQ(message_of(last_record), kGivingUp);
  EXPECT_NE(ran.err.find(std::string("[stage1] windowed driver failed: ") + kGivingUp), std::string::npos) << ran.err;
  auto last = last_error_file();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["message"], kGivingUp);
  EXPECT_EQ((*last)["phase"], "install_master");
  EXPECT_EQ((*last)["class"], "fatal");
  EXPECT_FALSE(desktop("Stage1Done"));
}

// Refused the elevation, the run goes on without administrator rights: the preflight blocks it before any step.
TEST_F(Stage1ProgramTest, WithoutAdministratorRightsTheRunIsBlocked) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine(std::nullopt));
  control({{"answer", "refuse"}});
  // The ordinary user's machine: its folders, registry and tools' state are the user's to read and write.
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(m_.root()));
  const Ran ran = start({}, true);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  ASSERT_EQ(elevations().size(), 1u);
  EXPECT_EQ(elevations()[0]["outcome"], "refused");
  const auto records = new_records();
  ASSERT_GE(records.size(), 2u) << ::testing::PrintToString(records);
  EXPECT_EQ(phase_of(records[0]), "diagnose");
  EXPECT_EQ(phase_of(records[1]), "preflight");
  EXPECT_NE(records[1].find("stage=blocked"), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("class=user_fixable"), std::string::npos) << records[1];
  EXPECT_EQ(message_of(records[1]), "Administrator privileges are required to finish setup.");
  for (const auto& r : records) EXPECT_EQ(r.find("stage=repairing"), std::string::npos) << "no step ran: " << r;
  auto last = last_error_file();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["class"], "user_fixable");
  EXPECT_EQ((*last)["phase"], "preflight");
  EXPECT_TRUE(package_runs().empty());
}

// A machine whose desktop program is in place but without WSL: its features off, DISM asking for a restart for
// each, the wsl tool not installed and WSL 1 the default. The installer, started by the user from Downloads
// with the WSL update package beside it, relaunches itself elevated; its window's install_wsl answers that a
// restart is needed and arms the resume on a staged copy, and reboot_now asks Windows to restart. After the
// restart the staged copy, started at the user's logon, relaunches itself elevated and finishes WSL.
TEST_F(Stage1ProgramTest, AMachineWithoutWslIsPreparedThroughTheWindowAndResumedAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine("3.0.17"));
  ASSERT_EQ(m_.run("wsl.exe", {"--set-default-version", "1"}).exit_code(), 0);
  turn_wsl_features_off(m_);
  EXPECT_NE(text::decode_wsl_output(m_.run("wsl.exe", {"--status"}).stderr).find("is not installed"), std::string::npos);
  lay_signed_wsl_update_package(m_);
  // Downloads is the user's to write; the machine's folders are the administrator's alone.
  ::chmod(m_.root().c_str(), 0755);
  for (const char* folder : {"C:\\", "C:\\ProgramData", "C:\\ProgramData\\Varnex", "C:\\ProgramData\\Varnex\\Desktop"})
    ::chmod(m_.host(folder).c_str(), 0755);
  ::chmod(m_.host(kDownloads).c_str(), 0777);

  // The elevated program gets the machine's environment, and the address WebKitWebDriver connects to while a
  // window session is being opened.
  const fsys::path inspector = dir_.path() / "inspector-address";
  std::mutex elevated_lock;
  auto elevated = machine_env();
  elevated["VARNEX_AUTOMATION"] = "1";
  ElevationService service(dir_.path() / "elevation-spool", dir_.path() / "elevation", [&] {
    std::lock_guard lock(elevated_lock);
    json environment(elevated);
    if (fsys::exists(inspector)) environment["WEBKIT_INSPECTOR_SERVER"] = read_text(inspector);
    control({{"answer", "accept"}, {"environment", environment}});
  });
  auto user_env = machine_env();
  user_env[winapi::kElevationLauncherVariable] = service.launcher().string();

  // WebKitWebDriver keeps to the process it started: a script that gives away its inspector address, starts the
  // installer as the user and stays. The wizard waits for the user, so nothing starts by itself.
  const fsys::path wrapper = dir_.path() / "start-as-user";
  std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s' \"$WEBKIT_INSPECTOR_SERVER\" > '" << inspector.string()
                         << "'\n/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- '"
                         << m_.host(kInstallerWin).string() << "' \"$@\"\nexec sleep 3600\n";
  fsys::permissions(wrapper, fsys::perms::all);
  ASSERT_NO_FATAL_FAILURE(open(wrapper.string(), {"--stage1", "--wizard"}, "", user_env));
  const auto status = call("window.__VARNEX__.invoke('setup_status')");
  ASSERT_EQ(status["ok"]["is_elevated"], true) << status;
  ASSERT_EQ(elevations().size(), 1u);
  EXPECT_EQ(elevations()[0]["program"], m_.host(kInstallerWin).string());
  EXPECT_EQ(elevations()[0]["outcome"], "accepted");
  (void)new_records();

  // The page calls install_wsl; the answer arrives when both features have been asked for.
  call("(window.__VARNEX__.invoke('install_wsl').then((v) => { window.__installWsl = {ok: v}; }, "
       "(e) => { window.__installWsl = {error: String(e)}; }), null)");
  json answer;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        answer = call("window.__installWsl ?? null");
        return answer.contains("ok") && !answer["ok"].is_null();
      },
      180s, 250ms));
  EXPECT_EQ(answer, (json{{"ok", {{"ok", true}}}}));
  std::vector<std::string> enabled;
  for (const auto& run : m_.runs("dism"))
    if (std::find(run.begin(), run.end(), "/enable-feature") != run.end()) enabled.push_back(run.at(2));
  EXPECT_EQ(enabled, (std::vector<std::string>{"/featurename:Microsoft-Windows-Subsystem-Linux",
                                               "/featurename:VirtualMachinePlatform"}));
  std::vector<std::string> wsl_records;
  for (const auto& r : new_records())
    if (phase_of(r) == "install_wsl") wsl_records.push_back(r);
  EXPECT_EQ(wsl_records,
            (std::vector<std::string>{
                "phase=install_wsl stage=installing 0%/0% step=0/0 reboot=false done=false class= result= :: "
                "Enabling Windows Subsystem for Linux\u2026",
                "phase=install_wsl stage=installing 50%/0% step=0/0 reboot=false done=false class= result= :: "
                "Enabling Virtual Machine Platform\u2026",
                "phase=install_wsl stage=reboot 100%/0% step=0/0 reboot=true done=false class= result= :: "
                "Restart required to finish enabling WSL. Resume armed."}));
  const fsys::path staged = m_.data_dir() / "VarnexDesktopInstaller.exe";
  EXPECT_EQ(m_.hklm(kRunOnceKey, "!VarnexResumeSetup"),
            "\"C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe\" --stage1 --resume --wizard");
  EXPECT_EQ(fsys::file_size(staged), fsys::file_size(VARNEX_INSTALLER_BINARY));
  EXPECT_EQ(desktop("Stage1Reboot"), "1");
  EXPECT_NE(read_text(m_.data_dir() / "stage1-resume.json").find("\"last_completed_phase\": \"install_wsl\""),
            std::string::npos);

  EXPECT_EQ(call("window.__VARNEX__.invoke('reboot_now')"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(testing_support::eventually([&] { return !m_.runs("shutdown").empty(); }, 30s));
  const auto shutdown = m_.runs("shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(shutdown[0].begin(), shutdown[0].begin() + 4),
            (std::vector<std::string>{"/r", "/t", "0", "/c"}));

  // The restart: every program ends, the pending features come on, and the user's logon runs RunOnce.
  ASSERT_TRUE(driver_->delete_session().ok());
  session_open_ = false;
  end_machine_processes();
  {
    std::lock_guard lock(elevated_lock);
    fsys::remove(inspector);
    elevated.erase("VARNEX_AUTOMATION");
    elevated["VARNEX_UI_AUTO_EXIT_MS"] = "0";
  }
  const Ran restart = run({(standins_bin() / "varnex-restart").string(), "--user", "nobody", "--timeout-ms", "120000"},
                          user_env, 180s);
  ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
  std::vector<json> lines;
  {
    std::istringstream in(restart.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(json::parse(line));
  }
  ASSERT_EQ(lines.size(), 2u) << restart.out;
  EXPECT_EQ(lines[0], json::parse(R"({"features_enabled": ["Microsoft-Windows-Subsystem-Linux", "VirtualMachinePlatform"]})"));
  EXPECT_EQ(lines[1]["argv"], json({"C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe", "--stage1",
                                    "--resume", "--wizard"}))
      << lines[1];
  EXPECT_EQ(lines[1]["exit_code"], 0) << "the user's copy relaunched itself and ended";

  ASSERT_EQ(elevations().size(), 2u);
  EXPECT_EQ(elevations()[1]["program"], staged.string());
  EXPECT_EQ(elevations()[1]["args"], json({"--stage1", "--resume", "--wizard"}));
  EXPECT_EQ(elevations()[1]["outcome"], "accepted");
  ASSERT_TRUE(testing_support::eventually([&] { return machine_processes().empty(); }, 240s))
      << "the resumed run did not end";

  const auto resumed = new_records();
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(phase_of(resumed.back()), "finish") << ::testing::PrintToString(resumed);
  EXPECT_NE(resumed.back().find("stage=done"), std::string::npos) << resumed.back();
  // The package staged with the installer ran as its checked copy, in a folder only the administrators can change.
  const auto msiexec = m_.runs("msiexec");
  ASSERT_EQ(msiexec.size(), 1u);
  ASSERT_EQ(msiexec[0].size(), 4u);
  EXPECT_TRUE(msiexec[0][1].starts_with("C:\\ProgramData\\Varnex\\Desktop\\master-staging\\run-")) << msiexec[0][1];
  EXPECT_TRUE(msiexec[0][1].ends_with("\\wsl_update_x64.msi")) << msiexec[0][1];
  EXPECT_EQ(msiexec[0][2], "/quiet");
  // The wsl tool's record since the machine was scripted: the update first, then the default.
  const auto wsl = m_.runs("wsl");
  const auto update = std::find(wsl.begin(), wsl.end(), std::vector<std::string>{"--update"});
  ASSERT_NE(update, wsl.end());
  EXPECT_NE(std::find(update, wsl.end(), std::vector<std::string>{"--set-default-version", "2"}), wsl.end());
  const auto after = m_.run("wsl.exe", {"--status"});
  EXPECT_EQ(after.exit_code(), 0);
  EXPECT_NE(text::decode_wsl_output(after.stdout).find("Default Version: 2"), std::string::npos);
  EXPECT_FALSE(desktop("Stage1Reboot"));
  EXPECT_FALSE(m_.hklm(kRunOnceKey, "!VarnexResumeSetup"));
  EXPECT_FALSE(fsys::exists(m_.data_dir() / "stage1-resume.json"));
}

// Ordinary users may create folders in ProgramData. One who makes the installer's data folder before the first
// run, with links where the elevated run keeps its log, its web view's data and the partial image, finds it
// taken over: set aside whole and made anew for the administrators, nothing written through the links.
TEST_F(Stage1ProgramTest, AnOrdinaryUsersDataFolderIsTakenOverBeforeTheElevatedRunWritesThere) {
  ASSERT_NO_FATAL_FAILURE(too_old_machine());
  const fsys::path theirs = m_.host("C:\\Users\\ana\\theirs"), secret = m_.host("C:\\Windows\\secret.dat");
  fsys::create_directories(theirs);
  fsys::create_directories(secret.parent_path());
  std::ofstream(secret) << "root only";
  ::chmod(secret.c_str(), 0600);
  const fsys::path data = m_.data_dir();
  fsys::create_directories(data / "shared");
  fsys::create_directory_symlink(theirs, data / "logs");
  fsys::create_directory_symlink(theirs, data / "installer-webview");
  fsys::create_symlink(secret, data / "shared" / "varnex-vm.wsl.gz.part");
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(data.parent_path()));
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(theirs));
  ::chmod(theirs.c_str(), 0777);

  const Ran ran = start_as_user({});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  ASSERT_EQ(elevations().size(), 1u);
  EXPECT_EQ(elevations()[0]["outcome"], "accepted");

  EXPECT_TRUE(fsys::is_empty(theirs)) << "nothing of the elevated run went into the user's folder";
  EXPECT_EQ(read_text(secret), "root only");
  for (const fsys::path& folder : {data, data.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_uid, 0u) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  // The elevated run wrote its log in the folder that is now the administrators'.
  const auto records = new_records();
  EXPECT_NE(std::find_if(records.begin(), records.end(),
                         [](const std::string& r) { return message_of(r).starts_with("This version of Windows does not support WSL 2."); }),
            records.end())
      << ::testing::PrintToString(records);
  // What the user made is kept, whole, under another name.
  std::vector<fsys::path> aside;
  for (const auto& e : fsys::directory_iterator(m_.host("C:\\ProgramData")))
    if (e.path().filename().string().starts_with("Varnex.untrusted-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fsys::is_symlink(aside[0] / "Desktop" / "logs"));
  EXPECT_NE(all_logs().find("took over the installer data folder: set aside C:\\ProgramData\\Varnex.untrusted-"),
            std::string::npos);
}

// Endpoint settings that an ordinary user passes (switches, or variables of the user's environment, which the
// relaunch turns into switches) steer only the elevated run they started: written into the machine's endpoint
// file they would steer every later administrator's run and every user's desktop program. The administrator's
// own elevated start still keeps them.
TEST_F(Stage1ProgramTest, AnOrdinaryUsersEndpointOverridesNeverBecomeTheMachines) {
  ASSERT_NO_FATAL_FAILURE(too_old_machine());
  const Ran ran = start_as_user({"--image-url=https://images.example/theirs.wsl.gz"},
                                {{"VARNEX_BASE_URL", "https://theirs.example"}});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  ASSERT_EQ(elevations().size(), 1u);
  EXPECT_EQ(elevations()[0]["args"], json({"--stage1", "--image-url=https://images.example/theirs.wsl.gz",
                                          "--base-url=https://theirs.example"}));
  EXPECT_FALSE(fsys::exists(m_.data_dir() / "endpoint.json"));
  EXPECT_NE(all_logs().find("[endpoint] overrides [\"VARNEX_IMAGE_URL\", \"VARNEX_BASE_URL\"] apply to this run only"),
            std::string::npos)
      << all_logs();

  const Ran admin = start({"--base-url=https://admin.example/"});
  EXPECT_EQ(admin.exit_code, 1) << admin.err;
  ASSERT_TRUE(fsys::exists(m_.data_dir() / "endpoint.json"));
  EXPECT_EQ(json::parse(read_text(m_.data_dir() / "endpoint.json")), json({{"base_url", "https://admin.example"}}));
}

// The WSL update package beside the installer lies in a folder the user can write (Downloads). It runs with
// administrator rights only when our build signed it for this version, and then only as its checked copy in a
// folder only the administrators can change; any other is refused and WSL updates itself all the same.
TEST_F(Stage1ProgramTest, OnlyAWslUpdatePackageSignedForThisVersionRunsAndOnlyAsItsCheckedCopy) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine("3.0.17"));
  ASSERT_NO_FATAL_FAILURE(shared_machine_folders());
  const auto other = testing_support::make_minisign_key(dir_.path(), "other");
  const std::string msi = std::string(kDownloads) + "\\wsl_update_x64.msi";
  struct Case {
    const char* what;
    std::function<void()> lay;
    bool runs;
  } cases[] = {
      {"signed by the build for this version", [&] { lay_signed_wsl_update_package(m_); }, true},
      {"unsigned",
       [&] {
         lay_signed_wsl_update_package(m_);
         fsys::remove(m_.host(msi).string() + ".sig");
       },
       false},
      {"signed by another key", [&] { lay_signed_wsl_update_package(m_, "version:3.0.17", &other); }, false},
      {"signed for another version", [&] { lay_signed_wsl_update_package(m_, "version:3.0.16"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(m_.run("wsl.exe", {"--set-default-version", "1"}).exit_code(), 0);
    c.lay();
    const std::size_t before = m_.runs("msiexec").size();
    const auto wsl_before = m_.runs("wsl");
    const auto updates = std::count(wsl_before.begin(), wsl_before.end(), std::vector<std::string>{"--update"});
    const Ran ran = start({});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    const auto msiexec = m_.runs("msiexec");
    ASSERT_EQ(msiexec.size(), before + (c.runs ? 1 : 0));
    if (c.runs) {
      EXPECT_TRUE(msiexec.back().at(1).starts_with("C:\\ProgramData\\Varnex\\Desktop\\master-staging\\run-"))
          << msiexec.back().at(1);
      EXPECT_TRUE(msiexec.back().at(1).ends_with("\\wsl_update_x64.msi")) << msiexec.back().at(1);
    } else {
      EXPECT_NE(all_logs().find("refusing the bundled WSL MSI: WSL update package " + msi), std::string::npos);
    }
    const auto wsl = m_.runs("wsl");
    EXPECT_EQ(std::count(wsl.begin(), wsl.end(), std::vector<std::string>{"--update"}), updates + 1)
        << "WSL updates itself all the same";
    EXPECT_NE(text::decode_wsl_output(m_.run("wsl.exe", {"--status"}).stdout).find("Default Version: 2"),
              std::string::npos);
  }
}

// Any local user can take the named mutexes' names first, in both namespaces. An administrator's run still
// holds the lock file in its admin-only data folder, so a second administrator's run is refused instead of
// running beside it (enabling the features and downloading into one partial file twice).
TEST_F(Stage1ProgramTest, ASecondAdministratorsRunIsRefusedEvenWhenAUserTookTheGuardsNames) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine("3.0.17"));
  testing_support::NameSquatter squatter({"Global\\VarnexDesktopSetup", "Local\\VarnexDesktopSetup"});
  ASSERT_TRUE(squatter.ok());
  // The first run shows its welcome screen and waits for the user.
  const pid_t first = spawn({m_.host(kInstallerWin).string(), "--stage1", "--wizard"}, machine_env(), false, "first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testing_support::eventually([&] { return read_text(logs() / "first.out").find("[singleton]") != std::string::npos; }, 60s))
      << read_text(logs() / "first.err");
  EXPECT_NE(read_text(logs() / "first.out").find("[singleton] guard names taken by another user; holding the machine lock"),
            std::string::npos)
      << read_text(logs() / "first.out");

  const Ran second = start({});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("[singleton] another setup instance is already running; exiting"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("fail-open"), std::string::npos) << second.err;
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
}

// What the window says, read as a person reads it, while the installer runs for real on the machine: the text of
// an element (null when there is none).
std::string shown(const std::string& css) {
  return "document.querySelector('" + css + "')?.innerText ?? null";
}

// The package is not beside the installer: the window names that, not a package that ran and failed.
TEST_F(Stage1ProgramTest, TheWindowNamesAMissingPackageAsMissing) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine(std::nullopt));
  const fsys::path package = m_.host(kInstallerWin).parent_path() / kPackageName;
  fsys::remove(package);
  fsys::remove(package.string() + ".sig");
  ASSERT_NO_FATAL_FAILURE(open_window(m_.host(kInstallerWin).string(), {"--stage1"}, machine_env()));
  const json title = wait_for_title("The Varnex Desktop package is missing", 120s);
  ASSERT_EQ(title["ok"], "The Varnex Desktop package is missing") << title;
  EXPECT_EQ(call(shown("[data-error-cause] p"))["ok"],
            "The Varnex Desktop installation package was not found next to the installer.");
  const std::string screen = call(shown("main"))["ok"];
  EXPECT_EQ(screen.find("antivirus"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("ran but didn't complete"), std::string::npos) << screen;
  ASSERT_NO_FATAL_FAILURE(screenshot("missing-package"));
  EXPECT_TRUE(package_runs().empty());
}

// WSL already on, WSL 2 the default and an image file in place, but nothing a finished installation of the
// program leaves (no program, no version, no markers, no recorded image path): the run installs it and the
// window ends on an installation, not on a repair.
TEST_F(Stage1ProgramTest, AFirstInstallationWhereWslIsOnEndsAsAnInstallation) {
  ASSERT_NO_FATAL_FAILURE(lay_installer_and_package(m_));
  ASSERT_EQ(m_.run("wsl.exe", {"--set-default-version", "2"}).exit_code(), 0);
  const fsys::path image = m_.host(kImageWin);
  fsys::create_directories(image.parent_path());
  testing::write_gzip_image(image, 7, kMinImageBytes + 4096);
  // The wizard, as a person starts it: the licence accepted, then Next.
  ASSERT_NO_FATAL_FAILURE(open_window(m_.host(kInstallerWin).string(), {"--stage1", "--wizard"}, machine_env()));
  ASSERT_EQ(wait_for_title("Welcome to Varnex Desktop")["ok"], "Welcome to Varnex Desktop");
  ASSERT_NO_FATAL_FAILURE(click("[data-accept-license]"));
  ASSERT_NO_FATAL_FAILURE(click("[data-next-install]"));
  const json title = wait_for_title("Varnex Desktop is installed", 180s);
  ASSERT_EQ(title["ok"], "Varnex Desktop is installed") << title << call(shown("main"));
  EXPECT_EQ(call(shown(".subtitle"))["ok"], "Setup finished successfully. You can open Varnex Desktop now.");
  std::this_thread::sleep_for(1s);  // the screen's slide-in
  ASSERT_NO_FATAL_FAILURE(screenshot("first-install-wsl-on"));
  ASSERT_NO_FATAL_FAILURE(click("[data-open-app]"));  // the countdown closes the window without starting the program
  ASSERT_EQ(package_runs().size(), 1u);
  EXPECT_EQ(package_runs()[0]["args"], json({"/S"}));
  const auto records = new_records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.find("stage=repairing"), std::string::npos) << r;
    EXPECT_EQ(message_of(r).rfind("Re", 0), std::string::npos) << "no repair wording: " << r;
  }
  EXPECT_EQ(message_of(records.back()), "Setup complete.");
}

// The image host answers 503: while the downloader waits to try again, the download screen says so and why.
TEST_F(Stage1ProgramTest, TheDownloadScreenSaysWhyItTriesAgain) {
  ASSERT_NO_FATAL_FAILURE(healthy_machine("3.0.17"));
  fsys::remove(m_.host(kImageWin));
  testing_support::ServiceProcess service;
  ASSERT_TRUE(service.running());
  service.script({{"method", "GET"}, {"path", "/windows/varnex.wsl.gz"}, {"times", 100}, {"status", 503}});
  auto env = machine_env();
  env["VARNEX_IMAGE_URL"] = service.url("/windows/varnex.wsl.gz");
  ASSERT_NO_FATAL_FAILURE(open_window(m_.host(kInstallerWin).string(), {"--stage1"}, env));
  const json notice = wait_for(shown("[data-retry-reason] .alert-description"), "", 120s);
  ASSERT_TRUE(notice.contains("ok")) << notice;
  const std::string text = notice["ok"];
  EXPECT_EQ(text.rfind("The download was interrupted: server returned HTTP 503. Trying again in ", 0), 0u) << text;
  EXPECT_EQ(call(shown("h1"))["ok"], "Downloading Varnex VM image");
  ASSERT_NO_FATAL_FAILURE(screenshot("download-retrying"));
}

}  // namespace
}  // namespace varnex::installer
