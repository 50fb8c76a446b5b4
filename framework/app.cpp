// GTK and WebKitGTK live here: the main loop, windows and web views, the local scheme, the bridge's message
// handler and WebKit's automation hook.
#include "framework/app.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "framework/internal.h"
#include "framework/page_reload.h"
#include "framework/url_opener.h"
#include "framework/web_proxy.h"

extern char** environ;

namespace varnex::framework {
namespace {

constexpr const char* kAppLogTarget = "varnex_framework::app";

// GLib callback for a function queued by run_on_main_thread. Returning G_SOURCE_REMOVE makes it
// run once; dropping the source then calls free_posted, which deletes the function, so it must not
// be deleted here.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Tells a full address from a path inside the program's own assets, which build() passes through
// local_url. It looks for "://", so a form such as "tel:123" does not count as having a scheme.
bool has_scheme(const std::string& url) { return url.find("://") != std::string::npos; }

// The path the running program was started from. After an update replaced the file, the link names the old,
// deleted file; the new program sits at the same path.
std::string own_executable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // The link itself still works as a program path. After the fork it names the child's image,
  // which is the same program.
  if (ec) return "/proc/self/exe";
  const std::string deleted = " (deleted)";
  // Linux appends the marker to the link's text once the file is unlinked: "/opt/app (deleted)"
  // has 18 characters, the marker 10, and "/opt/app" remains. The size test comes first so that
  // the subtraction cannot wrap around.
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

// Starts the program again once this process has ended: a child waits until its parent is gone (it is then
// adopted by another process), then becomes the program. Between fork and exec the child makes only
// async-signal-safe calls, and it keeps none of this process's files but the standard streams, so it holds
// no socket or lock the new program looks for.
bool start_again_after_exit(const std::vector<std::string>& args) {
  // Everything that allocates memory is prepared before the fork, because the child of a threaded
  // process may find the allocator's lock held by a thread that no longer exists.
  const std::string exe = own_executable();
  std::vector<std::string> argv_text = args;
  if (argv_text.empty()) argv_text.push_back(exe);
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_text, so that vector must not change from here on.
  // execve needs the closing null pointer.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork: if this process ends before the child first asks for its parent, the
  // child already sees a different id and does not wait for the adopting process instead.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    VLOG_ERROR(kAppLogTarget, "restart failed: {}", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    // The signal mask survives both fork and exec. Without the reset, the new program would start
    // with whatever signals the forking thread had blocked.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, 0);
    // The child looks every 20 ms (20,000,000 ns) whether its parent is gone. execve returns only
    // when it fails; _exit then ends the child without running the exit handlers or flushing the
    // output buffers it inherited from this process.
    const timespec pause{0, 20'000'000};
    while (::getppid() == parent) ::nanosleep(&pause, nullptr);
    ::execve(exe.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // Reached in the parent alone. The child waits without a time limit, so the caller has to let
  // this process end soon afterwards.
  VLOG_INFO(kAppLogTarget, "restarting: process {} starts the program again once this one has ended", pid);
  return true;
}

// The environment's proxies for the web view, loopback excepted (see web_proxy.h). Proxy addresses may hold
// credentials, so the log names the mode only.
void apply_web_proxy(WebKitWebsiteDataManager* manager) {
  const auto proxy = web_proxy_settings();
  // Nothing is set in this mode, so WebKit keeps its own default, the system's proxy settings.
  if (proxy.mode == WebProxySettings::Mode::System) return;
  if (proxy.mode == WebProxySettings::Mode::None) {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    VLOG_INFO(kAppLogTarget, "web view proxy: none (no_proxy is *)");
    return;
  }
  // The array borrows its text from proxy.ignore_hosts, which therefore has to outlive the call
  // that builds the settings. The null pointer marks its end.
  std::vector<const char*> ignore;
  for (const auto& host : proxy.ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  // Without a default proxy a null pointer is passed, and only the schemes added below go through
  // a proxy.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      proxy.default_proxy.empty() ? nullptr : proxy.default_proxy.c_str(), ignore.data());
  for (const auto& [scheme, uri] : proxy.schemes)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  VLOG_INFO(kAppLogTarget, "web view proxy: from the environment, {} host pattern(s) reached directly",
            proxy.ignore_hosts.size());
}

}  // namespace

// The pixels stay where the program image keeps them.
void set_default_window_icon(const std::vector<Icon>& icon) {
  GList* sizes = nullptr;
  for (const auto& size : icon) {
    // A size without pixels or with an empty side is left out. If none remains, the default icon
    // is not touched.
    if (!size.rgba || size.width <= 0 || size.height <= 0) continue;
    // GdkPixbuf does not copy the pixels and gets no function to free them, so they must stay
    // valid for as long as GTK uses the icon. Rows are expected without padding at four bytes a
    // pixel: a 32-pixel-wide icon has a stride of 128 bytes.
    sizes = g_list_append(sizes, gdk_pixbuf_new_from_data(size.rgba, GDK_COLORSPACE_RGB, TRUE, 8, size.width,
                                                          size.height, size.width * 4, nullptr, nullptr));
  }
  if (!sizes) return;
  gtk_window_set_default_icon_list(sizes);
  // GTK holds its own references to the images by now; this releases the list and the ones made
  // above.
  g_list_free_full(sizes, g_object_unref);
}

class WindowImpl;

// The state behind Application, shared with the windows, the signal handlers and the posted
// functions through a plain pointer. Only the listener table has a lock. The windows and the exit
// flags have none, so changes to them belong on the main thread, which other threads reach through
// run_on_main_thread.
struct Application::Impl {
  Application* self = nullptr;
  AppConfig config;
  AssetTable assets;
  PermissionAuthority authority;
  Admission admission;
  std::vector<std::shared_ptr<Plugin>> plugins;
  CommandHandler handler;
  std::function<void(Application&)> setup;
  std::function<void(Window&, WindowEvent&)> window_event_handler;
  std::function<void(Application&, const RunEvent&)> run_event_handler;
  std::function<void(const std::string&)> page_gone_handler;
  // Reports that whatever was held for a window's page can go. It runs when a new page is
  // committed, when the web process ends and when the window is destroyed, so the hook may hear of
  // one label many times.
  void page_gone(const std::string& label) {
    if (page_gone_handler) page_gone_handler(label);
  }
  // The command line without --automation. A restart passes this list on, so the new process
  // starts without that switch.
  std::vector<std::string> args;
  std::thread::id main_thread;

  bool automation = false;
  bool automation_view_taken = false;
  WebKitWebContext* context = nullptr;
  // A destroyed window stays in this list with win_ set to null, because GTK callbacks hold plain
  // pointers to the object. Lookups therefore have to test win_, or view_, before they treat an
  // entry as an open window.
  std::vector<std::shared_ptr<WindowImpl>> windows;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exiting = false;
  bool restart_requested = false;
  bool plugins_shut_down = false;
  std::optional<std::string> start_failure;
  std::string page_script;
  std::string world_script;

  std::shared_ptr<ChosenPaths> chosen = std::make_shared<ChosenPaths>();

  std::mutex listeners_mutex;
  // Listener id to the event's name and the handler. Ids start at 1 and are not handed out again
  // after unlisten, so 0 can stand for no listener.
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const nlohmann::json&)>>> listeners;
  std::uint64_t next_listener = 1;

  void create_window(const WindowConfig& wc);
  void deliver_event(const std::string* only_label, const std::string& event, const nlohmann::ordered_json& payload);
  void shutdown_plugins();
  void finish(int code);
};

// One top-level GTK window with one web view filling it. GTK owns both widgets; on_destroy sets
// the two pointers to null, which is why the methods test them and do nothing, or return an empty
// value, once the window is gone. The signal handlers get this object as a plain pointer, so
// Impl::windows has to keep it alive.
class WindowImpl : public Window {
 public:
  WindowImpl(Application::Impl* app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void show() override {
    if (win_) gtk_widget_show_all(GTK_WIDGET(win_));
  }
  void hide() override {
    if (win_) gtk_widget_hide(GTK_WIDGET(win_));
  }
  void focus() override {
    if (!win_) return;
    gtk_window_present(win_);
    // Presenting the window does not by itself put the keyboard in the page, so the web view takes
    // the focus as well.
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  bool is_visible() const override { return win_ && gtk_widget_get_visible(GTK_WIDGET(win_)); }
  void set_title(const std::string& title) override {
    if (win_) gtk_window_set_title(win_, title.c_str());
  }
  std::string title() const override {
    const char* t = win_ ? gtk_window_get_title(win_) : nullptr;
    return t ? t : "";
  }
  void maximize() override {
    if (win_ && maximizable_) gtk_window_maximize(win_);
  }
  void unmaximize() override {
    if (win_) gtk_window_unmaximize(win_);
  }
  bool is_maximized() const override { return win_ && gtk_window_is_maximized(win_); }
  void set_resizable(bool value) override {
    if (win_) gtk_window_set_resizable(win_, value);
  }
  bool is_resizable() const override { return win_ && gtk_window_get_resizable(win_); }
  // GTK 3 has no switch for the title bar's maximize button, so a window that may not be maximised is put back
  // whenever the window manager maximises it anyway.
  void set_maximizable(bool value) override { maximizable_ = value; }
  // Reports the flag and not GTK's state. Clearing the flag does not shrink a window that is
  // already maximised; on_state acts on the next change to maximised.
  bool is_maximizable() const override { return maximizable_; }
  void center() override {
    if (!win_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win_));
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // GDK may know no primary monitor, as under Wayland; the first monitor is used then.
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(win_, &w, &h);
    // The work area leaves out panels and docks and may start away from zero. For an area of 1920
    // x 1040 at (0, 40) and a window of 1200 x 800, x is 0 + 720 / 2 = 360 and y is 40 + 240 / 2 =
    // 160.
    gtk_window_move(win_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }
  void minimize() override {
    if (win_) gtk_window_iconify(win_);
  }
  bool is_minimized() const override {
    // A widget has no GdkWindow until it is realised, so a window that has not been shown yet
    // counts as not minimised.
    GdkWindow* gdk = win_ ? gtk_widget_get_window(GTK_WIDGET(win_)) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }
  bool is_decorated() const override { return win_ && gtk_window_get_decorated(win_); }
  void start_dragging() override {
    if (!win_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win_));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page asks for the drag through a call, so no GDK button event is at hand. The drag is
    // started as if button 1 were pressed at the pointer's present place in root coordinates.
    gtk_window_begin_move_drag(win_, 1, x, y, GDK_CURRENT_TIME);
  }
  Size inner_size() const override {
    Size s;
    if (win_) gtk_window_get_size(win_, &s.width, &s.height);
    return s;
  }
  std::string url() const override {
    // WebKit returns null while no address is set. Callers then get an empty string, and that is
    // what the admission check in dispatch sees.
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return u ? u : "";
  }
  void navigate(const std::string& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }
  void close() override {
    // Goes through delete-event and so through the close hook, which can refuse. destroy() below
    // skips the hook.
    if (win_) gtk_window_close(win_);
  }

  void build(const WindowConfig& wc);
  // Runs a script in the bridge's own JavaScript world and does not wait for it. No callback is
  // given, so an error in the script is not reported here.
  void evaluate_in_bridge_world(const std::string& script) {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, bridge_world_name(), nullptr, nullptr, nullptr,
                                          nullptr);
  }
  void destroy() {
    // Emits "destroy" before it returns, so on_destroy has run and win_ is null by the time the
    // caller goes on.
    if (win_) gtk_widget_destroy(GTK_WIDGET(win_));
  }

