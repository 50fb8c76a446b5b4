// The core modules every application has: `window` (the calling window or `label`), `event` (pages listen and
// emit) and `app` (what the program says about itself).
#include <fmt/format.h>

#include <optional>
#include <set>

#include "framework/app.h"
#include "framework/internal.h"

#ifndef VARNEX_FRAMEWORK_VERSION
#define VARNEX_FRAMEWORK_VERSION "0.0.0"
#endif

namespace varnex::framework {
namespace {

class WindowModule : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool handle(Application& app, PluginCall& call) override {
    std::string label = text_arg(call.args, "label");
    if (label.empty()) label = call.window_label;
    auto w = app.window(label);
    const auto& c = call.command;
    auto flag = [&](const char* name) -> std::optional<bool> {
      if (call.args.is_object() && call.args.contains(name) && call.args[name].is_boolean()) return call.args[name].get<bool>();
      return std::nullopt;
    };
    static const std::set<std::string> known = {"show", "hide", "set_focus", "set_title", "title", "maximize",
                                                "unmaximize", "is_maximized", "set_resizable", "is_resizable",
                                                "set_maximizable", "is_maximizable", "is_visible", "center",
                                                "inner_size", "minimize", "is_minimized", "is_decorated",
                                                "close", "start_dragging", "internal_toggle_maximize"};
    if (!known.count(c)) return false;
    if (!w) {
      call.reply.error(fmt::format("window not found: {}", label));
      return true;
    }
    if (c == "show") w->show();
    else if (c == "hide") w->hide();
    else if (c == "set_focus") w->focus();
    else if (c == "set_title") {
      if (!call.args.is_object() || !call.args.contains("value") || !call.args["value"].is_string()) {
        call.reply.error("invalid args `value` for command `set_title`: expected a string");
        return true;
      }
      w->set_title(call.args["value"].get<std::string>());
    } else if (c == "title") return call.reply.ok(w->title()), true;
    else if (c == "maximize") w->maximize();
    else if (c == "unmaximize") w->unmaximize();
    else if (c == "is_maximized") return call.reply.ok(w->is_maximized()), true;
    else if (c == "is_resizable") return call.reply.ok(w->is_resizable()), true;
    else if (c == "is_maximizable") return call.reply.ok(w->is_maximizable()), true;
    else if (c == "is_visible") return call.reply.ok(w->is_visible()), true;
    else if (c == "center") w->center();
    else if (c == "minimize") w->minimize();
    else if (c == "is_minimized") return call.reply.ok(w->is_minimized()), true;
    else if (c == "is_decorated") return call.reply.ok(w->is_decorated()), true;
    // Through the window's close request, so the program's close hook may keep it open.
    else if (c == "close") w->close();
    else if (c == "start_dragging") w->start_dragging();
    // A double click in a drag region: only a window the user may resize changes its size.
    else if (c == "internal_toggle_maximize") {
      if (w->is_resizable()) {
        if (w->is_maximized()) w->unmaximize();
        else w->maximize();
      }
    }
    else if (c == "inner_size") {
      auto s = w->inner_size();
      return call.reply.ok({{"width", s.width}, {"height", s.height}}), true;
    } else if (c == "set_resizable" || c == "set_maximizable") {
      auto v = flag("value");
      if (!v) {
        call.reply.error(fmt::format("invalid args `value` for command `{}`: expected a boolean", c));
        return true;
      }
      if (c == "set_resizable") w->set_resizable(*v);
      else w->set_maximizable(*v);
    }
    call.reply.ok(nullptr);
    return true;
  }
};

class EventModule : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool handle(Application& app, PluginCall& call) override {
    const auto& c = call.command;
    if (c != "listen" && c != "unlisten" && c != "emit" && c != "emit_to") return false;
    std::string event = text_arg(call.args, "event");
    if (!is_valid_event_name(event)) {
      call.reply.error("invalid event name");
      return true;
    }
    nlohmann::json payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : nlohmann::json();
    if (c == "listen") change_event_subscription(app, call.window_label, event, +1);
    else if (c == "unlisten") change_event_subscription(app, call.window_label, event, -1);
    else if (c == "emit") app.emit(event, payload);
    else {
      std::string target = text_arg(call.args, "target");
      if (target.empty()) {
        call.reply.error("invalid args `target` for command `emit_to`: expected a window label");
        return true;
      }
      app.emit_to(target, event, payload);
    }
    call.reply.ok(nullptr);
    return true;
  }
};

class AppModule : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool handle(Application& app, PluginCall& call) override {
    const auto& c = call.command;
    const auto& cfg = app.config();
    if (c == "version") call.reply.ok(cfg.version);
    else if (c == "name") call.reply.ok(cfg.product_name);
    else if (c == "identifier") call.reply.ok(cfg.identifier);
    else if (c == "framework_version") call.reply.ok(VARNEX_FRAMEWORK_VERSION);
    else return false;
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> make_window_module() { return std::make_shared<WindowModule>(); }
std::shared_ptr<Plugin> make_event_module() { return std::make_shared<EventModule>(); }
std::shared_ptr<Plugin> make_app_module() { return std::make_shared<AppModule>(); }

}  // namespace varnex::framework
