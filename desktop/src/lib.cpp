#include "desktop/src/lib.h"

#include "common/fs/private_dir.h"
#include "common/tasks/tasks.h"
#include "desktop/src/commands/app_lifecycle.h"
#include "desktop/src/commands/setup/setup_run.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/installer_launch.h"
#include "desktop/src/commands/power.h"
#include "desktop/src/power_observer/event_bridge.h"
#include "desktop/src/commands/file/file_explorer.h"
#include "desktop/src/commands/file/project_context.h"
#include "desktop/src/commands/project_session.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/varnex_api/requests/projects.h"
#include "desktop/src/varnex_api/requests/runtime_instance.h"
#include "desktop/src/commands/setup/start_image_pull_from_env.h"
#include "desktop/src/shell/logging.h"
#include "desktop/src/shell/page_access.h"
#include "desktop/src/shell/project_dialogs.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/shell/endpoint_capability.h"
#include "desktop/src/services/auto_updater/status.h"
#include "desktop/src/services/auto_updater/update_check.h"
#include "desktop/src/services/auto_updater/update_key.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/setup_app.h"
#include "desktop/src/shell/per_user_install.h"
#include "desktop/src/shell/stage1.h"
#include "desktop/src/shell/app_context.h"
#include "desktop/src/shell/update_manifest.h"
#include "desktop/src/shell/webview_folders.h"
#include "desktop/src/shell/updater_facility.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/app_state.h"
#include "common/error_report/error_reporting.h"
#include "desktop/src/local_runtime/workspace_mount.h"
#include "common/app_folders/paths.h"
#include "common/telemetry/otlp.h"
#include "desktop/src/watch/watcher_manager.h"
#include "framework/app.h"
#include "framework/plugins/basic.h"
#include "framework/plugins/deep_link.h"
#include "framework/plugins/http.h"
#include "framework/plugins/os.h"
#include "framework/plugins/single_instance.h"
#include "framework/plugins/store.h"
#include "framework/plugins/updater.h"
#include "framework/stack_thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef VARNEX_APP_VERSION
#define VARNEX_APP_VERSION "0.0.0"
#endif

namespace varnex::desktop {
namespace {

using utils::AppHandle;
namespace fw = varnex::framework;
namespace fsys = std::filesystem;

// Events of the back end reach the pages through the framework's emitter. Tasks may hold the application
// handle past the event loop's end; from then on their events go nowhere.
class FrameworkWebViews : public utils::WebViewSink {
 public:
  explicit FrameworkWebViews(fw::Application& app) : app_(&app) {}
  void deliver(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (app_) app_->emit(event, payload);
  }
  // Asked of the main thread, which alone may look at the windows; a loop that does not answer in time (or has
  // ended) counts as no window.
  bool has_window() const {
    fw::Application* app = nullptr;
    {
      std::lock_guard lock(mutex_);
      app = app_;
    }
    if (!app) return false;
    tasks::OneShot<bool> answer;
    fw::Application::run_on_main_thread([app, answer] { answer.set(!app->windows().empty()); });
    return answer.wait_for(std::chrono::seconds(1)).value_or(false);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  fw::Application* app_;
};

// The framework's exit and restart, asked by the back end's tasks. Like the web views, they go nowhere once
// the event loop has ended.
class FrameworkControl {
 public:
  explicit FrameworkControl(fw::Application& app) : app_(&app) {}
  void exit(int code) {
    std::lock_guard lock(mutex_);
    if (app_) app_->exit(code);
  }
  void restart() {
    std::lock_guard lock(mutex_);
    if (app_) app_->restart();
  }
  // A close request for the window `label`, made on the main thread as its close button makes it.
  void close_window(const std::string& label, const std::function<void(const std::string&)>& failed) {
    std::lock_guard lock(mutex_);
    if (!app_) {
      failed("the event loop has ended");
      return;
    }
    fw::Application* app = app_;
    fw::Application::run_on_main_thread([app, label, failed] {
      auto window = app->window(label);
      if (!window) {
        failed("no window labelled " + label);
        return;
      }
      window->close();
    });
  }
  void detach() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

