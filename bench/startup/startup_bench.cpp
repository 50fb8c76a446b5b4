// Start-up benchmark: varnex-desktop against a bare WebKitGTK window loading the same web assets, all started
// and driven the same way (WebKitWebDriver under Xvfb), subject and baselines taking turns in every round.
//
// The benchmark starts the hosted-service stand-in (testing/service) itself on a loopback address of its own and
// points the program at it. The program keeps the signed-in user in memory only, so every start hands off to the
// service's sign-in page; a user who is signed in at the service comes straight back. The benchmark lays that
// state on the stand-in (its sign-in page, answering as for a signed-in browser, hands the test user over at
// once), so each start ends on the program's own first screen for a signed-in user: three document loads (the
// root, the sign-in page, the root again) before the screen's own. It measures per round:
//   - first paint: from the process start to the first contentful paint of that screen (the root and the
//     sign-in page on the way leave as soon as they have decided, whether or not they got to paint), and the
//     part of it from the start of that screen's own load;
//   - idle resident memory of the program process and of it with all its web processes, 3 s after the window
//     has settled on that screen;
//   - the mean round trip of one call from that page, 1,000 sequential calls timed together (the page's clock is
//     coarse): `invoke('get_app_url')` through the command bridge against a plain script-message echo.
// Two baselines, two ratios, both printed:
//   - "bare root": the bare window loading the interface's root once and painting it (it has no bridge, so it
//     stays there). Its ratio is the whole cost of a start as the user meets it, the sign-in chain included.
//   - "bare chain": the bare window walking the same chain against the same stand-in to the same first screen,
//     with only the page shim of bare_window.cpp answering the few calls the root and the sign-in page make.
//     Its ratio is the program's own overhead on that path (its back end, bridge, plug-ins and start-up work);
//     the chain's cost is the difference between the two ratios.
// Every round prints subject, baselines and ratios; the end prints the medians and their ratios.
//
// One command from a fresh checkout (the runs are optional, 5 by default):
//   bash -c 'source scripts/lib.sh && install_debian_packages && install_npm_packages && build_all && build/bench/startup/varnex-bench-startup [runs]'
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.h"
#include "common/http/http_client.h"
#include "common/result.h"
#include "common/testing/service_process.h"
#include "framework/integration/webdriver.h"

namespace {

namespace fsys = std::filesystem;
namespace fwt = varnex::framework::testing;
using nlohmann::json;
using varnex::Result;
using varnex::err;
using namespace std::chrono_literals;

constexpr int kCalls = 1000;
constexpr int kWarmUp = 20;
// A loopback address of its own makes the stand-in a self-hosted endpoint, whose pages get the bridge.
constexpr const char* kServiceHost = "127.0.0.9";
constexpr const char* kAppRoot = "varnex-app://localhost/";
constexpr const char* kBareRoot = "bench-app://localhost/";

struct Sample {
  double first_paint_ms = 0;
  double page_paint_ms = 0;  // from the start of the shown page's load to its first paint
  double rss_mib = 0;  // the program and every process below it
  double ui_rss_mib = 0;
  double round_trip_us = 0;  // mean over kCalls sequential calls
  std::string screen;        // where the window settled
};

std::string read_text(const fsys::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fields of /proc/<pid>/stat after the command name: state is [0], ppid [1], starttime [19].
std::vector<std::string> stat_fields(int pid) {
  std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    auto f = stat_fields(pid);
    if (f.size() > 1) out[pid] = std::atoi(f[1].c_str());
  }
  ::closedir(d);
  return out;
}

std::vector<int> descendants(int root) {
  auto pp = parents();
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : pp)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

std::optional<int> child_running(int parent, const std::string& binary) {
  for (const auto& [pid, ppid] : parents()) {
    if (ppid != parent) continue;
    std::error_code ec;
    auto exe = fsys::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec && exe == fsys::path(binary)) return pid;
  }
  return std::nullopt;
}

