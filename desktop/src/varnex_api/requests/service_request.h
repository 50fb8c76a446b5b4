// One authenticated JSON request to the hosted service, as the project and share requests make it: the URL from
// the service base, a Bearer token, a time limit, the "varnex_api" timed event finished as soon as the status
// arrives, and the status written as code and reason phrase.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/http_client.h"
#include "common/result.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::varnex_api::requests {

// Where requests go and how long one may take. The program uses `process()`; tests point it at a stand-in.
struct ServiceEndpoint {
  std::string base_url;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  static ServiceEndpoint process();  // the process-wide base URL
};

// `base` with every trailing '/' removed, then `path`.
std::string service_url(std::string_view base, std::string_view path);

// One id as a single path segment: every character outside the unreserved set is percent-encoded, and "." and
// ".." lose their meaning as dot segments, so no id can change which route is called.
std::string path_segment(std::string_view id);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);

// The telemetry kind of a request that got no answer.
telemetry::TransportErrorKind transport_error_kind(http::ErrorKind kind);

// False when the value holds CR, LF or NUL, which could end a header line early and add headers of its own.
bool header_value_safe(std::string_view value);

// How a request ended: no answer (transport error text), an answer whose body could not be read, or an answer.
struct ServiceAnswer {
  enum class Outcome { NoAnswer, BodyUnreadable, Answered } outcome = Outcome::NoAnswer;
  int status = 0;
  std::string body;
  std::string error_text;  // for NoAnswer and BodyUnreadable
};

// A request's JSON body on one line; text that is not UTF-8 is replaced (U+FFFD) rather than refused.
std::string json_body(const nlohmann::ordered_json& body);

// Sends one JSON request with Content-Type and "Authorization: Bearer {token}". The event is recorded under
// `label`: the status as soon as it arrives (before the body), or the transport error. Fails, before anything
// is sent, with "{label} refused: the token holds a line break or NUL" when the token could forge headers.
Result<ServiceAnswer> send_service_json(const ServiceEndpoint& endpoint, const std::string& label,
                                        const std::string& method, const std::string& url, const std::string& token,
                                        std::string body);

}  // namespace varnex::desktop::varnex_api::requests
