// The real window under Xvfb, driven by WebKitWebDriver: the demo program's embedded page calls commands
// through the bridge, receives events, is refused what its capability does not grant, and a page from an
// origin the configuration does not admit gets no bridge at all. And the application's own ends, in this
// process on the virtual display: close requests of a window reach the program's window-event hook, an exit
// raises the run event and ends run() with its code, and a restart starts the program again after it ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "common/testing/file_text.h"
#include "framework/app.h"
#include "framework/integration/webdriver.h"

namespace varnex::framework::testing {
namespace {

using ::varnex::testing_support::read_text;

namespace fsys = std::filesystem;

// Runs `expr` (a value or a promise) in the page; the answer is {"ok": value} or {"error": text}.
std::string settle(const std::string& expr) {
  return "const done = arguments[arguments.length - 1];"
         "Promise.resolve().then(() => " + expr + ").then("
         "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));";
}

class DemoWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string driver = find_program("WebKitWebDriver");
    if (driver.empty() || find_program("Xvfb").empty())
      GTEST_SKIP() << "WebKitWebDriver or Xvfb is not installed (packages webkit2gtk-driver, xvfb)";
    dir_ = fsys::temp_directory_path() / ("varnex-webdriver-" + std::to_string(::getpid()));
    fsys::create_directories(dir_ / "home");
    auto display = VirtualDisplay::start((dir_ / "xvfb.log").string());
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);
    server_ = std::make_unique<PageServer>("<!doctype html><html><body><p id='remote'>remote page</p></body></html>");

    int port = free_port();
    auto child = ChildProcess::start({driver, "--port=" + std::to_string(port)},
                                     {{"DISPLAY", display_->display()},
                                      {"VARNEX_AUTOMATION", "1"},
                                      {"VARNEX_DIALOG_ANSWERS", R"(["/home/ana/picked.txt"])"},
                                      {"HOME", (dir_ / "home").string()},
                                      {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
                                      {"XDG_CACHE_HOME", (dir_ / "home" / "cache").string()},
                                      {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()}},
                                     -1, (dir_ / "driver.log").string());
    ASSERT_TRUE(child.ok()) << child.error();
    driver_process_ = std::move(*child);
    driver_ = std::make_unique<WebDriver>(port);
    ASSERT_TRUE(driver_->wait_ready(std::chrono::seconds(30))) << "WebKitWebDriver did not start; " << logs();

    nlohmann::json caps = {
        {"webkitgtk:browserOptions",
         {{"binary", VARNEX_DEMO_BINARY},
          // This driver passes the browser only the arguments given here, so `--automation` is named too.
          {"args", {"--automation", "--admit=" + admitted_url("*")}}}}};
    auto session = driver_->new_session(caps);
    ASSERT_TRUE(session.ok()) << session.error() << "; " << logs();
    session_open_ = true;
  }

  void TearDown() override {
    if (session_open_) (void)driver_->delete_session();
    driver_.reset();
    driver_process_.reset();
    server_.reset();
    display_.reset();
    std::error_code ec;
    if (!dir_.empty() && !HasFailure()) fsys::remove_all(dir_, ec);
  }

  std::string admitted_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(server_->port()) + "/" + path;
  }
  std::string refused_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

  nlohmann::json run(const std::string& expr) {
    auto r = driver_->execute_async(settle(expr));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : nlohmann::json();
  }

  std::string logs() const {
    std::string out;
    for (const char* name : {"driver.log", "xvfb.log"}) {
      std::ifstream in(dir_ / name);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out += std::string(name) + ":\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0) + "\n";
    }
    return out;
  }

  fsys::path dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<PageServer> server_;
  std::unique_ptr<ChildProcess> driver_process_;
  std::unique_ptr<WebDriver> driver_;
  bool session_open_ = false;
};

struct CallCase {
  const char* what;
  std::string expr;
  nlohmann::json expected;  // {"ok": value} or {"error": text}
};

