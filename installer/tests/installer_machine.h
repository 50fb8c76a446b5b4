// The installer's program tests on a scripted, empty Windows machine, on top of the base of program_fixture.h:
// drive C:, the registry and the tools' state in the machine's folder; the DISM, wsl.exe, msiexec.exe,
// shutdown.exe and package stand-ins; the installer and its signed package in the user's Downloads folder. The
// whole road besides (InstallerMachineTest): the image host of the service stand-in, the signed-in user's shell
// (as `nobody`), and the program's window.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/testing/minisign_tools.h"
#include "common/testing/service_process.h"
#include "installer/src/base/image_health.h"
#include "installer/src/base/reg.h"
#include "installer/src/steps/enable_wsl.h"
#include "installer/src/steps/reboot_resume.h"
#include "installer/src/steps/testing/image_files.h"
#include "installer/src/steps/testing/scripted_machine.h"
#include "installer/tests/program_fixture.h"

namespace varnex::installer::program_testing {

inline constexpr const char* kDownloads = "C:\\Users\\ana\\Downloads";
inline constexpr const char* kInstallerWin = "C:\\Users\\ana\\Downloads\\VarnexDesktopInstaller.exe";
inline constexpr const char* kStagedInstallerWin = "C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe";
inline constexpr const char* kPackageName = "Varnex Desktop_3.0.17_x64-setup.exe";
inline constexpr const char* kDesktopExeWin = "C:\\Program Files\\Varnex\\Desktop\\varnex-desktop.exe";
inline constexpr const char* kImageWin = "C:\\ProgramData\\Varnex\\Desktop\\shared\\varnex-vm.wsl.gz";

// The installer and its signed package in the user's Downloads folder, as the user left them.
inline void lay_installer_and_package(const scripted::ServicingMachine& m) {
  const fsys::path installer = m.host(kInstallerWin);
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

// A WSL update package of 200 KiB beside the installer in Downloads, signed as our build signs it (the trusted
// comment names the installer's version); `comment` and `key` make a package that is not ours.
inline void lay_signed_wsl_update_package(const scripted::ServicingMachine& m,
                                          std::string_view comment = "version:3.0.17",
                                          const testing_support::MinisignKeyPair* key = nullptr) {
  const std::string msi = std::string(kDownloads) + "\\wsl_update_x64.msi";
  m.put_file(msi, std::string(200 * 1024, 'm'));
  const auto build_key = testing_support::build_update_key();
  std::ofstream(m.host(msi).string() + ".sig")
      << testing_support::minisign_sign((key ? *key : build_key).secret_key, m.host(msi),
                                        {.trusted_comment = std::string(comment)});
}

// WSL's two Windows features off; turning each on asks for a restart.
inline void turn_wsl_features_off(const scripted::ServicingMachine& m) {
  m.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
  m.script("dism", {{"enable_exit_codes", {{std::string(kWslFeature), 3010}, {std::string(kVmpFeature), 3010}}}});
}

// The machine's part of the installer's environment: its registry, the tools' and the package stand-in's state,
// and Windows' known folders.
inline void add_machine_env(Env& env, const scripted::ServicingMachine& m, const fsys::path& package_state) {
  env["VARNEX_REGISTRY_ROOT"] = (m.root() / "registry").string();
  env["VARNEX_WSL_STATE"] = m.wsl_state().string();
  env["VARNEX_TOOLS_STATE"] = (m.root() / "tools").string();
  env["VARNEX_PACKAGE_STANDIN_DIR"] = package_state.string();
  env["ProgramFiles"] = "C:\\Program Files";
  env["ProgramFiles(x86)"] = "C:\\Program Files (x86)";
  env["PUBLIC"] = "C:\\Users\\Public";
  env["SystemDrive"] = "C:";
}

class InstallerMachineTest : public InstallerProgramTest {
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
    InstallerProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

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

    ASSERT_NO_FATAL_FAILURE(use_window());
    if (IsSkipped()) return;

    service_ = std::make_unique<testing_support::ServiceProcess>();
    ASSERT_TRUE(service_->running());
    service_->post("image", {{"path", (images_->path() / "varnex.wsl.gz").string()}});

    ASSERT_NO_FATAL_FAILURE(lay_installer_and_package(m_));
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
    InstallerProgramTest::TearDown();
  }

  // ---- The machine ------------------------------------------------------------------------------------------

  fsys::path drive_c() const override { return m_.drive_c; }
  fsys::path home() const override { return m_.root() / "home"; }
  fsys::path runtime_dir() const override { return m_.root() / "runtime"; }
  fsys::path elevation_state() const override { return m_.root() / "elevation"; }
  fsys::path logs() const override { return m_.root() / "test-logs"; }
  fsys::path pipes() const { return m_.root() / "pipes"; }
  fsys::path shell_state() const { return m_.root() / "shell-state"; }
  fsys::path package_state() const { return m_.root() / "package-standin"; }

  // Nothing of ours installed, no distribution, no image, WSL's default version 1, and the two Windows
  // features off: turning each on asks for a restart.
  void script_empty_machine() {
    const auto v1 = run_tool("wsl.exe", {"--set-default-version", "1"});
    ASSERT_EQ(v1.exit_code, 0) << v1.out << v1.err;
    turn_wsl_features_off(m_);
  }

  // The environment every program of the machine gets (the installer's, the restart's).
  Env env() const {
    auto environment = installer_env();
    add_machine_env(environment, m_, package_state());
    environment["DISPLAY"] = display_ ? display_->display() : "";
    environment["VARNEX_PIPE_DIR"] = pipes().string();
    environment["VARNEX_IMAGE_URL"] = service_ ? service_->url("/windows/varnex.wsl.gz") : "";
    environment["LOCALAPPDATA"] = "C:\\Users\\ana\\AppData\\Local";
    return environment;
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
    return processes_where([&](const fsys::path& exe) { return exe == program; });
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

  // A WebDriver session on the program at this host path with these arguments, in the machine's environment.
  void open(const fsys::path& binary, std::vector<std::string> args) {
    ASSERT_NO_FATAL_FAILURE(open_window(binary.string(), std::move(args), env()));
  }

  scripted::ServicingMachine m_;
  std::unique_ptr<testing_support::ServiceProcess> service_;
  pid_t shell_ = -1;
  static inline testing_support::TempDir* images_ = nullptr;
};

}  // namespace varnex::installer::program_testing
