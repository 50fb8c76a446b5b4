#include "desktop/src/setup_app.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/strings.h"
#include "desktop/src/commands/command_table.h"
#include "desktop/src/lib.h"
#include "desktop/src/utils/app_state.h"
#include "desktop/src/utils/telemetry/events.h"
#include "desktop/src/utils/telemetry/otlp_traces.h"
#include "desktop/src/varnex_api/endpoint_settings.h"
#include "framework/app.h"
#include "framework/plugins/deep_link.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#ifndef VARNEX_SERVICE_BASE_URL
#define VARNEX_SERVICE_BASE_URL "http://localhost:3000"
#endif
#ifndef VARNEX_MAKER_DOMAIN
#define VARNEX_MAKER_DOMAIN "varnex.com"
#endif
#ifndef VARNEX_APP_VERSION
#define VARNEX_APP_VERSION "0.0.0"
#endif

namespace varnex::desktop {
namespace {

namespace fw = varnex::framework;
using namespace std::chrono_literals;

constexpr const char* kLibLogTarget = "varnex_desktop_lib";
constexpr const char* kEndpointLogTarget = "varnex_desktop_lib::endpoint_capability";
constexpr std::string_view kVerifyPrefix = "varnex://verify?token=";
// The page of the embedded interface is still settling when a link arrives with the start; the navigation
// waits this long so it is not overtaken by the first load.
constexpr auto kVerificationNavigationDelay = 200ms;
constexpr auto kLegacyCleanupDelay = 5s;

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Scheme, host and the port as written (empty when the URL names none); nothing for a text that is no URL
// with a host.
struct UrlAuthority {
  std::string scheme;
  std::string host;
  std::string port;
};
std::optional<UrlAuthority> url_authority(std::string_view url) {
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlAuthority a{u.get(CURLUPART_SCHEME), u.get(CURLUPART_HOST), u.get(CURLUPART_PORT)};
  if (a.scheme.empty() || a.host.empty()) return std::nullopt;
  return a;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The update subsystem's repair of a macOS application bundle: nothing to repair on this platform.
void macos_bundle_heal_spawn() {
  VLOG_INFO("varnex_desktop_lib::macos_bundle_heal", "[macos-bundle-heal] spawn() called (os={})", "windows");
  VLOG_INFO("varnex_desktop_lib::macos_bundle_heal", "[macos-bundle-heal] non-macOS, skipping");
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

void start_legacy_cleanup_task() {
  tasks::spawn("legacy-webview-cleanup", [](std::stop_token stop) {
    if (tasks::sleep_for(stop, kLegacyCleanupDelay)) reset_legacy_webview_folders();
  });
}

void startup_probe() {
  telemetry::count_event("app_startup", {telemetry::attr("os.type", "windows"),
                                         telemetry::attr("app.version", std::string(VARNEX_APP_VERSION))});
  telemetry::tracer("varnex-desktop").start_span("app_startup").end();
  VLOG_INFO(kLibLogTarget, "[OTLP] startup probe emitted (event=app_startup, span=startup)");
}

}  // namespace

const std::string& base_url_static() {
  static const std::string url = [] {
    std::string u;
    const char* v = std::getenv("VARNEX_BASE_URL");
    if (v && !text::trim_ascii_space(v).empty()) u = text::trim_ascii_space(v);
    else u = text::trim_ascii_space(VARNEX_SERVICE_BASE_URL);
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }();
  return url;
}

bool is_first_party_endpoint(std::string_view url) {
  auto a = url_authority(url);
  if (!a) return false;
  const std::string host = text::to_lower_ascii(a->host);
  const std::string maker = text::to_lower_ascii(VARNEX_MAKER_DOMAIN);
  if (host == maker) return true;
  if (host.size() > maker.size() + 1 && host.ends_with("." + maker)) return true;
  if (host == "localhost" || host == "127.0.0.1") return true;
  auto own = url_authority(kAppUrl);
  return own && host == text::to_lower_ascii(own->host);
}

std::optional<std::string> endpoint_origin(std::string_view base_url) {
  auto a = url_authority(base_url);
  if (!a) return std::nullopt;
  std::string origin = a->scheme + "://" + a->host;
  if (!a->port.empty()) origin += ":" + a->port;
  return origin;
}

Result<EndpointCapabilities> build_endpoint_capabilities(std::string_view default_capability_text,
                                                         const std::string& origin) {
  auto base = nlohmann::json::parse(default_capability_text, nullptr, false);
  if (base.is_discarded() || !base.is_object()) return err("the built-in capability is not a JSON object");
  if (!base.contains("permissions") || !base["permissions"].is_array())
    return err("the built-in capability has no permission list");
  nlohmann::json windows = base.contains("windows") ? base["windows"] : nlohmann::json::array({"main"});
  const nlohmann::json allow_origin = nlohmann::json::array({{{"url", origin}}, {{"url", origin + "/*"}}});

  nlohmann::json permissions = nlohmann::json::array();
  bool extended = false;
  for (auto entry : base["permissions"]) {
    if (entry.is_object() && entry.value("identifier", "") == "http:default") {
      if (!entry.contains("allow") || !entry["allow"].is_array()) entry["allow"] = nlohmann::json::array();
      for (const auto& a : allow_origin) entry["allow"].push_back(a);
      extended = true;
    }
    permissions.push_back(entry);
  }
  if (!extended) permissions.push_back({{"identifier", "http:default"}, {"allow", allow_origin}});

  EndpointCapabilities out;
  out.remote = {{"identifier", "endpoint-remote"},
                {"description", "Runtime grant for the configured self-hosted Varnex origin"},
                {"windows", windows},
                {"remote", {{"urls", {origin + "/*"}}}},
                {"permissions", permissions}};
  out.local = {{"identifier", "endpoint-local"},
               {"description", "Let the local shell fetch the configured self-hosted Varnex origin"},
               {"windows", windows},
               {"local", true},
               {"permissions", {{{"identifier", "http:default"}, {"allow", allow_origin}}}}};
  return out;
}

std::optional<fw::Capability> endpoint_admission_capability() {
  const std::string& base = base_url_static();
  if (is_first_party_endpoint(base)) return std::nullopt;
  auto origin = endpoint_origin(base);
  if (!origin) return std::nullopt;
  auto built = build_endpoint_capabilities(default_capability_text(), *origin);
  if (!built) return std::nullopt;
  auto parsed = fw::parse_capability(built->remote);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void register_endpoint_capability(fw::Application& app) {
  const std::string& base = base_url_static();
  if (is_first_party_endpoint(base)) return;
  auto origin = endpoint_origin(base);
  if (!origin) {
    VLOG_WARN(kEndpointLogTarget, "[endpoint] cannot derive origin from base URL '{}'; no runtime capability added", base);
    return;
  }
  auto built = build_endpoint_capabilities(default_capability_text(), *origin);
  if (!built) {
    VLOG_WARN(kEndpointLogTarget, "[endpoint] failed to build runtime capability for {}: {}", *origin, built.error());
    return;
  }
  for (const auto& [word, json] : {std::pair{"remote", built->remote}, std::pair{"local", built->local}}) {
    auto capability = fw::parse_capability(json);
    Status added = capability ? app.authority().add_capability(*capability) : Status(err(capability.error()));
    if (added) VLOG_INFO(kEndpointLogTarget, "[endpoint] added {} runtime capability for {}", word, *origin);
    else VLOG_WARN(kEndpointLogTarget, "[endpoint] failed to add {} capability for {}: {}", word, *origin, added.error());
  }
}

std::optional<std::string> verification_token(std::string_view link) {
  if (!link.starts_with(kVerifyPrefix)) return std::nullopt;
  return std::string(link.substr(kVerifyPrefix.size()));
}

std::string verification_page_address(std::string_view token) {
  return fmt::format("{}/auth/verify?token={}", base_url_static(), token);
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

  register_endpoint_capability(app);
  const auto& endpoint = varnex_api::endpoint_settings();
  VLOG_INFO(kLibLogTarget, "[endpoint] base_url={} namespace={} offline_cluster_mode={} socketio_path={}",
            base_url_static(), endpoint.namespace_name, false, endpoint.socketio_path);

  navigate_to_root(app, handle);
  startup_probe();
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