  // How many listeners the page holds for each event name. change_event_subscription removes an
  // entry that falls to zero, and the table is emptied whenever the page is replaced or its
  // process ends.
  std::map<std::string, int> subscriptions;
  GtkWindow* win_ = nullptr;
  WebKitWebView* view_ = nullptr;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static void on_page_close(WebKitUserContentManager*, JSCValue*, gpointer data);
  // Asks the window-event hook; true when the window may close.
  bool close_requested();
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self);
  void commit_drop();

  // A drag's data arrives while it still hovers (the page asks what is dragged), so files count as dropped only
  // once the same drag is dropped.
  GdkDragContext* drag_with_data_ = nullptr;
  std::vector<std::string> drag_uris_;
  // The drag contexts are kept for comparing and are not dereferenced, so no reference is taken.
  // drag_with_data_ is the drag whose files are in drag_uris_, and this one is the drag that was
  // let go over the view.
  GdkDragContext* dropped_drag_ = nullptr;

  Application::Impl* app_;
  std::string label_;
  bool maximizable_ = true;
  std::deque<std::chrono::steady_clock::time_point> reloads_;  // after a lost web process, within the window
};

// Builds the window in an order that matters: the message handlers and scripts go into the content
// manager, the view is created with it, the signals are connected, and the load starts last. A
// load started earlier could commit a page without the bridge or slip past the handlers.
void WindowImpl::build(const WindowConfig& wc) {
  maximizable_ = wc.maximizable;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge_handler_name(),
                                                                         bridge_world_name());
  // The handler's name is the signal's detail, so on_message receives messages for that handler
  // alone. Both handlers are registered in the bridge's world, so scripts in the page's own world
  // do not see them in window.webkit.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + bridge_handler_name()).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, bridge_close_handler_name(),
                                                                       bridge_world_name());
  g_signal_connect(ucm, (std::string("script-message-received::") + bridge_close_handler_name()).c_str(),
                   G_CALLBACK(on_page_close), this);
  // Both scripts run at document start, ahead of the page's own scripts, and in the top frame
  // only, so an embedded frame gets no bridge. This one runs in the bridge's world, the next in
  // the page's.
  WebKitUserScript* world = webkit_user_script_new_for_world(
      app_->world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      bridge_world_name(), nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, world);
  // The content manager keeps its own reference to the script, so the one from creating it is
  // released at once.
  webkit_user_script_unref(world);
  WebKitUserScript* page =
      webkit_user_script_new(app_->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, page);
  webkit_user_script_unref(page);

  // The context, the content manager and the automation flag can be set only while the object is
  // constructed, hence g_object_new with properties and not setters afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->context, "user-content-manager", ucm,
                                       "is-controlled-by-automation", app_->automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_gone), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  // Connected before WebKit's own handlers run, which still see the drag as before.
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);

  win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win_, (wc.title.empty() ? app_->config.product_name : wc.title).c_str());
  gtk_window_set_default_size(win_, wc.size.width, wc.size.height);
  if (wc.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_size->width;
    geometry.min_height = wc.min_size->height;
    gtk_window_set_geometry_hints(win_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (wc.center) gtk_window_set_position(win_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win_, wc.resizable);
  gtk_window_set_decorated(win_, wc.decorations);
  // The view starts with a floating reference, which the container takes over. From here on,
  // destroying the window also disposes of the view.
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  g_signal_connect(win_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(on_state), this);

  // "index.html" becomes an address under the local scheme, while a value with "://" is loaded as
  // it stands. The page loads even when the window starts hidden.
  std::string url = has_scheme(wc.url) ? wc.url : local_url(wc.url);
  webkit_web_view_load_uri(view_, url.c_str());
  if (wc.visible) {
    gtk_widget_show_all(GTK_WIDGET(win_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
}

// Turns a message from the bridge script into a BridgeCall and passes it to Application::dispatch.
// The answer may come later and from another thread. TRUE tells WebKit that the reply is taken
// care of, so each path that returns it has to answer.
gboolean WindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return TRUE;
  }
  char* raw_text = jsc_value_to_string(value);
  std::string text(raw_text ? raw_text : "");
  g_free(raw_text);

  // The context and the reply object outlive this handler only through these two references.
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // The answer is encoded on the thread that gives it, then posted, because JavaScriptCore values
  // and WebKit replies are handled on the main thread. The posted function drops both references,
  // so it has to run exactly once for each message: without it they leak, and a second run would
  // release them twice.
  Reply::Deliver deliver = [ctx, reply](bool ok, std::string payload) {
    std::string answer = encode_answer(ok, payload);
    Application::run_on_main_thread([ctx, reply, answer] {
      JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };

  auto message = parse_bridge_message(text);
  if (!message) {
    // There is no command name to report yet, so the Reply carries an empty one, and the page
    // still gets the parser's error.
    Reply(std::string(), deliver).error(message.error());
    return TRUE;
  }
  BridgeCall call;
  call.name = message->cmd;
  call.args = std::move(message->args);
  call.raw = message->raw;
  call.body = std::move(message->body);
  call.arg_faults = std::move(message->arg_faults);
  // The label and the address are taken from the window and not from the message, so a page cannot
  // pass itself off as another window or origin. dispatch bases its admission and permission
  // checks on these two values.
  call.window_label = self->label_;
  call.origin_url = self->url();
  call.reply = Reply(call.name, std::move(deliver));
  self->app_->self->dispatch(std::move(call));
  return TRUE;
}

bool WindowImpl::close_requested() {
  const auto& handler = app_->window_event_handler;
  // Without a hook, a close request is always granted.
  if (!handler) return true;
  WindowEvent event;
  event.window_label = label_;
  if (view_) event.webview_label = label_;  // a window's web view carries the window's label
  handler(*this, event);
  return !event.close_prevented;
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // In GTK, TRUE from delete-event stops the default handler, which would destroy the window, so
  // the hook's answer is turned round here.
  return static_cast<WindowImpl*>(data)->close_requested() ? FALSE : TRUE;
}

// The page's window.close() and a driver's close-window command reach the window as its web view's close
// request: a close request like the window manager's, with the same hook.
void WindowImpl::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // A window that is already destroyed is left alone, and the hook is not asked about it.
  if (!self->win_ || !self->close_requested()) return;
  // Destroyed once WebKit is done with the signal, not from inside its own web view's emission.
  GtkWidget* win = GTK_WIDGET(g_object_ref(self->win_));
  Application::run_on_main_thread([win] {
    gtk_widget_destroy(win);
    g_object_unref(win);
  });
}

// A page of ours called window.close(): the same close request, whatever the window's history.
void WindowImpl::on_page_close(WebKitUserContentManager*, JSCValue*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // The view may have moved to a page that is not admitted, so the address is looked at when the
  // message arrives. Pages that pass share the path of an ordinary close request, including the
  // hook.
  if (!self->view_ || !self->app_->admission.admits(self->url())) return;
  on_view_close(self->view_, data);
}

void WindowImpl::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                              guint, gpointer self_ptr) {
  auto* self = static_cast<WindowImpl*>(self_ptr);
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  // Drags that carry text or other data have no URI list and leave the remembered state as it was.
  if (!uris) return;
  self->drag_with_data_ = context;
  self->drag_uris_.clear();
  for (gchar** u = uris; *u; ++u) self->drag_uris_.emplace_back(*u);
  g_strfreev(uris);
  // The drop came first and its data only now, so the drop is completed here. When the data came
  // while hovering, on_drag_drop completes it.
  if (self->dropped_drag_ == context) self->commit_drop();
}

gboolean WindowImpl::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self_ptr) {
  auto* self = static_cast<WindowImpl*>(self_ptr);
  self->dropped_drag_ = context;
  if (self->drag_with_data_ == context) self->commit_drop();
  return FALSE;  // WebKit goes on with the drop
}

void WindowImpl::commit_drop() {
  auto uris = std::move(drag_uris_);
  // A moved-from vector is valid but its content is not specified, so it is cleared. The state of
  // the drag is reset before files_dropped runs, so one drop is reported once.
  drag_uris_.clear();
  drag_with_data_ = nullptr;
  dropped_drag_ = nullptr;
  if (!uris.empty()) files_dropped(*app_->self, label_, uris);
}

void WindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  Application::Impl* app = self->app_;
  // What was recorded and held under this label is dropped while both pointers are still set;
  // after that they become null and the window counts as closed.
  app->chosen->forget_window(self->label_);
  app->page_gone(self->label_);
  self->win_ = nullptr;
  self->view_ = nullptr;
  bool any_left = std::any_of(app->windows.begin(), app->windows.end(), [](const auto& w) { return w->win_ != nullptr; });
  // This window's pointer was cleared above, so it does not count itself as left. During finish()
  // the windows are destroyed one after another with exiting set, and the last of them must not
  // start a second exit.
  if (!any_left && !app->exiting) {
    VLOG_INFO(kAppLogTarget, "last window closed; exiting");
    app->finish(0);
  }
}

