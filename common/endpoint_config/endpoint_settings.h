// The endpoint settings the desktop shell reads together (the namespace, the gateway's Socket.IO path, the
// orchestrator environment and the three telemetry switches), as one snapshot of the endpoint configuration.
#pragma once

#include <optional>
#include <string>

#include "common/endpoint_config/endpoint_config.h"

namespace varnex::endpoint_config {

struct EndpointSettings {
  std::string namespace_name;                           // never empty
  std::string socketio_path;                            // normalised, begins with "/"
  std::optional<std::string> orchestrator_environment;  // absent unless a variable or an endpoint file sets it
  std::optional<bool> loki;                             // three-state Loki switch: on, off or unset
  bool sentry = true;                                   // error reports
  bool otlp = true;                                     // OTLP export
};

// The settings as the given sources resolve them (tests pass their own environment and files).
EndpointSettings resolve_endpoint_settings(const endpoint_config::EndpointSources& sources);

// The process's settings: the process-wide endpoint values, fixed at first use.
const EndpointSettings& endpoint_settings();

// The OTLP export switch with the environment read again on every call: each telemetry provider build asks
// anew.
bool otlp_toggle_enabled();

}  // namespace varnex::endpoint_config
