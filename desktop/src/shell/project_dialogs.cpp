/*
 * Turns the dialog plug-in's asynchronous replies into plain blocking calls for the commands. Each
 * callback built here packs its arguments as JSON and passes them to one helper, which posts the
 * call to the window's thread and blocks the calling thread on a future until the reply arrives.
 * The callbacks then read the JSON answer strictly, so a failed or closed dialog counts as no
 * consent or no choice. They hold the application by reference, so it must outlive them, and share
 * ownership of the plug-in.
 */
#include "desktop/src/shell/project_dialogs.h"

#include <future>
#include <string>

namespace varnex::desktop::shell {
namespace {

// Runs one dialog call on the window's thread and waits for its answer; an error, or a call the plug-in does not
// take, reads as null (the dialog closed without a choice).
nlohmann::json ask(framework::Application& app, const std::shared_ptr<framework::DialogPlugin>& plugin,
                   std::string command, nlohmann::json args, std::string window_label = {}) {
  // Shared, because both the posted closure and the reply inside it need the promise, and the
  // reply may come after the closure has returned.
  auto answer = std::make_shared<std::promise<nlohmann::json>>();
  auto future = answer->get_future();
  framework::Application::run_on_main_thread([&app, plugin, answer, command = std::move(command),
                                              args = std::move(args),
                                              window_label = std::move(window_label)]() mutable {
    framework::PluginCall call;
    // Copied, not moved, because the reply's name below still needs the text.
    call.command = command;
    call.args = std::move(args);
    call.window_label = window_label;
    call.reply = framework::Reply("plugin:dialog|" + command, [answer](bool ok, std::string payload) {
      // Parsing runs with exceptions off, so a malformed payload gives a discarded value, which
      // the next line turns into null.
      auto value = ok ? nlohmann::json::parse(payload, nullptr, false) : nlohmann::json();
      answer->set_value(value.is_discarded() ? nlohmann::json() : value);
    });
    // A plug-in that declines must not have replied as well: setting the promise a second time
    // throws.
    if (!plugin->handle(app, call)) answer->set_value(nlohmann::json());
  });
  // The user decides when a dialog closes: no time limit.
  return future.get();
}

}  // namespace

std::shared_ptr<commands::ProjectDialogs> make_project_dialogs(framework::Application& app,
                                                               std::shared_ptr<framework::DialogPlugin> plugin) {
  auto dialogs = std::make_shared<commands::ProjectDialogs>();
  dialogs->warn = [&app, plugin](const std::string& title, const std::string& message) {
    // The answer is dropped, but waiting for it means the command goes on only after the warning
    // has closed.
    ask(app, plugin, "message", {{"title", title}, {"message", message}, {"kind", "warning"}});
  };
  dialogs->confirm = [&app, plugin](const std::string& title, const std::string& message, const std::string& ok,
                                    const std::string& cancel) {
    auto answer = ask(app, plugin, "confirm",
                      {{"title", title}, {"message", message}, {"kind", "warning"}, {"okLabel", ok},
                       {"cancelLabel", cancel}});
    // Only a JSON true is consent; null from an error or a closed dialog counts as a refusal.
    return answer.is_boolean() && answer.get<bool>();
  };
  return dialogs;
}

std::shared_ptr<commands::file::FilePicker> make_file_picker(framework::Application& app,
                                                             std::shared_ptr<framework::DialogPlugin> plugin) {
  auto picker = std::make_shared<commands::file::FilePicker>();
  picker->pick_files = [&app, plugin](const std::string& window_label) -> std::optional<std::vector<std::string>> {
    auto answer = ask(app, plugin, "open", {{"options", {{"multiple", true}}}}, window_label);
    // A single path may come as a bare string and becomes a list of one. Null gives nullopt,
    // meaning no choice, while an empty array gives an empty list. Entries that are not strings
    // are skipped, so ["a", 5] yields just "a".
    if (answer.is_string()) return std::vector<std::string>{answer.get<std::string>()};
    if (!answer.is_array()) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& p : answer)
      if (p.is_string()) paths.push_back(p.get<std::string>());
    return paths;
  };
  return picker;
}

}  // namespace varnex::desktop::shell