gboolean WindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // The changed mask limits this to the moment the window becomes maximised. Without it, any other
  // state change, such as gaining focus, would ask for the unmaximise again while the window is
  // still maximised.
  if (!self->maximizable_ && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) &&
      (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(self->win_);
  return FALSE;
}

// A followed mail or telephone link belongs to the system's handler, as a browser hands it over: the page stays
// where it is (the engine would otherwise replace it with an empty document). Only a person's click counts, so a
// script cannot start the mail program by itself.
gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  // The third kind of decision, on a response, is not a navigation decision, so the cast below
  // would be wrong for it. FALSE leaves the choice to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  // Schemes are compared in lower case, so "Tel:123" gives "tel". Without a colon the whole text
  // ends up in scheme, which is why the condition below also asks for the colon. The unsigned char
  // matters because tolower is undefined for negative values.
  std::string scheme = uri.substr(0, uri.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (uri.find(':') == std::string::npos || (scheme != "mailto" && scheme != "tel")) return FALSE;
  // From here on the decision is made, so both paths below return TRUE. The page is not told when
  // the system's handler fails to start; that goes to the log.
  webkit_policy_decision_ignore(decision);
  if (!webkit_navigation_action_is_user_gesture(action)) {
    VLOG_WARN(kAppLogTarget, "a {} link followed without a click was not handed to the system", scheme);
    return TRUE;
  }
  if (auto opened = make_xdg_opener()->open(uri); !opened)
    VLOG_WARN(kAppLogTarget, "the system's handler of a {} link did not start: {}", scheme, opened.error());
  return TRUE;
}

void WindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // Where each window's page went and whether it arrived: a start that never shows its page is told apart from
  // one that shows it slowly.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
    const gchar* uri = webkit_web_view_get_uri(view);
    VLOG_INFO(kAppLogTarget, "[window] {} {} {}", self->label_, event == WEBKIT_LOAD_COMMITTED ? "showing" : "loaded",
              address_for_log(uri ? uri : ""));
  }
  // A new page starts with no listeners; the old page's subscriptions must not leak into it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Done at commit and not at the start of a load, because until then the old page is still shown
  // and still listening. The page's first load passes here too.
  self->subscriptions.clear();
  // What the program held for the page before it goes with it.
  self->app_->page_gone(self->label_);
}

gboolean WindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  VLOG_WARN(kAppLogTarget, "[window] {} could not load {}: {}", self->label_, address_for_log(uri ? uri : ""),
            error ? error->message : "unknown error");
  return FALSE;  // the engine shows its own error page
}

gboolean WindowImpl::on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  VLOG_ERROR(kAppLogTarget, "web process of window {} ended (reason {})", self->label_, static_cast<int>(reason));
  // Cleared at once, so deliver_event sends nothing to the view until a new page has subscribed.
  self->subscriptions.clear();
  self->app_->page_gone(self->label_);
  // Ended on purpose (the window or the program is closing): nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->app_->exiting) return FALSE;
  // A page that takes its web process down again and again is left as it is rather than reloaded in a loop.
  const auto now = std::chrono::steady_clock::now();
  // The refused ending is not counted in reloads_, so the log adds one: with three reloads on
  // record, it reports four endings.
  if (!note_page_reload(self->reloads_, now)) {
    VLOG_ERROR(kAppLogTarget, "[window] {} web process ended {} times within {}s; not reloading again", self->label_,
               self->reloads_.size() + 1, std::chrono::duration_cast<std::chrono::seconds>(kPageReloadWindow).count());
    return FALSE;
  }
  VLOG_WARN(kAppLogTarget, "[window] {} reloading its page after the web process ended (attempt {} of {})",
            self->label_, self->reloads_.size(), kPageReloadsPerWindow);
  // When the reloaded page commits, on_load_changed clears the subscriptions and reports the old
  // page gone once more.
  webkit_web_view_reload(view);
  return FALSE;
}