 private:
  std::mutex mutex_;
  fw::Application* app_;
};

// A page's call to one of the program's own commands, handed to the dispatcher; false (the bridge answers
// "Command {} not found") for names outside the command table. Commands kept for the embedded interface are
// refused to every other page first, whether or not this build has them.
bool dispatch_program_command(const AppHandle& handle, fw::BridgeCall call) {
  if (auto admitted = shell::admit_program_command(call.name, call.origin_url); !admitted) {
    call.reply.error(admitted.error());
    return true;
  }
  commands::Payload arguments = call.raw ? commands::Payload(commands::RawBytes{std::move(call.body)})
                                         : commands::Payload(std::move(call.args));
  commands::AnswerChannel answer(std::move(call.reply));
  return commands::invoke_handler(commands::CommandCall{std::move(call.name), std::move(arguments), handle,
                                                        {call.window_label}, std::move(answer),
                                                        std::move(call.arg_faults)});
}

// A later start of the program handed its arguments to this one: deep links go to the deep-link plug-in, and
// the window `main` is shown and focused. Runs on the main thread; the working folder is not used.
void single_instance_callback(fw::Application& app, std::vector<std::string> args, std::string) {
  if (auto deep_link = app.plugin<fw::DeepLink>()) deep_link->handle_args(app, args);
  if (auto window = app.window("main")) {
    window->show();
    window->focus();
  }
}

}  // namespace

int desktop_main(int argc, char** argv) {
  // Every web view of this process keeps its profile in the data folder. The folder holds the settings,
  // the runtime's token and logs that name the user: it is the user's alone, as the per-user profile folder is.
  (void)varnex::fs::make_private_dir(app_folders::host_path(app_folders::app_data_dir()));
  const fsys::path webview_folder = app_folders::host_path(app_folders::path_join(app_folders::app_data_dir(), "EBWebView"));
  std::error_code ec;
  fsys::create_directories(webview_folder, ec);
  ::setenv("WEBVIEW2_USER_DATA_FOLDER", webview_folder.c_str(), 1);

  // Web view folders an older build left under the user's local data go before any web view could use them.
  shell::reset_legacy_webview_folders();

  // The stage-1 switches end the process here: no window, logging or error reporting.
  const std::vector<std::string> args(argv, argv + argc);
  if (auto which = shell::find_stage1_switch(args); which != shell::Stage1Switch::None) {
    shell::run_stage1_switch(which);
    return 0;
  }

  // A master copy under Program Files hands over to the user's own copy (made or renewed first) and ends here;
  // the per-user copy renews its version marker and shortcuts.
  if (shell::run_per_user_handoff(args)) return 0;

  // Error reporting starts before anything else that could fail, so it sees every later failure.
  auto error_reporting = error_report::init_error_reporting();

  // Plug-ins in their order; the managed state and the set-up step belong between the dialog plug-in and the
  // file store.
  std::vector<std::shared_ptr<fw::Plugin>> plugins;
  // One instance per data folder: a start with another LOCALAPPDATA is a program of its own.
  plugins.push_back(std::make_shared<fw::SingleInstance>(single_instance_callback,
                                                         app_folders::host_path(app_folders::app_data_dir())));
  plugins.push_back(std::make_shared<fw::ProcessPlugin>());
  plugins.push_back(std::make_shared<fw::DeepLink>());
  plugins.push_back(std::make_shared<fw::OsPlugin>());
  plugins.push_back(std::make_shared<fw::NotificationPlugin>());
  auto opener_plugin = std::make_shared<fw::OpenerPlugin>();
  plugins.push_back(opener_plugin);
  auto dialog_plugin = std::make_shared<fw::DialogPlugin>();
  plugins.push_back(dialog_plugin);
  // The pages' stores sit in a folder of their own inside the data folder, so no page can name the back end's
  // store.json or any other file of the program.
  plugins.push_back(std::make_shared<fw::StorePlugin>(app_folders::host_path(app_folders::path_join(app_folders::app_data_dir(), "WebStores"))));
  plugins.push_back(std::make_shared<fw::HttpPlugin>());
  // Update packages are downloaded into a folder of the data folder that only this program writes.
  auto updater_plugin =
      std::make_shared<fw::UpdaterPlugin>(app_folders::host_path(app_folders::path_join(app_folders::app_data_dir(), "Updates")));
  plugins.push_back(updater_plugin);

  // Logging, then its forwarding targets, then the other telemetry signals.
  shell::init_logging(app_folders::host_path(app_folders::path_join(app_folders::app_data_dir(), "logs")));
  if (auto otlp_logs = telemetry::init_otlp_logs()) shell::add_forwarding_target(otlp_logs);
  if (auto reports = error_report::error_report_log_target()) shell::add_forwarding_target(reports);
  telemetry::init_otlp_metrics();
  telemetry::init_otlp_traces();
  plugins.push_back(std::make_shared<fw::LogPlugin>());

  // The framework fixes the pages that get the bridge when the application is built, so a
  // self-hosted endpoint's origin is admitted here; set-up grants its permissions.
  shell::AppContext context = shell::build_context_on_big_stack();
  if (auto endpoint = shell::endpoint_admission_capability()) context.config.security.capabilities.push_back(*endpoint);
  fw::Application app(std::move(context.config), context.assets, context.authority);
  auto webviews = std::make_shared<FrameworkWebViews>(app);
  AppHandle handle(webviews);
  // Managed state: the app's own state, the local runtime's run state and its platform; the other state
  // objects join with their subsystems.
  handle.state().manage(std::make_shared<utils::AppState>());
  handle.state().manage(std::make_shared<commands::UserInfoState>());
  // The power event bridge's post-wake line tells whether a window is open.
  handle.state().manage(std::make_shared<power_observer::WebViewPresence>(
      power_observer::WebViewPresence{[webviews] { return webviews->has_window(); }}));
  // The update status shared with the web interface: nothing stored, no prompt accepted.
  handle.state().manage(std::make_shared<services::auto_updater::AutoUpdaterState>());
  // The update checks: the manifest address, the running version and the key the packages must be signed with;
  // the framework's updater installs.
  auto update_service = std::make_shared<services::auto_updater::UpdateService>(services::auto_updater::UpdateSettings{
      shell::update_manifest_url(), VARNEX_APP_VERSION, std::string(services::auto_updater::updater_public_key()), {},
      [] { return shell::is_program_files_master(); }});
  handle.state().manage(update_service);
  handle.state().manage(std::make_shared<services::auto_updater::UpdaterFacility>(
      shell::framework_updater_facility([updater_plugin] { return updater_plugin->build(); })));
  auto runtime = std::make_shared<platform::RuntimeState>();
  handle.state().manage(runtime);
  handle.state().manage(std::make_shared<platform::SharedPlatform>(
      platform::SharedPlatform{local_runtime::make_wsl_platform(runtime)}));
  // The setup pipeline's state and the steps of its runs.
  handle.state().manage(std::make_shared<services::SetupPipeline>(commands::setup::setup_run_steps()));
  // Files, projects and sessions: no project open, no session, no watcher.
  handle.state().manage(std::make_shared<commands::file::CurrentProjectInfo>());
  handle.state().manage(std::make_shared<commands::SessionManagerState>());
  handle.state().manage(std::make_shared<watch::WatcherManagerState>());
  handle.state().manage(shell::make_project_dialogs(app, dialog_plugin));
  // The image set-up's gateway step: region discovery, the allocation, the stored keys and the runtime `.env`.
  handle.state().manage(std::make_shared<commands::setup::RuntimeInstanceCreator>(commands::setup::RuntimeInstanceCreator{
      [](const AppHandle& a, const commands::setup::RuntimeInstanceRequest& r) {
        return varnex_api::requests::create_runtime_instance(a, r.token, r.owner_user_id, r.instance_name, r.docker_image_id,
                                                   r.is_gpu);
      }}));
  // An opened project's last-opened time reaches the service with the signed-in user's token.
  handle.state().manage(std::make_shared<commands::ProjectLastOpenedUpdate>(commands::ProjectLastOpenedUpdate{
      [](const std::string& token, const std::string& project_id) {
        return varnex_api::requests::update_project_last_opened(token, project_id);
      }}));
  handle.state().manage(std::make_shared<commands::file::FileRevealer>(commands::file::FileRevealer{
      [opener_plugin](const std::filesystem::path& item) { return opener_plugin->reveal_item_in_dir(item); }}));
  // Files the user dropped onto a window or picked in its dialogs: the only host files a page may name.
  handle.state().manage(app.chosen_paths());
  handle.state().manage(shell::make_file_picker(app, dialog_plugin));
  auto control = std::make_shared<FrameworkControl>(app);
  handle.state().manage(std::make_shared<commands::AppControl>(
      commands::AppControl{[control](int code) { control->exit(code); }, [control] { control->restart(); }}));
  handle.state().manage(std::make_shared<commands::WindowCloser>(commands::WindowCloser{
      [control](const std::string& label, std::function<void(const std::string&)> failed) {
        control->close_window(label, failed);
      }}));
  for (auto& plugin : plugins) app.add_plugin(std::move(plugin));
  app.on_setup([handle](fw::Application& a) { setup_app(a, handle); });
  // A window's close request goes to the program, which may keep the window open; page calls go to the
  // command table.
  app.on_window_event([handle](fw::Window&, fw::WindowEvent& event) {
    commands::CloseRequest request{event.webview_label};
    commands::on_window_event(handle, request);
    if (request.keep_open) event.prevent_close();
  });
  app.set_command_handler([handle](fw::BridgeCall call) { return dispatch_program_command(handle, std::move(call)); });
  // A page that goes leaves no keep-awake behind.
  app.on_page_gone([handle](const std::string& window_label) {
    commands::release_window_keep_awake(handle, window_label);
  });

  // The event loop runs until the program exits; its exit event runs the program's shutdown order.
  // The update loop and a manual check stop waiting as the program ends.
  app.on_run_event([handle, update_service](fw::Application&, const fw::RunEvent&) {
    update_service->stop();
    commands::on_run_event(handle);
  });
  const int exit_code = app.run(argc, argv);
  control->detach();
  webviews->detach();

  // Dropping the guard sends what error reporting still holds.
  error_reporting.reset();
  return exit_code;
}

}  // namespace varnex::desktop
