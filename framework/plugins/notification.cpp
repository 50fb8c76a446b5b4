// The notification plug-in and its notifier on the session bus (GIO's D-Bus client, so no notification library
// of its own). Every bus call runs on a thread of its own with a time-out: the main thread never waits on the bus.
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/log/log.h"
#include "framework/app.h"
#include "framework/plugins/basic.h"

namespace varnex::framework {
namespace {

constexpr const char* kNotificationLogTarget = "varnex_framework::plugins::notification";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr int kAskLimitMs = 2000;
constexpr int kNotifyLimitMs = 5000;

// The session bus's address. Without one nothing is there: GLib's own lookup would start a bus for the asking
// through X11, which only this program would then be on.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string socket = (std::filesystem::path(runtime) / "bus").string();
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// One private connection per question: notifications are rare, and a bus that went away and came back is met
// afresh.
class Bus {
 public:
  static Result<Bus> connect() {
    const std::string address = session_bus_address();
    if (address.empty()) return err("no session bus");
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) return err("cannot reach the session bus: " + take_error(error, "unknown error"));
    return Bus(c);
  }
  Bus(Bus&& other) noexcept : c_(other.c_) { other.c_ = nullptr; }
  Bus(const Bus&) = delete;
  ~Bus() {
    if (!c_) return;
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }

  // The reply's body, or the bus's error text. Takes `parameters` (a floating reference).
  Result<GVariant*> call(const char* destination, const char* path, const char* interface, const char* method,
                         GVariant* parameters, const char* reply_type, int limit_ms) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c_, destination, path, interface, method, parameters,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, limit_ms,
                                                  nullptr, &error);
    if (!reply) return err(take_error(error, "no answer"));
    return reply;
  }

 private:
  explicit Bus(GDBusConnection* c) : c_(c) {}
  GDBusConnection* c_ = nullptr;
};

bool service_there(Bus& bus) {
  auto owned = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        g_variant_new("(s)", kService), "(b)", kAskLimitMs);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(*owned, "(b)", &has);
    g_variant_unref(*owned);
    if (has) return true;
  }
  // Not running yet, but the bus starts it on the first notification.
  auto activatable = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "ListActivatableNames", nullptr, "(as)", kAskLimitMs);
  if (!activatable) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(*activatable, "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &name))
    if (g_strcmp0(name, kService) == 0) found = true;
  g_variant_iter_free(names);
  g_variant_unref(*activatable);
  return found;
}

class DesktopNotifier : public Notifier {
 public:
  bool available() override {
    auto bus = Bus::connect();
    return bus && service_there(*bus);
  }

  Status notify(const std::string& app_name, const std::string& title, const std::string& body) override {
    auto bus = Bus::connect();
    if (!bus) return err(bus.error());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout: the server's own)
    auto reply = bus->call(kService, "/org/freedesktop/Notifications", kService, "Notify",
                           g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(),
                                         &actions, &hints, -1),
                           "(u)", kNotifyLimitMs);
    if (!reply) return err("the notification service refused the notification: " + reply.error());
    guint32 id = 0;
    g_variant_get(*reply, "(u)", &id);
    g_variant_unref(*reply);
    VLOG_INFO(kNotificationLogTarget, "notification {} shown: {}", id, title);
    return {};
  }
};

}  // namespace

std::shared_ptr<Notifier> make_desktop_notifier() { return std::make_shared<DesktopNotifier>(); }

bool NotificationPlugin::handle(Application& app, PluginCall& call) {
  const std::string command = call.command;
  if (command != "notify" && command != "show" && command != "is_permission_granted" &&
      command != "request_permission" && command != "permission_state")
    return false;
  std::thread([notifier = notifier_, command, reply = call.reply, app_name = app.config().product_name,
               title = text_arg(call.args, "title"), body = text_arg(call.args, "body")]() mutable {
    if (command == "is_permission_granted") {
      reply.ok(notifier->available());
    } else if (command == "request_permission" || command == "permission_state") {
      reply.ok(notifier->available() ? "granted" : "denied");
    } else if (auto shown = notifier->notify(app_name, title, body); shown) {
      reply.ok(nullptr);
    } else {
      VLOG_WARN(kNotificationLogTarget, "notification not shown: {}", shown.error());
      reply.error(shown.error());
    }
  }).detach();
  return true;
}

}  // namespace varnex::framework