namespace {

// Answers a request on the local scheme from the asset table. "/" stands for "/index.html", and an
// unknown path that is_page_route accepts also gets the index page, so that the interface's own
// routes survive a reload. Everything else that is not found gets a 404 with a plain text body.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (path == "/") path = "/index.html";
  std::optional<ServedAsset> asset;
  // An address on the scheme that is_local_url refuses is not looked up and ends as a 404.
  if (uri && is_local_url(uri)) {
    asset = app->assets.get(path);
    if (!asset && is_page_route(path)) asset = app->assets.get("/index.html");
  }

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", local_origin().c_str());
  // Moving the body out leaves the optional itself filled, so the later tests of asset still tell
  // a found file from a missing one.
  std::string body = asset ? std::move(asset->body) : std::string("Not Found");
  std::string mime = asset ? asset->mime : std::string("text/plain");
  // The policy goes out with HTML pages that were found, and only when one is configured; scripts,
  // images and the 404 text carry no such header.
  if (asset && mime == "text/html" && !app->config.security.csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", app->config.security.csp.c_str());
  // The stream takes the decompressed text itself: a copy would hold the interface's script twice while the
  // engine reads it.
  auto* owned = new std::string(std::move(body));
  // GBytes refers to the string's own buffer, so the string is not touched after this. It is
  // deleted by the free function once the last reference to the bytes is gone, which may be after
  // this handler has returned.
  const gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
  // The response takes ownership of the headers, so they are not released here, unlike the stream
  // and the response.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  // The driver drives the program's own first window; the program opens no windows of its own for it.
  if (app->automation_view_taken || app->windows.empty() || !app->windows.front()->view_) return nullptr;
  // Set before the view is handed out, so a further request in this run gets null and the driver
  // cannot obtain the same view twice.
  app->automation_view_taken = true;
  return app->windows.front()->view_;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  VLOG_INFO(kAppLogTarget, "automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config.product_name.c_str());
  // sscanf leaves the parts it does not find untouched, so they stay zero: "1.4" gives 1, 4, 0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

}  // namespace

void Application::Impl::create_window(const WindowConfig& wc) {
  auto w = std::make_shared<WindowImpl>(this, wc.label);
  // Listed before it is built, because build() gives the signals a plain pointer to the window and
  // this list is what keeps it alive. Code that looks the window up by label during the build
  // finds it as well.
  windows.push_back(w);
  w->build(wc);
}

// Sends an event first to the subscribed pages and then to the program's own listeners. A null
// only_label means every window. The label narrows down the pages alone: the program's listeners
// get the event in either case and are not told the label.
void Application::Impl::deliver_event(const std::string* only_label, const std::string& event,
                                      const nlohmann::ordered_json& payload) {
  std::string script;
  for (const auto& w : windows) {
    if (!w->view_ || (only_label && w->label() != *only_label)) continue;
    auto it = w->subscriptions.find(event);
    if (it == w->subscriptions.end() || it->second <= 0) continue;
    // The page may have moved on to a page that is not admitted; events never go there.
    if (!admission.admits(w->url())) continue;
    // The script is the same for each window, so it is built once, and not at all when no page
    // listens.
    if (script.empty()) script = bridge_event_script(event, payload);
    w->evaluate_in_bridge_world(script);
  }
  std::vector<std::function<void(const nlohmann::json&)>> matching;
  {
    // The handlers are copied under the lock and called after it is released, so a handler may
    // itself call listen or unlisten without a deadlock. One that is removed in the meantime can
    // still receive this event.
    std::lock_guard lock(listeners_mutex);
    for (const auto& [id, l] : listeners)
      if (l.first == event) matching.push_back(l.second);
  }
  if (matching.empty()) return;
  nlohmann::json plain = payload;
  for (const auto& fn : matching) fn(plain);
}

void Application::Impl::shutdown_plugins() {
  if (plugins_shut_down) return;
  // Set before the loop, so a plug-in whose shutdown leads back here does not start a second
  // round.
  plugins_shut_down = true;
  // Runs in reverse order of adding, so later plug-ins stop before the built-in modules. When
  // start-up ends early, the list includes plug-ins whose initialize has not run; shutdown has to
  // cope with that.
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) (*it)->shutdown(*self);
}

// Ends the run once; later calls return at once and the first exit code stands. The exit hook and
// the plug-ins' shutdown come while the windows still exist, then the windows are destroyed
// without asking the close hook, and the loop is stopped last.
void Application::Impl::finish(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  if (run_event_handler) run_event_handler(*self, RunEvent{code});
  shutdown_plugins();
  // The copy keeps the loop valid and the windows alive while the destroy handlers run callbacks
  // of their own.
  auto copy = windows;
  for (const auto& w : copy) w->destroy();
  if (loop) g_main_loop_quit(loop);
}

Application::Application(AppConfig config, AssetTable assets, PermissionAuthority authority)
    : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
  impl_->assets = assets;
  impl_->authority = std::move(authority);
  // Reads the stored configuration, because the parameter has been moved from by now.
  impl_->admission = Admission(impl_->config.security.capabilities);
  // The built-in modules go in first: they are initialised before the added plug-ins, shut down
  // after them, and found first by name.
  impl_->plugins.push_back(make_window_module());
  impl_->plugins.push_back(make_event_module());
  impl_->plugins.push_back(make_app_module());
}

