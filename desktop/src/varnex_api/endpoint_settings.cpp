#include "desktop/src/varnex_api/endpoint_settings.h"

#include "common/text/strings.h"

#include <cstdlib>

namespace varnex::desktop::varnex_api {
namespace {

// This build carries the namespace build value, so the namespace default ("test") never applies here.
constexpr std::string_view kNamespaceBuildValue = "prod";
constexpr std::string_view kSocketioPathDefault = "/socket.io";

// The trimmed value when the text is present and not blank.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(text::trim_ascii_space(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Environment, then user file, then machine file; each source trimmed, a blank value counting as unset.
std::optional<std::string> resolve_setting(const EnvLookup& env, std::string_view variable,
                                           const std::optional<EndpointFileValues>& user,
                                           const std::optional<EndpointFileValues>& machine,
                                           std::optional<std::string> EndpointFileValues::*member) {
  if (auto v = non_blank(env(variable))) return v;
  if (user) {
    if (auto v = non_blank((*user).*member)) return v;
  }
  if (machine) {
    if (auto v = non_blank((*machine).*member)) return v;
  }
  return std::nullopt;
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string normalize_socketio_path(std::string_view path) {
  std::string p(text::trim_ascii_space(path));
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

EndpointSettings resolve_endpoint_settings(const EnvLookup& env, const std::optional<EndpointFileValues>& user,
                                           const std::optional<EndpointFileValues>& machine) {
  EndpointSettings s;
  auto ns = resolve_setting(env, "NAMESPACE", user, machine, &EndpointFileValues::namespace_name);
  s.namespace_name = ns ? *ns : std::string(kNamespaceBuildValue);

  auto path = resolve_setting(env, "GATEWAY_SOCKETIO_PATH", user, machine, &EndpointFileValues::gateway_socketio_path);
  s.socketio_path = normalize_socketio_path(path ? *path : std::string(kSocketioPathDefault));

  s.orchestrator_environment =
      resolve_setting(env, "ORCHESTRATOR_ENVIRONMENT", user, machine, &EndpointFileValues::environment);

  if (non_blank(env("DISABLE_LOKI"))) {
    s.loki = false;
  } else if (non_blank(env("ENABLE_LOKI"))) {
    s.loki = true;
  } else if (user && user->loki) {
    s.loki = user->loki;
  } else if (machine && machine->loki) {
    s.loki = machine->loki;
  }

  // The off variable wins whatever its value ("0" included); nothing set at all means on.
  if (non_blank(env("DISABLE_SENTRY"))) {
    s.sentry = false;
  } else if (non_blank(env("ENABLE_SENTRY"))) {
    s.sentry = true;
  } else if (user && user->sentry) {
    s.sentry = *user->sentry;
  } else if (machine && machine->sentry) {
    s.sentry = *machine->sentry;
  }

  if (non_blank(env("DISABLE_OTLP"))) {
    s.otlp = false;
  } else if (non_blank(env("ENABLE_OTLP"))) {
    s.otlp = true;
  } else if (user && user->otlp) {
    s.otlp = *user->otlp;
  } else if (machine && machine->otlp) {
    s.otlp = *machine->otlp;
  }
  return s;
}

const EndpointSettings& endpoint_settings() {
  static const EndpointSettings settings = resolve_endpoint_settings(process_env());
  return settings;
}

// Must pass the same endpoint-file layers as endpoint_settings().
bool otlp_toggle_enabled() { return resolve_endpoint_settings(process_env()).otlp; }

}  // namespace varnex::desktop::varnex_api
