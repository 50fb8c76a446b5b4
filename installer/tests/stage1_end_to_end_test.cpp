// VarnexDesktopInstaller from an empty machine to the started desktop program, as a user meets it: a plain
// `--stage1` start across the restart that enabling WSL asks for, with the records of both runs held against a
// checked-in golden file; the wizard window driven by a person's clicks across the same restart; and the
// uninstaller's window while it removes the program.
#include <optional>
#include <regex>
#include <utility>

#include "common/text/decode.h"
#include "common/winapi/registry.h"
#include "installer/tests/installer_machine.h"

namespace varnex::installer::e2e {
namespace {

using namespace program_testing;
namespace reg = winapi::registry;

constexpr const char* kGolden = "installer/tests/golden/stage1_empty_machine.records";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The progress records of one run log, written so that two runs on any machine compare equal: the time and the
// correlation id of each line dropped, the staging folder's random name and the machine's paths replaced, and
// each run of download byte records (their sizes, percents and speeds are the network's) folded into one line, and
// so are the package's status lines before its last (which of them reach the window depends on how fast the
// package writes them: the window gets at most a few a second, and always the last).
std::vector<std::string> normalised_records(const std::string& log, const fsys::path& root) {
  static const std::regex staging("run-[A-Za-z0-9]{6}");
  static const std::regex correlation("\\b[0-9a-f]{8,16}-[0-9a-f]{1,8}\\b");
  constexpr std::string_view kByteRecord = ":: Downloading Varnex VM image\u2026 ";
  constexpr const char* kFolded = "phase=download_image (download byte records folded)";
  constexpr const char* kPackageFolded = "phase=run_master_installer (package status lines folded)";
  std::vector<std::string> out;
  bool package_running = false;
  std::optional<std::string> last_package_line;
  for (const auto& line : lines_of(log)) {
    const auto at = line.find("] phase=");
    if (at == std::string::npos) continue;
    std::string record = line.substr(at + 2);
    if (record.find(kByteRecord) != std::string::npos) {
      if (out.empty() || out.back() != kFolded) out.emplace_back(kFolded);
      continue;
    }
    for (std::size_t p; (p = record.find(root.string())) != std::string::npos;)
      record.replace(p, root.string().size(), "<root>");
    record = std::regex_replace(record, staging, "run-XXXXXX");
    record = std::regex_replace(record, correlation, "<correlation>");
    const bool package_phase = record.starts_with("phase=run_master_installer ");
    if (package_running && package_phase && record.find(":: Master installed") == std::string::npos) {
      if (!last_package_line) out.emplace_back(kPackageFolded);
      last_package_line = std::move(record);
      continue;
    }
    if (last_package_line) out.push_back(*std::exchange(last_package_line, std::nullopt));
    package_running = package_phase && record.find(" /S \u2026") != std::string::npos;
    out.push_back(std::move(record));
  }
  if (last_package_line) out.push_back(std::move(*last_package_line));
  return out;
}

class Stage1EndToEnd : public InstallerMachineTest {
 protected:
  fsys::path installer() const { return m_.host(kInstallerWin); }
  fsys::path staged_installer() const { return m_.host(kStagedInstallerWin); }

