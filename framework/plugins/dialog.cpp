// The dialog plug-in's GTK side; answers come back through the dialog's "response" signal, so the main loop
// never nests.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "common/log/log.h"
#include "framework/app.h"
#include "framework/plugins/basic.h"

namespace varnex::framework {
namespace {

constexpr const char* kDialogLogTarget = "varnex_framework::plugins::dialog";

bool flag_arg(const nlohmann::json& args, const char* name) {
  return args.is_object() && args.contains(name) && args[name].is_boolean() && args[name].get<bool>();
}

// The file dialogs take their settings in one `options` object, as the page's dialog calls send them; the
// message dialogs take theirs beside the message.
const nlohmann::json& settings_of(const std::string& command, const nlohmann::json& args) {
  static const nlohmann::json none = nlohmann::json::object();
  if (command != "open" && command != "save") return args;
  if (args.is_object())
    if (auto options = args.find("options"); options != args.end() && options->is_object()) return *options;
  return none;
}

struct Pending {
  Reply reply;
  std::string command;
  bool multiple = false;
  std::shared_ptr<ChosenPaths> chosen;
  std::string window_label;
};

// What the user chose in a file dialog is handed to the window that asked: it may name those paths back.
void record_choice(ChosenPaths& chosen, const std::string& window_label, const std::string& command,
                   const nlohmann::json& answer) {
  if (command != "open" && command != "save") return;
  std::vector<std::string> paths;
  if (answer.is_string()) paths.push_back(answer.get<std::string>());
  else if (answer.is_array())
    for (const auto& p : answer)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  chosen.record(window_label, command == "save" ? ChosenPaths::Use::Write : ChosenPaths::Use::Read, paths);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->command == "message") p->reply.ok(nullptr);
  else p->reply.ok(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  delete p;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    p->reply.ok(nullptr);
  } else if (p->multiple) {
    auto paths = nlohmann::json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    record_choice(*p->chosen, p->window_label, p->command, paths);
    p->reply.ok(paths);
  } else {
    char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    auto answer = file ? nlohmann::json(file) : nlohmann::json(nullptr);
    g_free(file);
    record_choice(*p->chosen, p->window_label, p->command, answer);
    p->reply.ok(answer);
  }
  delete p;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

bool DialogPlugin::initialize(Application&) {
  const char* answers = std::getenv("VARNEX_DIALOG_ANSWERS");
  if (!answers) return true;
  auto j = nlohmann::json::parse(answers, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    VLOG_WARN(kDialogLogTarget, "VARNEX_DIALOG_ANSWERS is not a JSON array; dialogs open normally");
    return true;
  }
  scripted_ = std::vector<nlohmann::json>(j.begin(), j.end());
  return true;
}

bool DialogPlugin::handle(Application& app, PluginCall& call) {
  const auto& c = call.command;
  if (c != "message" && c != "ask" && c != "confirm" && c != "open" && c != "save") return false;
  {
    std::lock_guard lock(mutex_);
    if (scripted_) {
      if (next_ >= scripted_->size()) {
        call.reply.error("no scripted dialog answer left");
      } else {
        VLOG_INFO(kDialogLogTarget, "dialog {} answered by script", c);
        const auto& answer = (*scripted_)[next_++];
        record_choice(*app.chosen_paths(), call.window_label, c, answer);
        call.reply.ok(answer);
      }
      return true;
    }
  }
  const auto& a = settings_of(c, call.args);
  std::string title = text_arg(a, "title");
  auto* pending = new Pending{call.reply, c, flag_arg(a, "multiple"), app.chosen_paths(), call.window_label};
  GtkWidget* dialog = nullptr;
  if (c == "message" || c == "ask" || c == "confirm") {
    std::string kind = text_arg(a, "kind");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR
                          : c == "message" ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = c == "message" ? GTK_BUTTONS_OK : c == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL;
    // A confirm may name its two buttons ("okLabel", "cancelLabel"); the answer stays true only for the first.
    const std::string ok_label = text_arg(a, "okLabel"), cancel_label = text_arg(a, "cancelLabel");
    const bool labelled = c == "confirm" && !ok_label.empty() && !cancel_label.empty();
    dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, labelled ? GTK_BUTTONS_NONE : buttons, "%s",
                                    text_arg(a, "message").c_str());
    if (labelled) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  } else {
    bool save = c == "save";
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : flag_arg(a, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
    dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                         save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
    else gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string default_path = text_arg(a, "defaultPath");
    if (!default_path.empty()) {
      if (save) {
        gchar* base = g_path_get_basename(default_path.c_str());
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(base);
      }
      if (!save) gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    }
    if (a.is_object() && a.contains("filters") && a["filters"].is_array()) {
      for (const auto& f : a["filters"]) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  }
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_widget_show(dialog);
  return true;
}

}  // namespace varnex::framework
