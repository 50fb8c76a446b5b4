// The baseline of the start-up benchmark: one GTK window with one WebKit web view, nothing else. It serves the
// files of --assets=<folder> under the scheme bench-app://localhost/ (read into memory at start, as a program
// with embedded files would have them; a path that names no file and has no extension is a page of the
// interface and gets index.html), answers the script message "echo" with the message itself, and lets
// WebKitWebDriver drive it when started with --automation.
//
// With --sign-in-service=<base URL> it also walks the start the program walks: a page shim gives every top
// page a `window.__VARNEX__.invoke` that answers only what the interface's root and the service's sign-in page
// ask on the way (who is signed in, the sign-in itself, the interface's address, the service's address and a
// set-up state that routes to the image choice); every other command answers null and `listen` does nothing.
// So the root hands off to the service's sign-in page, comes back signed in and loads the first screen, with no
// bridge, no back end and no plug-ins behind it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

struct Bench {
  std::map<std::string, std::string> files;  // "/index.html" → bytes
  WebKitWebView* view = nullptr;
  bool view_taken = false;
  std::string service;  // the sign-in service's base URL; empty: no shim
  std::string user;     // the signed-in user as JSON, once the sign-in page has handed it over
};

// The page's side of the shim. The sign-in page hands the user over with the names it uses; the interface reads
// the user with the program's names.
const char* const kShimScript = R"JS((function () {
  if (window.top !== window || window.__VARNEX__) return;
  const post = (cmd, args) => window.webkit.messageHandlers.shim.postMessage({ cmd: String(cmd), args });
  function invoke(cmd, args) {
    if (cmd === 'set_user_info' && args) {
      args = { token: args.token, email: args.email, user_id: args.userId, org_id: args.orgId,
               org_name: args.orgName, role: args.role };
    }
    return post(cmd, args === undefined ? {} : args);
  }
  Object.defineProperty(window, '__VARNEX__', {
    value: Object.freeze({ invoke, listen: () => () => {}, emit: () => Promise.resolve(null) }),
  });
})();)JS";

// What the program's set-up check answers on a machine without the runtime: set-up needed, no image chosen.
const char* const kSetupHealth =
    R"({"vm_runtime_installed":false,"vm_exists":false,"vm_running":true,"env_file_valid":false,)"
    R"("setup_complete":false,"needs_vm_setup":true,"needs_gateway":false,"has_stored_image":false,)"
    R"("reprovision_active":false})";

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto it = bench->files.find(path);
  const std::string last = path.substr(path.rfind('/') + 1);
  if (it == bench->files.end() && last.find('.') == std::string::npos) {
    path = "/index.html";
    it = bench->files.find(path);
  }
  const std::string& body = it != bench->files.end() ? it->second : std::string();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), body.size(), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), mime_of(path));
  g_object_unref(stream);
}

gboolean on_shim(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  JSCContext* ctx = jsc_value_get_context(message);
  JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
  char* cmd_text = jsc_value_to_string(cmd_value);
  const std::string cmd = cmd_text ? cmd_text : "";
  g_free(cmd_text);
  g_object_unref(cmd_value);
  JSCValue* answer = nullptr;
  if (cmd == "get_user_info") {
    answer = bench->user.empty() ? jsc_value_new_null(ctx) : jsc_value_new_from_json(ctx, bench->user.c_str());
  } else if (cmd == "set_user_info") {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    char* json = jsc_value_to_json(args, 0);
    bench->user = json ? json : "";
    g_free(json);
    g_object_unref(args);
  } else if (cmd == "get_app_url") {
    answer = jsc_value_new_string(ctx, "bench-app://localhost");
  } else if (cmd == "get_endpoint_config") {
    JSCValue* base = jsc_value_new_string(ctx, bench->service.c_str());
    answer = jsc_value_new_object(ctx, nullptr, nullptr);
    jsc_value_object_set_property(answer, "base_url", base);
    g_object_unref(base);
  } else if (cmd == "validate_setup_health") {
    answer = jsc_value_new_from_json(ctx, kSetupHealth);
  }
  if (!answer) answer = jsc_value_new_null(ctx);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  if (bench->view_taken) return nullptr;
  bench->view_taken = true;
  return bench->view;
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-window");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), data);
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bool automation = false;
  std::filesystem::path assets;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") automation = true;
    else if (a.rfind("--assets=", 0) == 0) assets = a.substr(9);
    else if (a.rfind("--sign-in-service=", 0) == 0) bench.service = a.substr(18);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(assets)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    bench.files["/" + std::filesystem::relative(entry.path(), assets).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bench-app", on_request, &bench, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), &bench);
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  if (!bench.service.empty()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "shim", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::shim", G_CALLBACK(on_shim), &bench);
    WebKitUserScript* shim = webkit_user_script_new(kShimScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, shim);
    webkit_user_script_unref(shim);
  }
  bench.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "is-controlled-by-automation", automation, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 550);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(bench.view, "bench-app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
