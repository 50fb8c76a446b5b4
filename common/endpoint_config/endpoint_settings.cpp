#include "common/endpoint_config/endpoint_settings.h"

namespace varnex::endpoint_config {

namespace ec = endpoint_config;

EndpointSettings resolve_endpoint_settings(const ec::EndpointSources& sources) {
  EndpointSettings s;
  s.namespace_name = ec::resolve_namespace(sources).value;
  s.socketio_path = ec::resolve_socketio_path(sources);
  s.orchestrator_environment = ec::resolve_orchestrator_namespace(sources);
  s.loki = ec::telemetry_toggle_enabled(sources, ec::TelemetryKind::Loki);
  s.sentry = ec::telemetry_toggle_enabled(sources, ec::TelemetryKind::Sentry).value_or(true);
  s.otlp = ec::telemetry_toggle_enabled(sources, ec::TelemetryKind::Otlp).value_or(true);
  return s;
}

const EndpointSettings& endpoint_settings() {
  static const EndpointSettings settings = [] {
    EndpointSettings s = resolve_endpoint_settings(ec::process_sources());
    s.namespace_name = ec::namespace_static();
    s.socketio_path = ec::socketio_path_static();
    s.orchestrator_environment = ec::orchestrator_namespace_static();
    return s;
  }();
  return settings;
}

bool otlp_toggle_enabled() { return ec::telemetry_toggle_enabled(ec::TelemetryKind::Otlp).value_or(true); }

}  // namespace varnex::endpoint_config
