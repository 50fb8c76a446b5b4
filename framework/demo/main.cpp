// A small program on the framework: an embedded page that calls the program's commands and listens for its
// events, with the plug-ins registered. The framework's integration tests drive it through WebKitWebDriver.
// Options: --admit=<URL pattern> adds a remote page pattern to the demo's capability (repeatable).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "framework/app.h"
#include "framework/plugins/basic.h"
#include "framework/plugins/deep_link.h"
#include "framework/plugins/http.h"
#include "framework/plugins/single_instance.h"
#include "framework/plugins/store.h"

VARNEX_DECLARE_ASSETS(demo_assets);

namespace fw = varnex::framework;

// The order matters: the capability is parsed and admitted before the Application exists, so a
// refused capability ends the program with status 1 and a line on stderr. Plug-ins and the command
// handler are in place before run.
int main(int argc, char** argv) {
  varnex::log::add_sink(varnex::log::make_stdout_sink());

  fw::AppConfig config;
  config.product_name = "Varnex Framework Demo";
  config.version = "1.2.3";
  config.identifier = "com.varnex.framework-demo";
  fw::WindowConfig main_window;
  main_window.title = "Varnex Framework Demo";
  main_window.size = {800, 600};
  main_window.min_size = fw::Size{400, 300};
  main_window.center = true;
  config.windows.push_back(main_window);
  config.security.csp = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";
  config.plugins["deep-link"] = {{"desktop", {{"schemes", {"varnex-demo"}}}}, {"mobile", nlohmann::json::array()}};

  // By the JSON library's rule, a braced list whose elements are all pairs starting with a string
  // becomes an object, and another list an array. So {"windows", {"main"}} is a member holding an
  // array of one string, while "allow" holds an array of two objects with one "url" each.
  nlohmann::json capability = {
      {"identifier", "demo"},
      {"description", "What the demo's pages may call"},
      {"windows", {"main"}},
      {"permissions",
       {"core:default", "core:window:allow-set-title", "core:window:allow-show", "core:window:allow-hide",
        "core:window:allow-set-focus", "dialog:default", "store:default", "process:default", "notification:default",
        "opener:allow-default-urls", "opener:allow-open-url", "deep-link:default", "log:default",
        {{"identifier", "http:default"}, {"allow", {{{"url", "http://127.0.0.1:*"}}, {{"url", "http://localhost:*"}}}}}}}};
  std::vector<std::string> remote;
  // Starts at 1 to pass over the program's name. The prefix is 8 characters long, so substr(8)
  // leaves just the pattern; other arguments are left for run, which gets the full argv.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--admit=", 0) == 0) remote.push_back(a.substr(8));
  }
  // Without the option the capability has no "remote" member at all, rather than an empty list.
  if (!remote.empty()) capability["remote"] = {{"urls", remote}};

  auto parsed = fw::parse_capability(capability);
  if (!parsed) {
    std::fprintf(stderr, "demo capability: %s\n", parsed.error().c_str());
    return 1;
  }
  config.security.capabilities.push_back(*parsed);
  // The authority learns the built-in manifests first, then the capability that names their
  // permissions. The same parsed capability also goes into the configuration, so both describe one
  // policy.
  fw::PermissionAuthority authority(fw::builtin_manifests());
  if (auto st = authority.add_capability(*parsed); !st) {
    std::fprintf(stderr, "demo capability: %s\n", st.error().c_str());
    return 1;
  }

  fw::Application app(config, demo_assets(), authority);
  const char* automation = std::getenv("VARNEX_AUTOMATION");
  // Tests start several demos side by side; only a normal start keeps to one instance.
  if (!automation || std::string(automation) != "1") {
    // The deep-link plug-in is looked up when the callback runs, not here, which is why it may be
    // registered further down. The arguments are handled first, then the window is shown before it
    // is focused.
    app.add_plugin(std::make_shared<fw::SingleInstance>([](fw::Application& a, std::vector<std::string> args, std::string) {
      if (auto deep_link = a.plugin<fw::DeepLink>()) deep_link->handle_args(a, args);
      if (auto w = a.window("main")) {
        w->show();
        w->focus();
      }
    }));
  }
  app.add_plugin(std::make_shared<fw::DeepLink>());
  app.add_plugin(std::make_shared<fw::ProcessPlugin>());
  app.add_plugin(std::make_shared<fw::NotificationPlugin>());
  app.add_plugin(std::make_shared<fw::OpenerPlugin>());
  app.add_plugin(std::make_shared<fw::DialogPlugin>());
  app.add_plugin(std::make_shared<fw::StorePlugin>());
  app.add_plugin(std::make_shared<fw::HttpPlugin>());
  app.add_plugin(std::make_shared<fw::LogPlugin>());

  // True claims the command, even when the reply comes later or is an error; false says the name
  // is unknown here. The handler refers to app, which lives in main until run has returned.
  app.set_command_handler([&app](fw::BridgeCall call) {
    const auto& a = call.args;
    if (call.name == "greet") {
      // The type is checked before the value is taken, so a missing or non-string name gives
      // "Hello, !" instead of an exception.
      std::string name = a.is_object() && a.contains("name") && a["name"].is_string() ? a["name"].get<std::string>() : "";
      call.reply.ok("Hello, " + name + "!");
      return true;
    }
    if (call.name == "emit_event") {
      // Answered from another thread, after the event, as a long command would.
      varnex::tasks::shared_pool().post([&app, call] {
        // The task holds its own copy of the call, because the handler has returned by the time
        // this runs.
        const auto& args = call.args;
        std::string event = args.is_object() && args.contains("event") && args["event"].is_string() ? args["event"].get<std::string>() : "";
        // A missing payload is sent as null, and a missing event as an empty name for emit to
        // judge.
        if (!app.emit(event, args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json()))
          call.reply.error("invalid event name");
        else
          call.reply.ok(nullptr);
      });
      return true;
    }
    if (call.name == "echo_bytes") {
      // For a body of the three bytes "abc" the size is 3 and the base64 text "YWJj", so a page
      // can compare what arrived with what it sent.
      call.reply.ok({{"raw", call.raw}, {"size", call.body.size()}, {"base64", fw::base64_encode(call.body)}});
      return true;
    }
    if (call.name == "whoami") {
      call.reply.ok({{"window", call.window_label}, {"origin", call.origin_url}});
      return true;
    }
    return false;
  });
  return app.run(argc, argv);
}
