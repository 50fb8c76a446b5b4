// Small plug-ins: process (exit, restart), opener (URLs to the system's handler, within the opener's scope),
// notification (through a replaceable notifier), log (pages write to the program's log) and dialog.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/plugin.h"
#include "framework/url_opener.h"

namespace varnex::framework {

class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool handle(Application& app, PluginCall& call) override;
};

// Shows one existing item selected in its folder in the system's file manager.
class ItemRevealer {
 public:
  virtual ~ItemRevealer() = default;
  // Fails (with a text to show) when the path is not absolute or no program could be started; the file
  // manager's own answer comes later and is only logged.
  virtual Status reveal(const std::filesystem::path& item) = 0;
};
// The default asks the desktop's file manager over the session bus (`gdbus`, org.freedesktop.FileManager1
// ShowItems) and, when that is refused, opens the item's folder with `xdg-open`. Programs run without a shell;
// the item travels as a percent-encoded file URI.
std::shared_ptr<ItemRevealer> make_file_manager_revealer();

// "file://" + the path with every byte outside the URI's unreserved characters and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<UrlOpener> opener = make_xdg_opener(),
                        std::shared_ptr<ItemRevealer> revealer = make_file_manager_revealer())
      : opener_(std::move(opener)), revealer_(std::move(revealer)) {}
  std::string name() const override { return "opener"; }
  bool handle(Application& app, PluginCall& call) override;
  // The reveal operation, for the program's own commands (pages have no grant for it).
  Status reveal_item_in_dir(const std::filesystem::path& item) { return revealer_->reveal(item); }

 private:
  std::shared_ptr<UrlOpener> opener_;
  std::shared_ptr<ItemRevealer> revealer_;
};

// Shows desktop notifications. Both calls may wait (bounded) and are never made on the main thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // True when a notification service is there to show them.
  virtual bool available() = 0;
  // `app_name` names the program to the service.
  virtual Status notify(const std::string& app_name, const std::string& title, const std::string& body) = 0;
};
// The desktop's notification service, org.freedesktop.Notifications on the session bus (the bus of
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; never one started for the asking). It is there when a
// program owns its name or the bus can start one.
std::shared_ptr<Notifier> make_desktop_notifier();

// Permission is the presence of a notification service: "granted" when there is one, else "denied".
class NotificationPlugin : public Plugin {
 public:
  explicit NotificationPlugin(std::shared_ptr<Notifier> notifier = make_desktop_notifier())
      : notifier_(std::move(notifier)) {}
  std::string name() const override { return "notification"; }
  bool handle(Application& app, PluginCall& call) override;

 private:
  std::shared_ptr<Notifier> notifier_;
};

// {"level": 1..5 (trace, debug, info, warn, error) or a level name, "message": "...", "location": "..."}
class LogPlugin : public Plugin {
 public:
  std::string name() const override { return "log"; }
  bool handle(Application& app, PluginCall& call) override;
};

// GTK dialogs: message, ask, confirm, open, save. When VARNEX_DIALOG_ANSWERS holds a JSON array, no dialog
// opens: each call takes the next element as its answer (tests), and fails once they are used up. The paths an
// open or save dialog answers are recorded as handed to the calling window (Application::chosen_paths).
class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  bool initialize(Application& app) override;
  bool handle(Application& app, PluginCall& call) override;

 private:
  std::mutex mutex_;
  std::optional<std::vector<nlohmann::json>> scripted_;
  std::size_t next_ = 0;
};

}  // namespace varnex::framework