TEST_F(DemoWindow, EmbeddedPageCallsThroughTheBridge) {
  auto url = driver_->current_url();
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "varnex-app://localhost/index.html");

  const std::vector<CallCase> cases = {
      {"program command", "window.__VARNEX__.invoke('greet', {name: 'Ana'})", {{"ok", "Hello, Ana!"}}},
      {"caller's window and origin", "window.__VARNEX__.invoke('whoami')",
       {{"ok", {{"window", "main"}, {"origin", "varnex-app://localhost/index.html"}}}}},
      {"raw bytes", "window.__VARNEX__.invoke('echo_bytes', new Uint8Array([0, 255, 1]))",
       {{"ok", {{"raw", true}, {"size", 3}, {"base64", "AP8B"}}}}},
      {"unknown program command", "window.__VARNEX__.invoke('no_such_command', {})",
       {{"error", "Command no_such_command not found"}}},
      {"granted plug-in command", "window.__VARNEX__.invoke('plugin:app|version')", {{"ok", "1.2.3"}}},
      {"plug-in command outside the permissions", "window.__VARNEX__.invoke('plugin:window|close')",
       {{"error", "Command plugin:window|close not allowed by ACL"}}},
      {"plug-in that does not exist", "window.__VARNEX__.invoke('plugin:nothing|at_all')",
       {{"error", "Command plugin:nothing|at_all not allowed by ACL"}}},
      {"granted command of a plug-in the program lacks", "window.__VARNEX__.invoke('plugin:menu|new')",
       {{"error", "plugin menu not found"}}},
      // A page can hand the bridge any text: one nested 100,000 deep is refused, and the program answers on.
      {"message nested past the reader's limit",
       "new Promise((resolve) => {"
       "  const id = 987654321;"
       "  document.addEventListener('varnex:reply', function onReply(e) {"
       "    const m = JSON.parse(e.detail);"
       "    if (m.id !== id) return;"
       "    document.removeEventListener('varnex:reply', onReply);"
       "    resolve(m.ok ? 'accepted' : m.error);"
       "  });"
       "  const deep = '['.repeat(100000) + ']'.repeat(100000);"
       "  document.dispatchEvent(new CustomEvent('varnex:call',"
       "      {detail: '{\"id\":' + id + ',\"cmd\":\"greet\",\"args\":' + deep + '}'}));"
       "}).then((r) => window.__VARNEX__.invoke('greet', {name: 'Ana'}).then((g) => r + ' / ' + g))",
       {{"ok", "invalid bridge message: recursion limit exceeded / Hello, Ana!"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.expected) << c.what;
}

TEST_F(DemoWindow, PluginsAndTheLocalSchemeServeThePage) {
  const std::vector<CallCase> cases = {
      {"scripted dialog answer", "window.__VARNEX__.invoke('plugin:dialog|open', {multiple: false})",
       {{"ok", "/home/ana/picked.txt"}}},
      {"no scripted answer left", "window.__VARNEX__.invoke('plugin:dialog|open', {})",
       {{"error", "no scripted dialog answer left"}}},
      {"store round trip through the file",
       "(async () => { const b = window.__VARNEX__; const path = 'demo/store.json';"
       "  await b.invoke('plugin:store|set', {path, key: 'k', value: {n: 1}});"
       "  await b.invoke('plugin:store|save', {path});"
       "  await b.invoke('plugin:store|clear', {path});"
       "  await b.invoke('plugin:store|reload', {path});"
       "  return b.invoke('plugin:store|get', {path, key: 'k'}); })()",
       {{"ok", {{{"n", 1}}, true}}}},
      {"store path outside the data folder", "window.__VARNEX__.invoke('plugin:store|get', {path: '../x.json', key: 'k'})",
       {{"error", "store path not allowed: ../x.json"}}},
      {"opener refuses a URL outside its scope", "window.__VARNEX__.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})",
       {{"error", "Not allowed to open url file:///etc/passwd"}}},
      {"http fetch outside its scope", "window.__VARNEX__.invoke('plugin:http|fetch', {clientConfig: {url: 'https://example.org/'}})",
       {{"error", "url not allowed on the configured scope: https://example.org/"}}},
      {"missing asset", "fetch('/nope.js').then((r) => r.status)", {{"ok", 404}}},
      {"policy header on pages",
       "fetch('/index.html').then((r) => r.headers.get('content-security-policy'))",
       {{"ok", "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.expected) << c.what;
}

TEST_F(DemoWindow, EventReachesListenerAndStopsAfterUnlisten) {
  // The command answers from another thread after emitting, so the event is queued before the answer.
  auto got = run(
      "new Promise((resolve) => {"
      "  const seen = [];"
      "  const delivered = [];"  // what the program sent to this page at all
      "  document.addEventListener('varnex:event', (e) => delivered.push(JSON.parse(e.detail).event));"
      "  const unlisten = window.__VARNEX__.listen('test-tick', (e) => seen.push(e.payload));"
      "  window.__VARNEX__.invoke('emit_event', {event: 'test-tick', payload: {n: 1}})"
      "    .then(() => { unlisten(); return window.__VARNEX__.invoke('emit_event', {event: 'test-tick', payload: {n: 2}}); })"
      "    .then(() => window.__VARNEX__.invoke('emit_event', {event: 'other-event', payload: {n: 3}}))"
      "    .then(() => window.__VARNEX__.invoke('greet', {name: 'x'}))"
      "    .then(() => resolve({seen, delivered}));"
      "})");
  // After unlisten, and for events nobody listens to, the program sends nothing to the page.
  EXPECT_EQ(got, (nlohmann::json{{"ok", {{"seen", nlohmann::json::array({{{"n", 1}}})},
                                         {"delivered", nlohmann::json::array({"test-tick"})}}}}));
}

TEST_F(DemoWindow, OnlyAdmittedOriginsGetTheBridge) {
  // 127.0.0.1 is not admitted (the capability names localhost on this port).
  ASSERT_TRUE(driver_->navigate(refused_url()).ok());
  EXPECT_EQ(run("document.getElementById('remote') !== null"), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(run("typeof window.__VARNEX__"), (nlohmann::json{{"ok", "undefined"}}));
  EXPECT_EQ(run("typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnex)"),
            (nlohmann::json{{"ok", "undefined"}}));

  ASSERT_TRUE(driver_->navigate(admitted_url("page")).ok());
  EXPECT_EQ(run("window.__VARNEX__.invoke('whoami')"),
            (nlohmann::json{{"ok", {{"window", "main"}, {"origin", admitted_url("page")}}}}));
  EXPECT_EQ(run("window.__VARNEX__.invoke('plugin:window|close')"),
            (nlohmann::json{{"error", "Command plugin:window|close not allowed by ACL"}}));
}

// --- The application's window and run events, in this process ---------------------------------------------

AppConfig hooks_config() {
  AppConfig config;
  config.product_name = "Varnex Hooks Test";
  config.version = "1.0.0";
  config.identifier = "com.varnex.framework-hooks-test";
  config.windows.push_back(WindowConfig{});  // `main`, showing a page of the (empty) embedded assets
  return config;
}

// A virtual display and a private home for the GTK and WebKit of this process. GTK keeps the display it opened
// first for the life of the process, so the tests of one process share one display.
// The demo programs the driver started and that are still running.
int running_demos(int driver_pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    int ppid = 0;
    // "pid (name) state ppid …"; the demo's name holds no space or parenthesis.
    if (!(stat >> pid >> name >> state >> ppid) || ppid != driver_pid || state == "Z") continue;
    n += fsys::equivalent(fsys::read_symlink(entry.path() / "exe", ec), VARNEX_DEMO_BINARY, ec);
  }
  return n;
}

// A close request of the page (here the driver's close-window, which reaches the window as window.close()
// does) closes the window when no hook keeps it open; the last window closed ends the program.
TEST_F(DemoWindow, PageCloseRequestClosesTheWindow) {
  ASSERT_EQ(running_demos(driver_process_->pid()), 1);
  (void)driver_->close_window();
  const bool ended = testing_support::eventually([&] { return running_demos(driver_process_->pid()) == 0; },
                                                 std::chrono::seconds(20), std::chrono::milliseconds(100));
  (void)driver_->delete_session();
  session_open_ = false;
  EXPECT_TRUE(ended) << "the demo still runs; " << logs();
}

class AppEvents : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    dir_ = fsys::temp_directory_path() / ("varnex-app-events-" + std::to_string(::getpid()));
    fsys::create_directories(dir_ / "home");
    if (!display_) {
      auto display = VirtualDisplay::start((dir_ / "xvfb.log").string());
      ASSERT_TRUE(display.ok()) << display.error();
      display_ = std::move(*display);
    }
    env_ = {{"DISPLAY", display_->display()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
            {"XDG_CACHE_HOME", (dir_ / "home" / "cache").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()}};
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty() && !HasFailure()) fsys::remove_all(dir_, ec);
  }

  // Runs `app` to its end; a watchdog ends it with 99 should the test's own ending never come.
  int run(Application& app) {
    std::jthread watchdog([&app](std::stop_token stop) {
      if (tasks::sleep_for(stop, std::chrono::seconds(60))) app.exit(99);
    });
    std::string name = "app-events-test";
    char* argv[] = {name.data(), nullptr};
    return app.run(1, argv);
  }

  fsys::path dir_;
  std::map<std::string, std::string> env_;
  static inline std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(AppEvents, CloseRequestsReachTheWindowHookWhichMayKeepTheWindowOpen) {
  Application app(hooks_config(), AssetTable(), PermissionAuthority());
  struct Seen {
    std::string window;
    std::optional<std::string> webview;
    bool on_main_thread;
  };
  std::vector<Seen> seen;
  std::vector<int> run_events;
  app.on_window_event([&](Window& window, WindowEvent& event) {
    seen.push_back({event.window_label, event.webview_label, app.on_main_thread()});
    EXPECT_EQ(window.label(), "main");
    // The first two requests are refused, the third closes the last window and so ends the program.
    if (seen.size() < 3) event.prevent_close();
  });
  app.on_run_event([&](Application&, const RunEvent& event) { run_events.push_back(event.exit_code); });
  std::thread sender;
  Result<int> first = err("never sent"), second = err("never sent"), third = err("never sent");
  app.on_setup([&](Application&) {
    sender = std::thread([&] {
      // The window is asked as soon as it is shown; then twice more, the way an impatient user clicks.
      (void)testing_support::eventually(
          [&] {
            first = request_window_close(display_->display(), ::getpid());
            return !first.ok() || *first > 0;
          },
          std::chrono::seconds(20), std::chrono::milliseconds(50));
      second = request_window_close(display_->display(), ::getpid());
      third = request_window_close(display_->display(), ::getpid());
    });
  });

  const int code = run(app);
  sender.join();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(second.ok() ? *second : -1, 1) << "the window stayed open";
  EXPECT_EQ(third.ok() ? *third : -1, 1);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.window, "main");
    EXPECT_EQ(s.webview, std::optional<std::string>("main"));
    EXPECT_TRUE(s.on_main_thread);
  }
  EXPECT_EQ(run_events, std::vector<int>{0}) << "closing the last window ends the program";
  EXPECT_TRUE(app.windows().empty());
}

TEST_F(AppEvents, ExitRaisesTheRunEventOnceAndEndsRunWithItsCode) {
  Application app(hooks_config(), AssetTable(), PermissionAuthority());
  struct Seen {
    int code;
    bool on_main_thread;
    bool window_open;
  };
  std::vector<Seen> run_events;
  int window_events = 0;
  app.on_window_event([&](Window&, WindowEvent&) { ++window_events; });
  app.on_run_event([&](Application& a, const RunEvent& event) {
    run_events.push_back({event.exit_code, a.on_main_thread(), a.window("main") != nullptr});
  });
  std::thread asker;
  app.on_setup([&](Application& a) {
    // From another thread, as the program's clean-up does; the second exit is too late to count.
    asker = std::thread([&a] {
      a.exit(7);
      a.exit(3);
    });
  });

  const int code = run(app);
  asker.join();
  EXPECT_EQ(code, 7);
  ASSERT_EQ(run_events.size(), 1u);
  EXPECT_EQ(run_events[0].code, 7);
  EXPECT_TRUE(run_events[0].on_main_thread);
  EXPECT_TRUE(run_events[0].window_open) << "raised before the windows go";
  EXPECT_EQ(window_events, 0) << "an exit closes the windows without asking them";
  EXPECT_TRUE(app.windows().empty());
}

// The restart test starts this test binary with a filter for this case. The first start asks for a restart as
// soon as its window exists; the start that follows writes down whether the first had ended by then.
TEST(AppRestartRole, RecordsItsStart) {
  const char* folder = std::getenv("VARNEX_RESTART_TEST_DIR");
  if (!folder) GTEST_SKIP() << "started only by AppEvents.RestartStartsTheProgramAgainAfterItHasEnded";
  const fsys::path dir = folder;
  if (!fsys::exists(dir / "first.pid")) {
    std::ofstream(dir / "first.pid") << ::getpid();
    Application app(hooks_config(), AssetTable(), PermissionAuthority());
    app.on_setup([](Application& a) { a.restart(); });
    std::vector<std::string> args = {fsys::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=AppRestartRole.RecordsItsStart"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int code = app.run(static_cast<int>(args.size()), argv.data());
    std::ofstream(dir / "first.exit") << code;
    return;
  }
  const std::string first = read_text(dir / "first.pid");
  const std::string stat = read_text(fsys::path("/proc") / first / "stat");
  // Gone, or a zombie its parent has not collected yet.
  const auto state_at = stat.rfind(')');
  const bool ended = stat.empty() || (state_at != std::string::npos && stat.substr(state_at + 2, 1) == "Z");
  std::ofstream(dir / "second.tmp") << (ended ? "first had ended" : "first still running");
  fsys::rename(dir / "second.tmp", dir / "second");
}

TEST_F(AppEvents, RestartStartsTheProgramAgainAfterItHasEnded) {
  const fsys::path roles = dir_ / "restart";
  fsys::create_directories(roles);
  auto env = env_;
  env["VARNEX_RESTART_TEST_DIR"] = roles.string();
  auto child = ChildProcess::start(
      {fsys::read_symlink("/proc/self/exe").string(), "--gtest_filter=AppRestartRole.RecordsItsStart"}, env, -1,
      (dir_ / "roles.log").string());
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testing_support::eventually([&] { return fsys::exists(roles / "second"); }, std::chrono::seconds(60),
                                          std::chrono::milliseconds(100)))
      << read_text(dir_ / "roles.log");
  EXPECT_EQ(read_text(roles / "first.exit"), "0");
  EXPECT_EQ(read_text(roles / "second"), "first had ended");
}

}  // namespace
}  // namespace varnex::framework::testing