Application::~Application() {
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->context) g_object_unref(impl_->context);
}

// Plug-ins belong in place before run(). One added after its start-up loop misses initialize, and
// adding one during that loop could invalidate the iteration.
void Application::add_plugin(std::shared_ptr<Plugin> plugin) { impl_->plugins.push_back(std::move(plugin)); }
void Application::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }
void Application::on_setup(std::function<void(Application&)> setup) { impl_->setup = std::move(setup); }
void Application::on_window_event(std::function<void(Window&, WindowEvent&)> handler) {
  impl_->window_event_handler = std::move(handler);
}
void Application::on_page_gone(std::function<void(const std::string&)> handler) {
  impl_->page_gone_handler = std::move(handler);
}
void Application::on_run_event(std::function<void(Application&, const RunEvent&)> handler) {
  impl_->run_event_handler = std::move(handler);
}

// Queues a function for the main loop and returns at once, even when called on the main thread, so
// the work does not happen inside the caller. It can be called from any thread.
void Application::run_on_main_thread(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // An idle source would otherwise run at idle priority, behind GTK's redrawing; at the default
  // priority, posted work is not held back by a busy page.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The id is stored by run(), so this is false on every thread until then.
bool Application::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// Starts the program and stays in the main loop until finish() stops it. The plug-ins initialise
// before GTK, then come the web context, the scripts and the windows; ready() and the setup hook
// find the windows in place. It returns 0 when a plug-in ends start-up, 1 when no display opens,
// and otherwise the exit code.
int Application::run(int argc, char** argv) {
  Impl& s = *impl_;
  s.main_thread = std::this_thread::get_id();
  const char* automation_env = std::getenv("VARNEX_AUTOMATION");
  bool automation_flag = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (i > 0 && a == "--automation") {
      automation_flag = true;
      continue;
    }
    s.args.push_back(std::move(a));
  }
  // Automation takes both the switch and VARNEX_AUTOMATION set to exactly "1". The switch alone is
  // logged and ignored, and it is kept out of the stored arguments either way.
  s.automation = automation_flag && automation_env && std::string(automation_env) == "1";
  if (automation_flag && !s.automation) VLOG_WARN(kAppLogTarget, "--automation ignored: automation is not enabled");

  for (const auto& p : s.plugins) {
    // A plug-in may end the start-up here, before any display is opened, and this counts as
    // success.
    if (!p->initialize(*this)) {
      VLOG_INFO(kAppLogTarget, "start-up ended by plug-in {}", p->name());
      s.shutdown_plugins();
      return 0;
    }
  }
  GError* init_error = nullptr;
  // Unlike gtk_init, this returns when the display cannot be opened, so the reason can be stored
  // for start_failure() and the plug-ins can still shut down.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &init_error)) {
    const char* display = std::getenv("DISPLAY");
    s.start_failure = init_error && init_error->message && *init_error->message
                          ? std::string(init_error->message)
                          : fmt::format("cannot open display: {}", display ? display : "");
    if (init_error) g_error_free(init_error);
    VLOG_ERROR(kAppLogTarget, "cannot open the display: {}", *s.start_failure);
    s.shutdown_plugins();
    return 1;
  }

  set_default_window_icon(s.config.default_window_icon);

  if (s.automation) {
    // Nothing is written to disk in an automated run, so it neither sees nor changes the stored
    // web data.
    s.context = webkit_web_context_new_ephemeral();
  } else {
    std::filesystem::path base;
    // A value that is set but empty counts as not set. Website data and cache go into separate
    // folders below the base.
    if (const char* folder = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); folder && *folder) base = folder;
    else base = data_dir() / "webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
    s.context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  apply_web_proxy(webkit_web_context_get_website_data_manager(s.context));
  // The scheme has to be registered before a window loads its first local page. The handler gets a
  // plain pointer to the state, which the Application keeps until it is destroyed.
  webkit_web_context_register_uri_scheme(s.context, local_scheme().c_str(), on_scheme_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  // Makes local pages count as a secure context, so features that browsers keep for secure origins
  // work and https pages do not treat this scheme as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, local_scheme().c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, local_scheme().c_str());
  if (s.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), &s);
  }

  // build() puts these texts into each window, so they must be ready before the first window is
  // created.
  s.page_script = bridge_page_script(s.admission, s.config.global_scripts);
  s.world_script = bridge_world_script(s.admission);
  // Made before the windows, so that a finish() called while they are created has a loop to stop.
  s.loop = g_main_loop_new(nullptr, FALSE);
  for (const auto& wc : s.config.windows) s.create_window(wc);
  for (const auto& p : s.plugins) p->ready(*this);
  if (s.setup) s.setup(*this);
  // A hook above may already have finished the program. Quitting a loop that is not running has no
  // lasting effect, so running it now would wait for an exit that has already happened.
  if (!s.exiting) g_main_loop_run(s.loop);
  // Let GTK and WebKit tear down what the destroyed windows left.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Comes last, because the child waits for this process to end. If the child cannot be started,
  // the exit code reports it.
  if (s.restart_requested && !start_again_after_exit(s.args)) s.exit_code = 1;
  return s.exit_code;
}

