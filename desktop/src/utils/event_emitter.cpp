/*
 * Turns an event into at most one log line and one send. Each entry point settles its log text
 * first, writes it if Info is enabled and sends last, so the line is there even when the send is
 * refused. Serialization errors end up as log text, and whatever emit throws stops in send.
 */
#include "desktop/src/utils/event_emitter.h"

#include "common/log/log.h"

#include <fmt/format.h>

#include <cmath>

namespace varnex::desktop::utils {
namespace {

constexpr std::string_view kEventEmitterLogTarget = "varnex_desktop_lib::utils::event_emitter";
constexpr std::size_t kLogPayloadLimit = 512;

using ojson = nlohmann::ordered_json;

void log_emit(const std::string& event, std::string_view text) {
  VLOG_INFO(kEventEmitterLogTarget, "[ipc-emit] {} {}", event, text);
}

// The framework refuses bad names and may fail to deliver; neither concerns the caller.
void send(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload) {
  try {
    (void)app.emit(event, payload);
  } catch (...) {
  }
}

// A template because both JSON types come through here. dump() throws on a string that is not
// UTF-8; the error text then takes the payload's place in the log line.
template <typename Json>
std::string serialized_log_text(const Json& payload) {
  try {
    return bounded_log_text(payload.dump());
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("<serialize error: {}>", e.what());
  }
}

}  // namespace

// With a three-byte character at bytes 510 to 512, byte 512 is a continuation byte, so cut steps
// back to 510 and the whole character is left out.
std::string bounded_log_text(const std::string& json_text) {
  if (json_text.size() <= kLogPayloadLimit) return json_text;
  // Never split a UTF-8 character: step back over continuation bytes (10xxxxxx).
  std::size_t cut = kLogPayloadLimit;
  while (cut > 0 && (static_cast<unsigned char>(json_text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\xE2\x80\xA6(truncated {} bytes)", std::string_view(json_text).substr(0, cut),
                     json_text.size() - cut);
}

void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload) {
  std::string text = serialized_log_text(payload);
  if (log::enabled(log::Level::Info)) log_emit(event, text);
  send(app, event, payload);
}

void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::json& payload) {
  std::string text = serialized_log_text(payload);
  if (log::enabled(log::Level::Info)) log_emit(event, text);
  // The plain type keeps its keys sorted, and the conversion preserves that order, not the order
  // of insertion.
  send(app, event, nlohmann::ordered_json(payload));
}

void ipc_emit_summarized(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload,
                         const std::string& summary) {
  if (log::enabled(log::Level::Info)) log_emit(event, summary);
  send(app, event, payload);
}

void ipc_emit_signal(const AppHandle& app, const std::string& event) {
  if (log::enabled(log::Level::Info)) log_emit(event, "()");
  send(app, event, nlohmann::ordered_json(nullptr));
}

}  // namespace varnex::desktop::utils
