#include "desktop/src/setup_app.h"

#include "desktop/src/services/setup_pipeline.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/strings.h"
#include "desktop/src/commands/command_table.h"
#include "desktop/src/shell/webview_folders.h"
#include "desktop/src/commands/app_lifecycle.h"
#include "desktop/src/power/actor.h"
#include "desktop/src/power/context.h"
#include "desktop/src/power_observer/lifecycle_hook.h"
#include "desktop/src/power_observer/observer.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/services/auto_updater/update_check.h"
#include "desktop/src/ssh/ssh_agent_bridge.h"
#include "desktop/src/ssh/ssh_settings_records.h"
#include "desktop/src/utils/app_state.h"
#include "desktop/src/utils/env_file.h"
#include "common/telemetry/events.h"
#include "common/telemetry/otlp_traces.h"
#include "desktop/src/shell/endpoint_capability.h"
#include "common/endpoint_config/endpoint_config.h"
#include "common/endpoint_config/endpoint_settings.h"
#include "framework/app.h"
#include "framework/plugins/deep_link.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#ifndef VARNEX_APP_VERSION
#define VARNEX_APP_VERSION "0.0.0"
#endif

namespace varnex::desktop {
namespace {

using utils::AppHandle;
namespace fw = varnex::framework;
using namespace std::chrono_literals;

constexpr const char* kLibLogTarget = "varnex_desktop_lib";
constexpr std::string_view kVerifyPrefix = "varnex://verify?token=";
// The page of the embedded interface is still settling when a link arrives with the start; the navigation
// waits this long so it is not overtaken by the first load.
constexpr auto kVerificationNavigationDelay = 200ms;
constexpr auto kLegacyCleanupDelay = 5s;

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The update subsystem's repair of a macOS application bundle: nothing to repair on this platform.
void macos_bundle_heal_spawn() {
  VLOG_INFO("varnex_desktop_lib::services::macos_bundle_heal", "[macos-bundle-heal] spawn() called (os={})", "windows");
  VLOG_INFO("varnex_desktop_lib::services::macos_bundle_heal", "[macos-bundle-heal] non-macOS, skipping");
}

// Navigates the window `main` to the root of the embedded interface, with the URL that `get_app_url` answers
// (called through its table row, so the call writes its entry record like a page's call).
void navigate_to_root(fw::Application& app, const AppHandle& handle) {
  auto window = app.window("main");
  if (!window) return;
  auto row = commands::command_table().find("get_app_url");
  if (!row) return;
  commands::Payload arguments = nlohmann::json::object();
  commands::CallingWindow calling{"main"};
  auto answer = row->call(commands::CallView{"get_app_url", arguments, handle, calling});
  if (!answer.ok || !answer.value.is_string()) return;
  auto parts = fw::parse_url(answer.value.get<std::string>());
  if (!parts) return;
  VLOG_INFO(kLibLogTarget, "Navigating webview to root URL: {}", parts->normalized);
  window->navigate(parts->normalized);
}

// Tools in the runtime's containers reach the user's SSH agent through the bridge as soon as forwarding is on
// for at least one host, without waiting for the settings screen or a compose run to start it.
void start_agent_bridge_task(const AppHandle& handle) {
  tasks::spawn("ssh-agent-bridge-start", [handle](std::stop_token) {
    const ssh::SshSettings settings = ssh::load_ssh_settings(handle);
    if (!settings.enabled || settings.allowed_hosts.empty()) return;
    auto port = ssh::start_agent_bridge(*ssh::ssh_agent(handle), {});
    if (port) VLOG_INFO(kLibLogTarget, "[lib] ssh-agent bridge up on port {}", *port);
    else VLOG_WARN(kLibLogTarget, "[lib] ssh-agent bridge failed to start: {}", port.error());
  });
}

void start_legacy_cleanup_task() {
  tasks::spawn("legacy-webview-cleanup", [](std::stop_token stop) {
    if (tasks::sleep_for(stop, kLegacyCleanupDelay)) shell::reset_legacy_webview_folders();
  });
}

void startup_probe() {
  telemetry::count_event("app_startup", {telemetry::attr("os.type", "windows"),
                                         telemetry::attr("app.version", std::string(VARNEX_APP_VERSION))});
  telemetry::tracer("varnex-desktop").start_span("app_startup").end();
  VLOG_INFO(kLibLogTarget, "[OTLP] startup probe emitted (event=app_startup, span=startup)");
}

// The power context's first probe, then the power actor, registered with the drain the exit request runs.
// A program that cannot start the actor's thread does not start at all.
void start_power(const AppHandle& handle) {
  power::refresh_power_context();
  auto spawned = power::spawn_power_actor();
  if (!spawned) {
    VLOG_ERROR(kLibLogTarget, "spawn varnex-power thread: {}", spawned.error());
    std::fprintf(stderr, "spawn varnex-power thread: %s\n", spawned.error().c_str());
    std::abort();
  }
  auto actor = std::make_shared<power::PowerActorHandle>(std::move(spawned).value());
  handle.state().manage(actor);
  handle.state().manage(std::make_shared<commands::PowerActorDrain>(
      commands::PowerActorDrain{[actor](std::chrono::milliseconds limit) { power::shutdown_and_join(*actor, limit); }}));
  // Whole-VM operations hold the computer awake; sleep and wake are followed from here on (the container
  // watcher's clock-jump check covers a wake the observer misses).
  (void)power_observer::start_vm_lifecycle_hook(handle, *actor);
  power_observer::start_power_observer(handle, *actor);
  power_observer::log_observer_health();
}

}  // namespace

std::optional<std::string> verification_token(std::string_view link) {
  if (!link.starts_with(kVerifyPrefix)) return std::nullopt;
  return std::string(link.substr(kVerifyPrefix.size()));
}

std::string verification_page_address(std::string_view token) {
  return fmt::format("{}/auth/verify?token={}", endpoint_config::base_url_static(), token);
}

void handle_deep_link(fw::Application& app, const std::string& token) {
  std::string address = verification_page_address(token);
  VLOG_INFO(kLibLogTarget, "[deep-link] navigating to verification page (token_len={})", token.size());
  auto window = app.window("main");
  if (!window) return;
  window->show();
  window->focus();
  // navigate_to_verification_page: the window is only touched again on the main thread.
  tasks::shared_pool().post([window, address = std::move(address)] {
    std::this_thread::sleep_for(kVerificationNavigationDelay);
    fw::Application::run_on_main_thread([window, address] { window->navigate(address); });
  });
}

void deep_link_listener(fw::Application& app, const nlohmann::json& payload) {
  if (!payload.is_array()) return;
  for (const auto& url : payload) {
    if (!url.is_string()) continue;
    if (auto token = verification_token(url.get<std::string>())) {
      handle_deep_link(app, *token);
      return;
    }
  }
}

void setup_app(fw::Application& app, const AppHandle& handle) {
  const std::uint64_t now = now_ms();
  app_state(handle)->record_start(now);

  shell::register_endpoint_capability(app);
  // This process is now the only instance: what a killed writer left beside the files it owns can go.
  endpoint_config::remove_stale_endpoint_temporaries();
  utils::remove_stale_env_temporaries();
  const auto& endpoint = endpoint_config::endpoint_settings();
  VLOG_INFO(kLibLogTarget, "[endpoint] base_url={} namespace={} offline_cluster_mode={} socketio_path={}",
            endpoint_config::base_url_static(), endpoint.namespace_name, false, endpoint.socketio_path);
  // The orchestrator pull of every later mount update reads its registry tiers through this handle, and its
  // progress reaches the web views through it.
  services::init_app_handle(handle);
  start_agent_bridge_task(handle);

  navigate_to_root(app, handle);
  start_power(handle);
  startup_probe();
  // One run of the setup pipeline, detached: it waits for the sign-in and the image choice as long as it must.
  // It starts after the power actor is registered, so its work holds the computer awake.
  if (auto pipeline = handle.state().try_get<services::SetupPipeline>()) {
    tasks::spawn("setup-pipeline", [pipeline, handle](std::stop_token stop) { pipeline->run(handle, stop); });
  }
  // The update loop has delays of its own; it stops when the program closes.
  (void)services::auto_updater::start_update_loop(handle);
  start_legacy_cleanup_task();
  macos_bundle_heal_spawn();

  auto deep_link = app.plugin<fw::DeepLink>();
  if (!deep_link) {
    std::fputs("setup_app: the deep-link plug-in is not registered\n", stderr);
    std::abort();
  }
  if (auto links = deep_link->current()) {
    for (const auto& link : *links) {
      if (auto token = verification_token(link)) {
        handle_deep_link(app, *token);
        break;
      }
    }
  }
  app.listen(fw::DeepLink::kNewUrlEvent, [&app](const nlohmann::json& payload) { deep_link_listener(app, payload); });
}

}  // namespace varnex::desktop