bool Application::emit(const std::string& event, const nlohmann::json& payload) {
  return emit(event, nlohmann::ordered_json(payload));
}

bool Application::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  // The name is checked at once, and false means that nothing was queued. True means the event is
  // on its way to the main loop, not that anyone received it.
  if (!is_valid_event_name(event)) return false;
  Impl* s = impl_.get();
  run_on_main_thread([s, event, payload] { s->deliver_event(nullptr, event, payload); });
  return true;
}

bool Application::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return false;
  Impl* s = impl_.get();
  // The label is captured by value, and the pointer handed to deliver_event leads to that copy,
  // which lives as long as the posted function. The state is a plain pointer, so the Application
  // must outlive what it has queued.
  run_on_main_thread([s, label, event, ordered = nlohmann::ordered_json(payload)] {
    s->deliver_event(&label, event, ordered);
  });
  return true;
}

std::uint64_t Application::listen(const std::string& event, std::function<void(const nlohmann::json&)> handler) {
  std::lock_guard lock(impl_->listeners_mutex);
  auto id = impl_->next_listener++;
  impl_->listeners[id] = {event, std::move(handler)};
  return id;
}

void Application::unlisten(std::uint64_t id) {
  std::lock_guard lock(impl_->listeners_mutex);
  // An id that is unknown or already removed changes nothing.
  impl_->listeners.erase(id);
}

