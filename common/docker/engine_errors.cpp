/*
 * Composes the client's error texts from an engine status and body, a stream message or a failed
 * transport response, and recognises two groups of them again. The constants used for composing
 * are also used for recognising, so a reworded constant must still contain the fragments searched
 * for in is_engine_disconnect().
 */
#include "common/docker/engine_errors.h"

#include "common/text/strings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnex::docker {
namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii_space(s)); }

std::string with_detail(std::string_view fixed, std::string_view detail) {
  const std::string d = trimmed(detail);
  return d.empty() ? std::string(fixed) : fmt::format("{}: {}", fixed, d);
}

}  // namespace

std::string status_error(int status, std::string_view body) {
  std::string message = trimmed(body);
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, so
  // the trimmed body stays the message.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("message");
    if (it != parsed.end() && it->is_string()) message = it->get<std::string>();
  }
  return fmt::format("Docker responded with status code {}: {}", status, message);
}

std::string stream_error(std::string_view message) { return fmt::format("Docker stream error: {}", message); }

std::string json_error(std::string_view detail) { return fmt::format("Failed to deserialize JSON: {}", detail); }

std::string transport_error(const http::Response& response) {
  switch (response.error) {
    case http::ErrorKind::Timeout: return std::string(kTimeoutError);
    case http::ErrorKind::Cancelled: return std::string(kCancelledError);
    case http::ErrorKind::Connect: return with_detail(kConnectError, response.error_text);
    default: break;
  }
  // A status line means the engine had begun to answer: what failed afterwards is the body.
  if (response.status > 0) return with_detail(kBodyReadError, response.error_text);
  return with_detail(kSendRequestError, response.error_text);
}

bool is_timeout_error(std::string_view error) { return error.starts_with(kTimeoutError); }

bool is_engine_disconnect(std::string_view error) {
  // Searched anywhere in the text, because the two fragments in parentheses follow a longer fixed
  // beginning and callers may have put words of their own in front.
  for (std::string_view d : {kBodyReadError, std::string_view("client error (SendRequest)"),
                             std::string_view("client error (Connect)")})
    if (error.find(d) != std::string_view::npos) return true;
  return false;
}

}  // namespace varnex::docker
