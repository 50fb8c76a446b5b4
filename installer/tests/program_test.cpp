// VarnexDesktopInstaller as a program: self-tests of its guard, a start as an ordinary user that relaunches
// itself through the elevation stand-in, a second start refused before any prompt, and its frameless window
// driven through WebKitWebDriver under Xvfb. Each test runs in a network namespace of its own (abstract socket
// names live there), so the machine-wide guard names never meet another checkout's tests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/testing/name_squatter.h"
#include "common/winapi/registry.h"
#include "installer/src/base/guards.h"
#include "installer/tests/program_fixture.h"

namespace varnex::installer {
namespace {

using namespace program_testing;


TEST_F(ProgramTest, SingletonSelftestsReportOwnerAndDuplicate) {
  auto env = installer_env();
  env["VARNEX_SELFTEST_OUT"] = (dir_.path() / "selftest.out").string();
  Ran first;
  std::thread owner([&] { first = run_installer({"--singleton-selftest", "3000"}, env, false); });
  ASSERT_TRUE(testing_support::eventually([&] { return is_guard_held(kSetupGuard); }, 30s));
  const Ran second = run_installer({"--singleton-selftest", "3000"}, env, false);
  owner.join();
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "SINGLETON_SELFTEST: owner ns=Global\n");
  EXPECT_EQ(second.exit_code, 10);
  EXPECT_EQ(second.out, "SINGLETON_SELFTEST: duplicate\n");
  EXPECT_EQ(read_text(dir_.path() / "selftest.out"), "SINGLETON_SELFTEST: owner ns=Global\nSINGLETON_SELFTEST: duplicate\n");
  // The launcher self-test's name is its own.
  EXPECT_EQ(run_installer({"--launcher-selftest", "0"}, env, false).out, "GUARD_SELFTEST: owner ns=Global\n");

  // Global\ squatted by another user: not ours, so the guard is taken in Local\.
  testing_support::NameSquatter squatter({"Global\\VarnexDesktopSetup"});
  ASSERT_TRUE(squatter.ok());
  const Ran local = run_installer({"--singleton-selftest", "0"}, env, false);
  EXPECT_EQ(local.exit_code, 0);
  EXPECT_EQ(local.out, "SINGLETON_SELFTEST: owner ns=Local\n");
}

// An ordinary user's --stage1 relaunches itself through the launcher: one parameters text that parses back into
// exactly the arguments, tricky ones included, plus the override known only from the environment.
TEST_F(ProgramTest, OrdinaryUserStage1RelaunchesElevatedAndASecondStartIsRefusedBeforeAnyPrompt) {
  control({{"answer", "accept"}, {"environment", {{"PATH", "/usr/bin:/bin"}}}});
  auto env = installer_env();
  env["VARNEX_NAMESPACE"] = "e2e-ns";
  const std::vector<std::string> args = {"--stage1", "--base-url=http://localhost:3000/a\" --uninstall \"",
                                         "C:\\trailing\\", "--wizard"};
  const Ran first = run_installer(args, env, true);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  auto records = elevations();
  ASSERT_EQ(records.size(), 1u) << first.err;
  std::vector<std::string> expected = args;
  expected.push_back("--namespace=e2e-ns");
  EXPECT_EQ(records[0]["args"], json(expected));
  EXPECT_EQ(records[0]["parameters"], winapi::join_windows_args(expected));
  EXPECT_EQ(records[0]["program"], VARNEX_INSTALLER_BINARY);
  EXPECT_EQ(records[0]["wait"], false);
  EXPECT_EQ(records[0]["outcome"], "accepted");

  // An elevated instance runs (this test holds its guard, as root): a second start stops before any prompt. The
  // machine-wide name is the one a second start looks at: while the elevated start still holds it (seen from here
  // as another user's), the test's own guard would fall back to the logon's name, so it waits for that one.
  std::optional<GuardOutcome> held;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        auto g = acquire_setup_guard();
        if (g.kind != GuardOutcome::Kind::Acquired || g.guard->namespace_label != "Global") return false;
        held = std::move(g);
        return true;
      },
      30s))
      << "the elevated start never let go of its guard";
  const Ran second = run_installer({"--stage1"}, env, true);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.err.find("[singleton] setup already running (pre-elevation); exiting\n"), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("Varnex Desktop setup is already running."), std::string::npos);
  EXPECT_EQ(elevations().size(), 1u) << "nothing launched";
}