void Application::exit(int code) {
  Impl* s = impl_.get();
  // Posted, so the caller still finishes its work, such as sending a reply, before the windows go.
  run_on_main_thread([s, code] { s->finish(code); });
}

void Application::restart() {
  Impl* s = impl_.get();
  run_on_main_thread([s] {
    // An exit that is already under way wins, and the request to restart is dropped.
    if (s->exiting) return;
    // The new process starts after this one has ended (run() arranges it once the loop is over), so it never
    // meets this one's single-instance socket or windows.
    s->restart_requested = true;
    s->finish(0);
  });
}

std::shared_ptr<Window> Application::window(std::string_view label) const {
  // A label whose window has been destroyed gives null, although its entry is still in the list.
  for (const auto& w : impl_->windows)
    if (w->label() == label && w->win_) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : impl_->windows)
    if (w->win_) out.push_back(w);
  return out;
}

std::shared_ptr<Plugin> Application::plugin(std::string_view name) const {
  // The first match wins, so a built-in module hides a later plug-in of the same name.
  for (const auto& p : impl_->plugins)
    if (p->name() == name) return p;
  return nullptr;
}

std::vector<std::shared_ptr<Plugin>> Application::plugins() const { return impl_->plugins; }
const std::optional<std::string>& Application::start_failure() const { return impl_->start_failure; }
const AppConfig& Application::config() const { return impl_->config; }
const AssetTable& Application::assets() const { return impl_->assets; }
PermissionAuthority& Application::authority() { return impl_->authority; }
const Admission& Application::admission() const { return impl_->admission; }
const std::vector<std::string>& Application::args() const { return impl_->args; }
std::shared_ptr<ChosenPaths> Application::chosen_paths() const { return impl_->chosen; }

std::filesystem::path Application::data_dir() const {
  std::filesystem::path base;
  // An empty variable counts as unset. With HOME as /home/me and no XDG_DATA_HOME, the result is
  // /home/me/.local/share followed by the configured identifier. The folder is not created here.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".local" / "share";
  else base = "/tmp";
  return base / impl_->config.identifier;
}

void Application::dispatch(BridgeCall call) {
  // Copied up front, because the call may be moved into the handler below while a refusal still
  // needs its name and reply.
  const std::string name = call.name;
  Reply reply = call.reply;
  // Checked again on every call: the page may have navigated since the bridge was installed.
  if (!impl_->admission.admits(call.origin_url)) {
    VLOG_WARN(kAppLogTarget, "call {} refused: the page's origin is not admitted", name);
    reply.error(fmt::format("Command {} not allowed by ACL", name));
    return;
  }
  // Plug-in commands also go through the permission engine; other names rest on the admission
  // check above and go to the program's own handler.
  if (name.rfind("plugin:", 0) == 0) {
    auto access = impl_->authority.resolve_access(name, call.window_label, origin_of(call.origin_url));
    if (!access) {
      reply.error(access.error());
      return;
    }
    auto parts = split_plugin_command(name);
    auto target = parts ? plugin(parts->first) : nullptr;
    // Text that does not split leaves target null as well, so parts is known to hold a value below
    // this block.
    if (!target) {
      reply.error(fmt::format("plugin {} not found", parts ? parts->first : name));
      return;
    }
    // The scopes found by the permission check travel with the call, so the plug-in can judge the
    // addresses in its arguments by them.
    PluginCall pc{parts->second, std::move(call.args), call.raw, std::move(call.body), call.window_label,
                  call.origin_url, std::move(*access), reply};
    // False from a plug-in means that it does not know the command and has not answered. One that
    // has used the reply must return true, or the call would be answered twice.
    if (!target->handle(*this, pc)) reply.error(fmt::format("Command {} not found", name));
    return;
  }
  // No handler and a handler that returns false give the page the same answer.
  if (!impl_->handler || !impl_->handler(std::move(call))) reply.error(fmt::format("Command {} not found", name));
}

void files_dropped(Application& app, const std::string& window_label, const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    auto path = ChosenPaths::normal_local_path(uri);
    // A URI that normal_local_path turns into an empty path is left out; if none is left, nothing
    // is recorded and no event is sent.
    if (!path.empty()) paths.push_back(path.string());
  }
  if (paths.empty()) return;
  // Recorded before the event is posted, so the paths are on record for this window by the time
  // its page hears of them.
  app.chosen_paths()->record(window_label, ChosenPaths::Use::Read, paths);
  VLOG_INFO(kAppLogTarget, "{} file(s) dropped onto window {}", paths.size(), window_label);
  app.emit_to(window_label, "varnex://drag-drop", nlohmann::json{{"paths", paths}});
}

void change_event_subscription(Application& app, const std::string& label, const std::string& event, int delta) {
  for (const auto& w : app.impl_->windows) {
    if (w->label() != label) continue;
    int& count = w->subscriptions[event];
    // Held at zero, so taking away a listener that was not counted does no harm: 0 with a delta of
    // -1 stays 0, and the entry that operator[] has just made is erased again. The reference must
    // not be used after that.
    count = std::max(0, count + delta);
    if (count == 0) w->subscriptions.erase(event);
  }
}

}  // namespace varnex::framework