double rss_kib(int pid) {
  std::istringstream in(read_text(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0;
}

double now_ms(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// The process start as milliseconds since the Unix epoch (the kernel keeps it in clock ticks since boot).
double process_start_epoch_ms(int pid) {
  auto f = stat_fields(pid);
  if (f.size() < 20) return 0;
  double since_boot_ms = std::atof(f[19].c_str()) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return now_ms(CLOCK_REALTIME) - (now_ms(CLOCK_BOOTTIME) - since_boot_ms);
}

std::string settle(const std::string& expr) {
  return "const done = arguments[arguments.length - 1];"
         "Promise.resolve().then(() => " + expr + ").then("
         "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));";
}

// Waits (bounded, asking every 50 ms) until `done` holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The first contentful paint of the page shown now: [milliseconds since the Unix epoch, milliseconds since the
// page's load began].
const char* const kPaintProbe =
    "new Promise((resolve, reject) => { const t0 = Date.now(); (function poll() {"
    "  const e = performance.getEntriesByName('first-contentful-paint')[0];"
    "  if (e) resolve([performance.timeOrigin + e.startTime, e.startTime]);"
    "  else if (Date.now() - t0 > 10000) reject('no paint'); else setTimeout(poll, 20); })(); })";

// One started window under the driver: the session, the program's process and its start.
class Window {
 public:
  static Result<std::unique_ptr<Window>> open(const std::string& binary, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env, const fsys::path& dir) {
    auto w = std::unique_ptr<Window>(new Window());
    const int port = fwt::free_port();
    auto driver_process = fwt::ChildProcess::start({fwt::find_program("WebKitWebDriver"), fmt::format("--port={}", port)},
                                                   env, -1, (dir / "driver.log").string());
    if (!driver_process) return err("WebKitWebDriver: " + driver_process.error());
    w->driver_process_ = std::move(*driver_process);
    w->driver_ = std::make_unique<fwt::WebDriver>(port);
    if (!w->driver_->wait_ready(30s)) return err("WebKitWebDriver did not answer");
    json a = json::array();
    for (const auto& arg : args) a.push_back(arg);
    if (auto s = w->driver_->new_session({{"webkitgtk:browserOptions", {{"binary", binary}, {"args", a}}}}); !s)
      return err("new session: " + s.error());
    w->session_ = true;
    std::optional<int> pid;
    wait_until([&] { return (pid = child_running(w->driver_process_->pid(), binary)).has_value(); }, 10s);
    if (!pid) return err("the program's process did not show");
    w->pid_ = *pid;
    w->started_ms_ = process_start_epoch_ms(*pid);
    return w;
  }
  ~Window() {
    if (session_) (void)driver_->delete_session();
  }

  fwt::WebDriver& driver() { return *driver_; }
  int pid() const { return pid_; }
  double started_ms() const { return started_ms_; }
  std::string url() {
    auto u = driver_->current_url();
    return u ? *u : std::string();
  }
  Result<json> run(const std::string& expr) {
    auto r = driver_->execute_async(settle(expr));
    if (!r) return err(r.error());
    if (!r->contains("ok")) return err(r->value("error", r->dump()));
    return (*r)["ok"];
  }

 private:
  Window() = default;
  std::unique_ptr<fwt::ChildProcess> driver_process_;
  std::unique_ptr<fwt::WebDriver> driver_;
  bool session_ = false;
  int pid_ = 0;
  double started_ms_ = 0;
};

// Idle memory and the round trip on the page the window shows now.
Result<Sample> idle_and_round_trip(Window& w, const std::string& call, Sample s) {
  std::this_thread::sleep_for(3s);
  for (int p : descendants(w.pid())) s.rss_mib += rss_kib(p) / 1024.0;
  s.ui_rss_mib = rss_kib(w.pid()) / 1024.0;
  auto trips = w.run(fmt::format(
      "(async () => {{ const call = () => {}; for (let i = 0; i < {}; ++i) await call();"
      "  const a = performance.now(); for (let i = 0; i < {}; ++i) await call();"
      "  return (performance.now() - a) * 1000 / {}; }})()",
      call, kWarmUp, kCalls, kCalls));
  if (!trips) return err("round trip: " + trips.error());
  s.round_trip_us = trips->get<double>();
  return s;
}

std::map<std::string, std::string> world(const std::string& display, const fsys::path& dir) {
  fsys::create_directories(dir / "home");
  return {{"DISPLAY", display},
          {"VARNEX_AUTOMATION", "1"},
          {"LOCALAPPDATA", (dir / "Local").string()},
          {"HOME", (dir / "home").string()},
          {"XDG_DATA_HOME", (dir / "home" / "data").string()},
          {"XDG_CACHE_HOME", (dir / "home" / "cache").string()},
          {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
          {"DISABLE_OTLP", "1"},
          {"DISABLE_SENTRY", "1"},
          // No stand-in of the Windows tools: the set-up a sign-in wakes finds no runtime to bring up and waits,
          // instead of working in the background while memory is read.
          {"PATH", "/usr/bin:/bin"}};
}

// The stand-in's sign-in page as it answers a browser that is signed in at the service already: the same page,
// handing the user to the program at once instead of waiting for the button.
std::string signed_in_page(const std::string& sign_in_page) {
  std::string page = sign_in_page;
  const auto body_end = page.rfind("</body>");
  if (body_end == std::string::npos) return {};
  page.insert(body_end, "<script>document.getElementById('sign-in').requestSubmit();</script>");
  return page;
}

// The stand-in answers its next sign-in page as for a browser that is signed in already.
void lay_signed_in(const varnex::testing_support::ServiceProcess& service, const std::string& sign_in_page) {
  service.script({{"method", "GET"},
                  {"path", "/auth/desktop"},
                  {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                  {"body", sign_in_page}});
}

// Waits until the window leaves the interface's root (under `app_root`) for one of its screens.
bool settles_on_a_screen(Window& w, const std::string& app_root, std::chrono::milliseconds limit) {
  return wait_until([&] {
    const std::string u = w.url();
    return u.rfind(app_root, 0) == 0 && u != app_root && u != app_root + "index.html";
  }, limit);
}

// The first paint of the screen the window shows now, from the process's start and from that screen's own load.
Result<Sample> painted(Window& w) {
  Sample s;
  s.screen = w.url();
  auto paint = w.run(kPaintProbe);
  if (!paint) return err("first paint of " + s.screen + ": " + paint.error());
  s.first_paint_ms = (*paint)[0].get<double>() - w.started_ms();
  s.page_paint_ms = (*paint)[1].get<double>();
  return s;
}

Result<Sample> measure_desktop(const varnex::testing_support::ServiceProcess& service, const std::string& sign_in_page,
                               const std::string& display, const fsys::path& dir) {
  auto env = world(display, dir);
  env["VARNEX_BASE_URL"] = service.url();
  lay_signed_in(service, sign_in_page);
  auto opened = Window::open(VARNEX_DESKTOP_BINARY, {"--automation"}, env, dir);
  if (!opened) return err(opened.error());
  Window& w = **opened;

  // The root hands off to the sign-in page, which signs the test user in and returns to the root, which loads the
  // signed-in user's first screen.
  if (!settles_on_a_screen(w, kAppRoot, 60s))
    return err("the window did not settle on the program's own screen: " + w.url());
  auto s = painted(w);
  if (!s) return err(s.error());
  auto user = w.run("window.__VARNEX__.invoke('get_user_info')");
  if (!user || !user->is_object())
    return err("nobody is signed in after the sign-in: " + (user ? user->dump() : user.error()));
  return idle_and_round_trip(w, "window.__VARNEX__.invoke('get_app_url')", *s);
}

Result<Sample> measure_bare(const std::string& display, const fsys::path& dir) {
  auto opened = Window::open(VARNEX_BARE_WINDOW_BINARY, {"--automation", std::string("--assets=") + VARNEX_WEB_ASSETS_DIR},
                             world(display, dir), dir);
  if (!opened) return err(opened.error());
  Window& w = **opened;
  const std::string page = "bench-app://localhost/index.html";
  if (!wait_until([&] { return w.url() == page; }, 30s)) return err("the window never showed " + page);
  auto s = painted(w);
  if (!s) return err(s.error());
  return idle_and_round_trip(w, "window.webkit.messageHandlers.echo.postMessage('varnex-app://localhost')", *s);
}

// The bare window walking the same start: root, the stand-in's sign-in page, back to the root signed in, then
// the first screen, through the page shim of bare_window.cpp instead of a bridge.
Result<Sample> measure_bare_chain(const varnex::testing_support::ServiceProcess& service, const std::string& sign_in_page,
                                  const std::string& display, const fsys::path& dir) {
  lay_signed_in(service, sign_in_page);
  auto opened = Window::open(VARNEX_BARE_WINDOW_BINARY,
                             {"--automation", std::string("--assets=") + VARNEX_WEB_ASSETS_DIR,
                              "--sign-in-service=" + service.url()},
                             world(display, dir), dir);
  if (!opened) return err(opened.error());
  Window& w = **opened;
  if (!settles_on_a_screen(w, kBareRoot, 60s))
    return err("the window did not settle on a screen of the interface: " + w.url());
  auto s = painted(w);
  if (!s) return err(s.error());
  return idle_and_round_trip(w, "window.webkit.messageHandlers.echo.postMessage('varnex-app://localhost')", *s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  const char* label;
  double Sample::*field;
};
constexpr Row kRows[] = {{"process start to first paint (ms)", &Sample::first_paint_ms},
                         {"  of which the shown page (ms)", &Sample::page_paint_ms},
                         {"idle RSS, with web processes (MiB)", &Sample::rss_mib},
                         {"idle RSS, program process (MiB)", &Sample::ui_rss_mib},
                         {"one call round trip (us)", &Sample::round_trip_us}};

void print_rows(const Sample& desktop, const Sample& bare, const Sample& chain) {
  for (const auto& r : kRows) {
    const double a = desktop.*r.field, b = bare.*r.field, c = chain.*r.field;
    std::printf("  %-36s %14.1f %12.1f %8.2f %12.1f %8.2f\n", r.label, a, b, b > 0 ? a / b : 0.0, c,
                c > 0 ? a / c : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (fwt::find_program("WebKitWebDriver").empty() || fwt::find_program("Xvfb").empty()) {
    std::fprintf(stderr, "needs WebKitWebDriver and Xvfb (packages webkit2gtk-driver, xvfb)\n");
    return 1;
  }
  std::string pattern = (fsys::temp_directory_path() / "varnex-bench-startup-XXXXXX").string();
  const fsys::path dir = ::mkdtemp(pattern.data());
  auto display = fwt::VirtualDisplay::start((dir / "xvfb.log").string());
  if (!display) {
    std::fprintf(stderr, "Xvfb: %s\n", display.error().c_str());
    return 1;
  }
  std::unique_ptr<varnex::testing_support::ServiceProcess> service;
  try {
    service = std::make_unique<varnex::testing_support::ServiceProcess>(kServiceHost);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the service stand-in: %s\n", e.what());
    return 1;
  }
  // The stand-in's own sign-in page, which the held answer repeats.
  varnex::http::Request get;
  get.url = service->url("/auth/desktop");
  const auto page = varnex::http::send(get);
  if (!page.ok() || page.status != 200) {
    std::fprintf(stderr, "the stand-in's sign-in page: %d %s\n", page.status, page.error_text.c_str());
    return 1;
  }

  const std::string signed_in = signed_in_page(page.body);
  if (signed_in.empty()) {
    std::fprintf(stderr, "the stand-in's sign-in page has no body end: %s\n", page.body.c_str());
    return 1;
  }
  std::printf("%d rounds; the subject is varnex-desktop signed in on the stand-in at %s; the baselines are a bare "
              "WebKitGTK window with the same assets showing the root (bare root) and walking the same sign-in "
              "chain to the same first screen (bare chain); %s\n",
              runs, service->url().c_str(), varnex::bench::machine_load().c_str());
  std::printf("  %-36s %14s %12s %8s %12s %8s\n", "", "varnex-desktop", "bare root", "ratio", "bare chain", "ratio");
  std::vector<Sample> desktop, bare, chain;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    // Alternate, so drift in the machine's load touches both alike.
    auto d = measure_desktop(*service, signed_in, (*display)->display(), dir / fmt::format("{}-desktop", i));
    auto b = measure_bare((*display)->display(), dir / fmt::format("{}-bare", i));
    auto c = measure_bare_chain(*service, signed_in, (*display)->display(), dir / fmt::format("{}-chain", i));
    if (!d || !b || !c) {
      ++failures;
      if (!d) std::printf("round %d: varnex-desktop failed: %s\n", i + 1, d.error().c_str());
      if (!b) std::printf("round %d: bare root failed: %s\n", i + 1, b.error().c_str());
      if (!c) std::printf("round %d: bare chain failed: %s\n", i + 1, c.error().c_str());
      std::fflush(stdout);
      continue;
    }
    std::printf("round %d of %d (varnex-desktop settled on %s, the bare chain on %s)\n", i + 1, runs,
                d->screen.c_str(), c->screen.c_str());
    print_rows(*d, *b, *c);
    std::fflush(stdout);
    desktop.push_back(*d);
    bare.push_back(*b);
    chain.push_back(*c);
  }
  if (desktop.empty()) {
    std::fprintf(stderr, "no round succeeded (logs in %s)\n", dir.c_str());
    return 1;
  }
  std::printf("medians over %zu rounds%s; %s\n", desktop.size(),
              failures ? fmt::format(" ({} failed rounds left out)", failures).c_str() : "",
              varnex::bench::machine_load().c_str());
  Sample md, mb, mc;
  for (const auto& r : kRows) {
    std::vector<double> a, b, c;
    for (const auto& s : desktop) a.push_back(s.*r.field);
    for (const auto& s : bare) b.push_back(s.*r.field);
    for (const auto& s : chain) c.push_back(s.*r.field);
    md.*r.field = median(a);
    mb.*r.field = median(b);
    mc.*r.field = median(c);
  }
  print_rows(md, mb, mc);
  service.reset();
  std::error_code ec;
  if (failures == 0) fsys::remove_all(dir, ec);
  return failures == 0 ? 0 : 1;
}