// A window that cannot be built (no display) stops the start with the framework's error and 101, which the
// desktop program tells apart from a run that failed (1).
TEST_F(ProgramTest, AStartWithoutADisplayEndsWith101AndTheFrameworksError) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--stage1"}}) {
    const Ran ran = run_installer(args, installer_env(), false);
    EXPECT_EQ(ran.exit_code, 101) << ran.err;
    const std::string line = "error while running VarnexDesktopInstaller: ";
    const auto at = ran.err.find(line);
    ASSERT_NE(at, std::string::npos) << ran.err;
    EXPECT_GT(ran.err.find('\n', at), at + line.size()) << "the framework's error follows: " << ran.err;
  }
}

TEST_F(ProgramTest, UninstallWaitsForTheElevatedChildAndEndsWithItsCode) {
  // The elevated child has no display in its environment: its window cannot open, and it ends with 101.
  control({{"answer", "accept"}, {"environment", {{"PATH", "/usr/bin:/bin"}, {"DISABLE_OTLP", "1"}}}});
  const Ran accepted = run_installer({"--uninstall", "--relocated"}, installer_env(), true);
  EXPECT_EQ(accepted.exit_code, 101) << accepted.err;
  EXPECT_EQ(accepted.err.find("self-elevation failed"), std::string::npos) << accepted.err;
  auto records = elevations();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["wait"], true);
  EXPECT_EQ(records[0]["args"], json({"--uninstall", "--relocated"}));

  control({{"answer", "refuse"}});
  const Ran refused = run_installer({"--uninstall", "--relocated"}, installer_env(), true);
  EXPECT_NE(refused.err.find("self-elevation failed: ShellExecuteExW: The operation was canceled by the user. (os "
                             "error 1223)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find("[singleton] acquired guard (ns=Global)"), std::string::npos) << "goes on, not elevated";
}

// ---- The window -------------------------------------------------------------------------------------------------

TEST_F(WindowTest, FramelessWindowAndWhatItsPageMayCall) {
  ASSERT_NO_FATAL_FAILURE(open(VARNEX_INSTALLER_BINARY, {}));
  EXPECT_EQ(call("document.title"), (json{{"ok", "Varnex Desktop Installer"}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|title')"), (json{{"ok", "Varnex Desktop Installer"}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|inner_size')"), (json{{"ok", {{"height", 620}, {"width", 900}}}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|is_decorated')"), (json{{"ok", false}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|is_resizable')"), (json{{"ok", false}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:app|identifier')"), (json{{"ok", "com.varnex.desktop.installer"}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:app|version')"), (json{{"ok", "3.0.17"}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|internal_toggle_maximize')"), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|is_maximized')"), (json{{"ok", false}}))
      << "a window the user may not resize keeps its size";
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:window|maximize')"),
            (json{{"error", "Command plugin:window|maximize not allowed by ACL"}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})"),
            (json{{"error", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(call("window.__VARNEX__.invoke('no_such_command')"), (json{{"error", "Command no_such_command not found"}}));
  auto status = call("window.__VARNEX__.invoke('setup_status')");
  EXPECT_EQ(status["ok"]["is_elevated"], true);
  EXPECT_EQ(status["ok"]["stage1"], false);
  EXPECT_EQ(call("window.__VARNEX__.invoke('stage1_ui_ready')"), (json{{"ok", nullptr}}));
  // The page: launched with no switch it starts by checking, with the side rail's three set-up rows.
  EXPECT_EQ(wait_for("document.querySelector('h1')?.textContent"), (json{{"ok", "Checking your system"}}));
  EXPECT_EQ(call("document.querySelectorAll('[data-step-state=pending]').length"), (json{{"ok", 3}}));
  EXPECT_EQ(call("document.fonts.ready.then(() => [...document.fonts].some((f) => f.family.includes('Geist') && "
                 "f.status === 'loaded'))"),
            (json{{"ok", true}}))
      << "the page's fonts come from its embedded assets";

  ASSERT_NO_FATAL_FAILURE(screenshot("window"));
}

// The window offers the desktop the installer's own icon in several sizes, and its page finds the URL opener's
// API beside the framework's own on the global object.
TEST_F(WindowTest, TheWindowOffersItsIconAndThePageTheOpenersApi) {
  ASSERT_NO_FATAL_FAILURE(open(VARNEX_INSTALLER_BINARY, {}));
  EXPECT_EQ(call("['openUrl', 'openPath', 'revealItemInDir'].map((f) => typeof window.__VARNEX__.opener[f])"),
            (json{{"ok", {"function", "function", "function"}}}));
  EXPECT_EQ(call("window.__VARNEX__.opener.openUrl('file:///etc/passwd')"),
            (json{{"error", "Not allowed to open url file:///etc/passwd"}}));
  const unsigned long window = fwt::one_shown_window(display_->display(), 0, "Varnex Desktop Installer", 30s);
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
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

// A second setup start while the first one's window is behind another program's: the second start asks the
// first to come to the front, which it does, and ends with 0.
TEST_F(WindowTest, ASecondStartBringsTheRunningWindowToTheFront) {
  ASSERT_NO_FATAL_FAILURE(open(VARNEX_INSTALLER_BINARY, {"--stage1", "--wizard"}));
  ASSERT_EQ(wait_for("document.querySelector('[data-footer=welcome]') ? 'shown' : null", "shown"),
            (json{{"ok", "shown"}}));
  const unsigned long window = fwt::one_shown_window(display_->display(), 0, "Varnex Desktop Installer", 30s);
  ASSERT_NE(window, 0u);
  auto cover = fwt::CoverWindow::open(display_->display());
  ASSERT_TRUE(cover.ok()) << cover.error();
  auto before = fwt::stacking(display_->display());
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before->top, (*cover)->id());

  auto env = installer_env();
  env["DISPLAY"] = display_->display();
  const Ran second = run_installer({"--stage1", "--wizard"}, env, false, 60s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("[singleton] another setup instance is already running; exiting\n"), std::string::npos)
      << second.err;
  std::optional<fwt::Stacking> after;
  EXPECT_TRUE(testing_support::eventually([&] {
    auto now = fwt::stacking(display_->display());
    if (now.ok()) after = *now;
    return after && after->top == window && after->focused == window;
  }, 20s)) << "the first window is not in front";
  const auto shots = testing_support::binary_dir() / "installer-screens";
  fsys::create_directories(shots);
  EXPECT_TRUE(fwt::screenshot_display(display_->display(), (shots / "second-start-raised.png").string()).ok());
  // The page of the first start goes on as before.
  EXPECT_EQ(call("document.querySelector('[data-footer=welcome]') !== null"), (json{{"ok", true}}));
}

// A second setup start while the guard's holder shows no window (here the guard's self-test holds it): a message
// box says that setup is already running until the person closes it, and the start ends with 0.
TEST_F(WindowTest, ASecondStartWithNoWindowToRaiseShowsAMessageBox) {
  auto env = installer_env();
  env["DISPLAY"] = display_->display();
  const pid_t holder = spawn({VARNEX_INSTALLER_BINARY, "--singleton-selftest", "120000"}, env, false, "holder");
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(testing_support::eventually([&] { return setup_guard_held(); }, 30s));
  const pid_t second = spawn({VARNEX_INSTALLER_BINARY, "--stage1"}, env, false, "second");
  ASSERT_GT(second, 0);
  const unsigned long box = fwt::one_shown_window(display_->display(), second, "Varnex Desktop", 30s);
  const bool shown = box != 0;
  if (shown) {
    const auto shots = testing_support::binary_dir() / "installer-screens";
    fsys::create_directories(shots);
    EXPECT_TRUE(fwt::screenshot_display(display_->display(), (shots / "second-start-message-box.png").string()).ok());
    auto icons = fwt::window_icons(display_->display(), box);
    EXPECT_TRUE(icons.ok() && !icons->empty()) << "the box carries the installer's icon";
    // Still there a moment later: it waits for the person.
    std::this_thread::sleep_for(500ms);
    int status = 0;
    EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0);
    ASSERT_TRUE(fwt::request_window_close(display_->display(), second).ok());
  }
  const auto ended = end_within(second, 30s);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(shown) << read_text(logs() / "second.err");
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  EXPECT_NE(read_text(logs() / "second.err").find("Varnex Desktop setup is already running."), std::string::npos);
}

// In uninstall mode the page retitles the window and asks before anything is removed.
TEST_F(WindowTest, UninstallModeRetitlesTheWindowAndAsksFirst) {
  ASSERT_NO_FATAL_FAILURE(open(VARNEX_INSTALLER_BINARY, {"--uninstall"}));
  EXPECT_EQ(wait_for_title("Uninstall Varnex Desktop"),
            (json{{"ok", "Uninstall Varnex Desktop"}}));
  EXPECT_EQ(wait_for("window.__VARNEX__.invoke('plugin:window|title')", "Varnex Desktop Uninstaller"),
            (json{{"ok", "Varnex Desktop Uninstaller"}}));
  EXPECT_EQ(call("document.querySelector('[data-delete-appdata]').checked"), (json{{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(screenshot("window-uninstall"));
}

// A failed run shows the error screen in the real window; its support link goes to the system's mail handler
// (here a recording `xdg-open`) with the failure's reference data, and the page stays.
TEST_F(WindowTest, FailedRunShowsGuidanceAndTheSupportLinkKeepsThePage) {
  const auto bin = dir_.path() / "bin";
  fsys::create_directories(bin);
  const auto opened = dir_.path() / "xdg-open.args";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  fsys::permissions(bin / "xdg-open", fsys::perms::all);
  // The run fails at once: the image address names a scheme nothing serves, which no retry can mend.
  ASSERT_NO_FATAL_FAILURE(open(VARNEX_INSTALLER_BINARY, {"--stage1"}, bin.string(),
                               {{"VARNEX_IMAGE_URL", "unsupported-scheme://127.0.0.1/varnex.wsl.gz"}}));
  // The run of this process fails, and its final record reaches the page.
  ASSERT_EQ(wait_for("document.querySelector('[data-footer=error]') ? 'shown' : null", "shown"), (json{{"ok", "shown"}}));
  const auto technical = call("document.querySelector('[data-technical-detail]').textContent")["ok"].get<std::string>();
  EXPECT_EQ(technical.rfind("Technical details: ", 0), 0u) << technical;
  EXPECT_NE(technical.find("insecure URL: unsupported-scheme://127.0.0.1/varnex.wsl.gz"), std::string::npos) << technical;
  ASSERT_NO_FATAL_FAILURE(screenshot("window-error"));

  // A script that follows a mail link by itself is not handed to the system, and the page stays.
  EXPECT_EQ(call("(location.href = 'mailto:script@example.com', document.querySelector('[data-footer=error]') ? 'kept' : null)"),
            (json{{"ok", "kept"}}));
  // A person's click on "Contact support" (WebDriver clicks as a person does).
  ASSERT_NO_FATAL_FAILURE(click("[data-footer=error] a button"));
  // The recording shell makes its file before it writes the line: the line is awaited, not the file.
  std::string args;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        args = fsys::exists(opened) ? read_text(opened) : std::string();
        return args.ends_with('\n');
      },
      30s))
      << "xdg-open was not run with a whole line: '" << args << "'";
  EXPECT_EQ(args.rfind("mailto:support@localhost?subject=Varnex%20Desktop%20setup%20failed&body=Correlation%20id%3A%20", 0), 0u)
      << args;
  EXPECT_EQ(args.find("script@example.com"), std::string::npos) << args;
  EXPECT_EQ(call("location.protocol + (document.querySelector('[data-footer=error]') ? ' error screen' : '')"),
            (json{{"ok", "varnex-app: error screen"}}));
}

// Refused the elevation, the window still opens and its page learns that it is not elevated.
TEST_F(WindowTest, RefusedElevationStillOpensTheWindowNotElevated) {
  control({{"answer", "refuse"}});
  const auto wrapper = dir_.path() / "as-nobody";
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- '"
                         << VARNEX_INSTALLER_BINARY << "' \"$@\"\n";
  fsys::permissions(wrapper, fsys::perms::all);
  ASSERT_NO_FATAL_FAILURE(open(wrapper.string(), {"--stage1"}));
  auto status = call("window.__VARNEX__.invoke('setup_status')");
  EXPECT_EQ(status["ok"]["is_elevated"], false) << status;
  EXPECT_EQ(status["ok"]["stage1"], true);
  EXPECT_EQ(wait_for_title("Administrator required"),
            (json{{"ok", "Administrator required"}}));
  ASSERT_EQ(elevations().size(), 1u);
  EXPECT_EQ(elevations()[0]["outcome"], "refused");
}

// A forced auto-exit of 0: the page's stage1_ui_ready starts the driver, whose run the preflight refuses on a
// Windows build that is too old; the process ends at once with 1.
TEST_F(WindowTest, Stage1WithForcedAutoExitEndsWithOne) {
  auto env = installer_env();
  env["DISPLAY"] = display_->display();
  env["VARNEX_UI_AUTO_EXIT_MS"] = "0";
  const auto registry_root = dir_.path() / "registry";
  env["VARNEX_REGISTRY_ROOT"] = registry_root.string();
  {
    winapi::registry::Registry store(registry_root);
    auto key = store.create_key(winapi::registry::Hive::LocalMachine,
                                "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", winapi::registry::View::Bits64);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_value("CurrentBuildNumber", winapi::registry::Value::string("18361")).ok());
  }
  const Ran ran = run_installer({"--stage1"}, env, false);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_NE(ran.out.find("[singleton] acquired guard (ns=Global)"), std::string::npos);
  EXPECT_NE(ran.err.find("[stage1] windowed driver failed: This version of Windows does not support WSL 2."),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.out.find("[stage1] forced auto-exit (VARNEX_UI_AUTO_EXIT_MS, error=true)"), std::string::npos);
}

// The end-to-end switch starts the removal from the setup hook, without the page, and ends the process as soon
// as it is over (here it fails: nothing is installed on this machine).
TEST_F(WindowTest, AutoConfirmedUninstallStartsFromTheSetupHook) {
  auto env = installer_env();
  env["DISPLAY"] = display_->display();
  env["VARNEX_INSTALLER_E2E_TESTING"] = "1";  // the switches count only in an end-to-end test's run
  const Ran ran = run_installer({"--uninstall", "--relocated", "--e2e-auto-confirm-uninstall"}, env, false);
  EXPECT_EQ(ran.exit_code, 1) << ran.err;
  EXPECT_NE(ran.out.find("[singleton] acquired guard (ns=Global)"), std::string::npos);
  EXPECT_NE(ran.out.find("[uninstall] e2e auto-confirm flag present (delete_app_data=false); starting driver from "
                         "setup hook"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.err.find("[uninstall] driver failed: the Varnex Desktop uninstaller was not found"),
            std::string::npos)
      << ran.err;
}

}  // namespace
}  // namespace varnex::installer
