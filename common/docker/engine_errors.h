// The error texts of the Docker Engine API client. Callers recognise failures by these texts (a broken
// connection to the engine, an answer the engine refused, a time-out), so their wording is fixed here, once.
#pragma once

#include "common/http/http_client.h"

#include <string>
#include <string_view>

namespace varnex::docker {

// The connection to the engine could not be made.
inline constexpr std::string_view kConnectError = "Error in the hyper legacy client: client error (Connect)";
// The request could not be sent, or the engine closed the connection before it answered.
inline constexpr std::string_view kSendRequestError = "Error in the hyper legacy client: client error (SendRequest)";
// The answer began but its body broke off.
inline constexpr std::string_view kBodyReadError = "error reading a body from connection";
// The call's time limit ran out before the answer (or, with a stream limit, the stream) was complete.
inline constexpr std::string_view kTimeoutError = "Timeout error";
// The caller's stop token asked the call to end.
inline constexpr std::string_view kCancelledError = "Request cancelled";

// "Docker responded with status code {status}: {message}", the message being the engine's `message` member of a
// JSON error body, or else the body's text with surrounding white space removed.
std::string status_error(int status, std::string_view body);

// A message of a progress stream that carried an error: "Docker stream error: {message}".
std::string stream_error(std::string_view message);

// An answer that is not the JSON the call expects: "Failed to deserialize JSON: {detail}".
std::string json_error(std::string_view detail);

// The text for a request that failed in transport (`response.ok()` is false): a connect failure, a request that
// got no answer, a body that broke off after the answer began, a time-out or a cancellation. The transport's own
// detail follows the fixed text after ": ".
std::string transport_error(const http::Response& response);

// True when the text is (or begins with) the time-out text.
bool is_timeout_error(std::string_view error);

// True when the text tells that the engine went away mid-request: its body ended early or the connection or
// the request's sending failed.
bool is_engine_disconnect(std::string_view error);

}  // namespace varnex::docker