  // The machine after a good run: the markers whole, nothing left to continue, no last error.
  void expect_set_up() {
    EXPECT_EQ(desktop_value(kSetupVersionValue), "3.0.17");
    EXPECT_EQ(desktop_value(kMasterVersionValue), "3.0.17");
    EXPECT_EQ(desktop_value(kStage1DoneValue), "1");
    EXPECT_EQ(desktop_value(kWslImagePathValue), kImageWin);
    EXPECT_EQ(desktop_value(kRebootMarkerValue), std::nullopt);
    EXPECT_EQ(runonce(), std::nullopt);
    EXPECT_FALSE(fsys::exists(resume_marker()));
    EXPECT_FALSE(fsys::exists(last_error_file())) << read_text(last_error_file());
    EXPECT_EQ(m_.feature(kWslFeature), "Enabled");
    EXPECT_EQ(m_.feature(kVmpFeature), "Enabled");
    const auto wsl = m_.runs("wsl");
    EXPECT_EQ(std::count(wsl.begin(), wsl.end(), std::vector<std::string>{"--set-default-version", "2"}), 1);
    const auto status = run_tool("wsl.exe", {"--status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(text::decode_wsl_output(status.out).find("Default Version: 2"), std::string::npos);
    const auto packages = package_runs();
    ASSERT_EQ(packages.size(), 1u) << "the package runs once";
    EXPECT_EQ(packages[0]["args"], json({"/S"})) << "nothing installed before: a fresh install";
    EXPECT_TRUE(fsys::exists(m_.host(kDesktopExeWin)));
  }

  // The run before the restart left what the next logon needs: the resume command of the staged copy, which only
  // the administrator can change, with the package and its signature beside it.
  void expect_resume_armed(const std::string& switches) {
    EXPECT_EQ(runonce(), std::string("\"") + kStagedInstallerWin + "\" " + switches);
    EXPECT_EQ(desktop_value(kRebootMarkerValue), "1");
    ASSERT_TRUE(fsys::exists(resume_marker()));
    const json marker = json::parse(read_text(resume_marker()));
    EXPECT_TRUE(marker.contains("last_completed_phase")) << marker;
    struct stat st {};
    ASSERT_EQ(::stat(staged_installer().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_TRUE(fsys::exists(m_.data_dir() / kPackageName));
    EXPECT_TRUE(fsys::exists(m_.data_dir() / (std::string(kPackageName) + ".sig")));
    std::vector<std::string> enabled;
    for (const auto& r : m_.runs("dism"))
      if (r.size() > 2 && r[1] == "/enable-feature") enabled.push_back(r[2]);
    EXPECT_EQ(enabled, (std::vector<std::string>{"/featurename:Microsoft-Windows-Subsystem-Linux",
                                                 "/featurename:VirtualMachinePlatform"}));
    EXPECT_TRUE(package_runs().empty()) << "the package waits for the restart";
    EXPECT_TRUE(fsys::exists(m_.host(kImageWin))) << "the image came before the restart";
  }

  // The laid program was started by the user's shell, as that user, and ran.
  void expect_program_started_by_the_shell() {
    ASSERT_TRUE(testing_support::eventually([&] { return !shell_starts().empty() && !app_runs().empty(); }, 60s))
        << read_text(logs() / "shell.err");
    const auto starts = shell_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["path"], kDesktopExeWin);
    EXPECT_EQ(starts[0]["uid"], kNobody);
    EXPECT_EQ(starts[0]["outcome"], "started");
    const auto runs = app_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["uid"], kNobody);
    EXPECT_EQ(runs[0]["windows_path"], kDesktopExeWin);
  }

  // Slows the image host's answers (its port only) so that the download screen stays long enough to be seen.
  void slow_image_host() {
    std::string tc = fwt::find_program("tc");
    if (tc.empty() && fsys::exists("/usr/sbin/tc")) tc = "/usr/sbin/tc";
    ASSERT_FALSE(tc.empty()) << "tc (package iproute2) shapes the loopback traffic";
    const std::string port = std::to_string(service_->port());
    const std::vector<std::vector<std::string>> commands = {
        {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"},
        {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"},
        {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "48mbit"},
        {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip", "sport",
         port, "0xffff", "flowid", "1:20"}};
    for (auto command : commands) {
      command.insert(command.begin(), tc);
      const Ran ran = run(command, env(), 30s);
      ASSERT_EQ(ran.exit_code, 0) << ran.err;
    }
  }
};

// Issue 54's road: the plain start downloads, enables the features, is told to restart and arms the resume; the
// restart enables them and runs the resume command, which makes WSL 2 the default, runs the package and
// completes; then the installer starts the laid program through the user's shell.
TEST_F(Stage1EndToEnd, EmptyMachineAcrossARestartToSetupCompleteThenTheProgramStarts) {
  // The page starts the run itself with stage1_ui_ready; the run ends the process when it has done its part.
  const Ran first = run({installer().string(), "--stage1"}, env(), 300s);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("[stage1] auto-exit (terminal success)"), std::string::npos) << first.out;
  ASSERT_NO_FATAL_FAILURE(expect_resume_armed("--stage1 --resume"));
  const auto downloads = service_->get("requests?path=/windows/varnex.wsl.gz");
  EXPECT_EQ(downloads.size(), 1u) << "one download, not cut: " << downloads.dump().substr(0, 2000);

  // The restart and the next logon.
  const Ran restart = run_tool("varnex-restart", {"--timeout-ms", "300000"}, 360s);
  ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
  const auto said = lines_of(restart.out);
  ASSERT_EQ(said.size(), 2u) << restart.out;
  EXPECT_EQ(json::parse(said[0]),
            json::parse(R"({"features_enabled": ["Microsoft-Windows-Subsystem-Linux", "VirtualMachinePlatform"]})"));
  const json resumed = json::parse(said[1]);
  EXPECT_EQ(resumed["argv"], json({kStagedInstallerWin, "--stage1", "--resume"}));
  EXPECT_EQ(resumed["exit_code"], 0) << "the resumed run succeeded and ended its process";
  ASSERT_NO_FATAL_FAILURE(expect_set_up());

  // The records of both runs, as the golden file has them.
  const auto logs = stage1_logs();
  ASSERT_EQ(logs.size(), 2u);
  std::string records = "# --stage1\n";
  for (const auto& r : normalised_records(logs[0], m_.root())) records += r + "\n";
  records += "# --stage1 --resume (after the restart)\n";
  for (const auto& r : normalised_records(logs[1], m_.root())) records += r + "\n";
  const fsys::path golden = testing_support::source_dir() / kGolden;
  if (const char* update = std::getenv("VARNEX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    fsys::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << records;
  }
  EXPECT_EQ(records, read_text(golden)) << "set VARNEX_UPDATE_GOLDEN=1 to rewrite " << kGolden
                                        << " after a deliberate change";
  EXPECT_NE(logs[1].find("Setup complete."), std::string::npos);

  // The program, started through the user's shell, not with the installer's rights.
  ASSERT_NO_FATAL_FAILURE(open(installer(), {}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('launch_app')"), (json{{"ok", nullptr}}));
  expect_program_started_by_the_shell();
}

// Issue 55's road: a person accepts the licence, watches the download, restarts from the window; after the
// restart the resumed wizard finishes and opens the program.
TEST_F(Stage1EndToEnd, WizardAcrossARestartToOpenNow) {
  ASSERT_NO_FATAL_FAILURE(slow_image_host());
  ASSERT_NO_FATAL_FAILURE(open(installer(), {"--stage1", "--wizard"}));
  ASSERT_EQ(wait_for_title("Welcome to Varnex Desktop"), (json{{"ok", "Welcome to Varnex Desktop"}}));
  EXPECT_EQ(call("document.querySelector('[data-next-install]').disabled"), (json{{"ok", true}}))
      << "nothing starts before the licence is accepted";
  EXPECT_TRUE(m_.runs("dism").empty());
  ASSERT_NO_FATAL_FAILURE(click("[data-accept-license]"));
  ASSERT_NO_FATAL_FAILURE(screenshot("e2e-wizard-welcome"));
  ASSERT_NO_FATAL_FAILURE(click("[data-next-install]"));

  // The download, with its figures once the speed is known.
  ASSERT_EQ(wait_for_title("Downloading Varnex VM image", 120s), (json{{"ok", "Downloading Varnex VM image"}}));
  const json figures = wait_for(
      "(() => { const v = [...document.querySelectorAll('[data-download-stats] .stat-value')].map((e) => "
      "e.textContent); return v.length === 3 && v.every((x) => x !== '\u2014') ? v.join(' | ') : null; })()",
      "", 120s);
  ASSERT_TRUE(figures.contains("ok") && figures["ok"].is_string()) << figures;
  EXPECT_TRUE(std::regex_search(figures["ok"].get<std::string>(),
                                std::regex("^[0-9.]+ [KMG]?B of 100\\.[0-9] MB \\| [0-9.]+ [KMG]?B/s \\| "
                                           "(almost done|about [0-9]+ (sec|min) left)$")))
      << figures;
  ASSERT_NO_FATAL_FAILURE(screenshot("e2e-wizard-download"));

  // DISM asks for a restart.
  ASSERT_EQ(wait_for_title("Restart to finish enabling virtualization", 240s),
            (json{{"ok", "Restart to finish enabling virtualization"}}));
  ASSERT_NO_FATAL_FAILURE(screenshot("e2e-wizard-restart"));
  ASSERT_NO_FATAL_FAILURE(expect_resume_armed("--stage1 --resume --wizard"));
  ASSERT_NO_FATAL_FAILURE(click("[data-footer=reboot] button"));
  ASSERT_TRUE(testing_support::eventually([&] { return !m_.runs("shutdown").empty(); }, 60s));
  const auto shutdowns = m_.runs("shutdown");
  ASSERT_EQ(shutdowns.size(), 1u);
  ASSERT_GE(shutdowns[0].size(), 3u);
  EXPECT_EQ(std::vector<std::string>(shutdowns[0].begin(), shutdowns[0].begin() + 3),
            (std::vector<std::string>{"/r", "/t", "0"}));

  // The restart ends the program, enables the features, and the logon runs the resume command.
  const auto before = processes_of(installer());
  ASSERT_FALSE(before.empty()) << "the window's process runs until the restart";
  for (const pid_t pid : before) ::kill(pid, SIGKILL);
  ASSERT_TRUE(testing_support::eventually([&] { return processes_of(installer()).empty(); }, 30s));
  end_window();
  complete_pending_features();
  const auto command = runonce();
  ASSERT_TRUE(command);
  auto argv = winapi::parse_windows_args(*command);
  ASSERT_EQ(argv, (std::vector<std::string>{kStagedInstallerWin, "--stage1", "--resume", "--wizard"}));
  ASSERT_NO_FATAL_FAILURE(open(m_.host(argv[0]), std::vector<std::string>(argv.begin() + 1, argv.end())));

  // The resumed wizard goes on by itself and ends on its success screen, whose button opens the program.
  ASSERT_EQ(wait_for_title("Varnex Desktop is installed", 240s), (json{{"ok", "Varnex Desktop is installed"}}));
  EXPECT_EQ(call("document.querySelector('[data-open-app]').checked"), (json{{"ok", true}}));
  EXPECT_EQ(call("document.querySelector('[data-footer=done] button').textContent"), (json{{"ok", "Open now"}}));
  ASSERT_NO_FATAL_FAILURE(screenshot("e2e-wizard-installed"));
  ASSERT_NO_FATAL_FAILURE(click_closing("[data-footer=done] button"));
  expect_program_started_by_the_shell();
  EXPECT_TRUE(testing_support::eventually([&] { return processes_of(staged_installer()).empty(); }, 60s))
      << "the window closes after opening the program";
  session_open_ = false;
  expect_set_up();
}

// The uninstaller's window: retitled, its close button out of use while the removal runs (the window stays even
// when the window manager asks it to close), and the ticked box reaches the removal.
TEST_F(Stage1EndToEnd, UninstallWindowHoldsWhileRemovingAndSendsTheTickedBox) {
  const fsys::path install = m_.host("C:\\Program Files\\Varnex\\Desktop");
  fsys::create_directories(install);
  fsys::copy_file(standins_bin() / "varnex-uninstall-standin", install / "uninstall.exe");
  m_.put_file(kDesktopExeWin, "MZ", 0755);
  const auto uninstaller_state = m_.root() / "uninstaller";
  fsys::create_directories(uninstaller_state);
  // Long enough to look at the window while it removes; the checks take a moment.
  std::ofstream(uninstaller_state / "control.json") << R"({"delay_ms": 20000})";
  m_.set_string(reg::Hive::LocalMachine, kDesktopKey, "InstallDir", "C:\\Program Files\\Varnex\\Desktop");
  m_.set_string(reg::Hive::LocalMachine, kDesktopKey, kSetupVersionValue, "3.0.17");
  m_.set_string(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnex Desktop",
                "InstallLocation", "C:\\Program Files\\Varnex\\Desktop");
  const testing_support::ScopedEnv standin("VARNEX_UNINSTALL_STANDIN_DIR", uninstaller_state.string());
  const testing_support::ScopedEnv taskkill("VARNEX_TASKKILL_STATE", (m_.root() / "taskkill").string());

  ASSERT_NO_FATAL_FAILURE(open(installer(), {"--uninstall", "--relocated"}));
  ASSERT_EQ(wait_for_title("Uninstall Varnex Desktop"), (json{{"ok", "Uninstall Varnex Desktop"}}));
  EXPECT_EQ(wait_for("window.__VARNEX__.invoke('plugin:window|title')", "Varnex Desktop Uninstaller"),
            (json{{"ok", "Varnex Desktop Uninstaller"}}));
  EXPECT_EQ(call("document.querySelector('[data-delete-appdata]').checked"), (json{{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(click("[data-confirm-uninstall]"));

  ASSERT_EQ(wait_for_title("Removing Varnex Desktop"), (json{{"ok", "Removing Varnex Desktop"}}));
  EXPECT_EQ(call("document.querySelector('.window-controls .close').hasAttribute('data-close-disabled')"),
            (json{{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(screenshot("e2e-uninstalling"));
  ASSERT_NO_FATAL_FAILURE(click(".window-controls .close"));
  const auto pids = processes_of(installer());
  ASSERT_EQ(pids.size(), 1u);
  auto asked = fwt::request_window_close(display_->display(), pids[0]);
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ(*asked, 1);
  // The window stays: it is still there to show the end of the removal, in the same process.
  ASSERT_EQ(wait_for_title("Varnex Desktop has been removed", 120s), (json{{"ok", "Varnex Desktop has been removed"}}));
  EXPECT_EQ(processes_of(installer()), pids);
  const auto runs = json_lines(uninstaller_state / "invocations.log");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({"/S", "/DELETEAPPDATA"}));
  EXPECT_FALSE(fsys::exists(m_.host(kDesktopExeWin)));
}

}  // namespace
}  // namespace varnex::installer::e2e
