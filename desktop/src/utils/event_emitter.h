// The one road from the back end to the web interface: each event is logged once ("[ipc-emit] ...") and sent
// to every web view. The payload records live with the features that send them, each with its wire form (a
// to_json that writes the fields in their order); the helpers below write the common field forms.
#pragma once

#include "desktop/src/utils/app_handle.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::desktop::utils {

// ---- writing payloads ----

// A number field that is sent as null when it is not finite.
inline nlohmann::ordered_json finite_or_null(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// An optional field that is sent as null when absent.
template <typename T>
nlohmann::ordered_json value_or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// An optional field whose key is left out when absent.
template <typename T>
void put_if_present(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// ---- emitting ----
// None of these fails towards the caller: a refused name or a failed send is dropped silently.

template <typename P>
concept EventPayload = requires(nlohmann::ordered_json& j, const P& p) { to_json(j, p); };

// Logs "[ipc-emit] {event} {json}" (JSON beyond 512 bytes cut, with "…(truncated {} bytes)") and sends.
void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload);
void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::json& payload);
template <EventPayload P>
void ipc_emit(const AppHandle& app, const std::string& event, const P& payload) {
  nlohmann::ordered_json j;
  to_json(j, payload);
  ipc_emit(app, event, j);
}

// Logs "[ipc-emit] {event} {summary}" instead of the payload; sends the same payload as ipc_emit.
void ipc_emit_summarized(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload,
                         const std::string& summary);
template <EventPayload P>
void ipc_emit_summarized(const AppHandle& app, const std::string& event, const P& payload,
                         const std::string& summary) {
  nlohmann::ordered_json j;
  to_json(j, payload);
  ipc_emit_summarized(app, event, j, summary);
}

// An event without payload: logs "[ipc-emit] {event} ()", the web views receive null.
void ipc_emit_signal(const AppHandle& app, const std::string& event);

// The log text of a serialized payload: whole up to 512 bytes, else cut at a character boundary at or below
// byte 512 and followed by "…(truncated {n} bytes)".
std::string bounded_log_text(const std::string& json_text);

}  // namespace varnex::desktop::utils
