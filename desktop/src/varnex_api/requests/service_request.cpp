/*
 * Sends one JSON request with a bearer token and sorts its end into no answer, an unreadable body
 * or a full answer. A 4xx or 5xx counts as an answer, so callers must check the status themselves;
 * the Result fails only for a refused token. The headers callback and the code after the send
 * share one telemetry timer, and whoever records the event empties it, so it is recorded once.
 */
#include "desktop/src/varnex_api/requests/service_request.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/endpoint_config/endpoint_config.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::varnex_api::requests {

namespace {

// Large enough for a start answer listing thousands of presigned part URLs.
constexpr std::size_t kServiceAnswerLimit = 8 * 1024 * 1024;

}  // namespace

telemetry::TransportErrorKind transport_error_kind(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::Timeout: return telemetry::TransportErrorKind::Timeout;
    case http::ErrorKind::Connect: return telemetry::TransportErrorKind::Connect;
    case http::ErrorKind::Request: return telemetry::TransportErrorKind::Request;
    case http::ErrorKind::Decode: return telemetry::TransportErrorKind::Decode;
    default: return telemetry::TransportErrorKind::Other;
  }
}

ServiceEndpoint ServiceEndpoint::process() { return ServiceEndpoint{endpoint_config::base_url_static()}; }

std::string service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string path_segment(std::string_view id) {
  // A dot is an unreserved character, which url_encode leaves alone, so the two dot segments are
  // written out by hand.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return http::url_encode(id);
}

std::string status_text(int status) {
  auto phrase = http::reason_phrase(status);
  if (phrase.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, phrase);
}

bool header_value_safe(std::string_view value) {
  // The length 3 is needed because the set contains a NUL, where a plain literal would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string json_body(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ServiceAnswer> send_service_json(const ServiceEndpoint& endpoint, const std::string& label,
                                        const std::string& method, const std::string& url, const std::string& token,
                                        std::string body) {
  if (!header_value_safe(token)) return err(fmt::format("{} refused: the token holds a line break or NUL", label));

  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  request.body = std::move(body);
  request.timeout = endpoint.timeout;
  request.body_limit = kServiceAnswerLimit;
  // Ids reach the address only as encoded segments (path_segment): sent as built, none can name another route.
  request.path_as_is = true;

  // The status is recorded the moment it arrives, so the timed duration leaves the body out.
  auto timer = std::make_shared<std::optional<telemetry::EventTimer>>(
      telemetry::EventTimer::start("varnex_api", {telemetry::attr("endpoint", label)}));
  int status_seen = 0;
  request.on_headers = [&](int status, const std::multimap<std::string, std::string>&) {
    status_seen = status;
    if (*timer) {
      telemetry::record_api_response(std::move(**timer), label, static_cast<std::uint16_t>(status));
      timer->reset();
    }
  };

  http::Client client;  // a client of its own for this one request
  auto response = client.send(request);

  ServiceAnswer answer;
  // No status seen means the request failed before any headers came. A failure after that is an
  // unreadable body, and its event already carries the status.
  if (status_seen == 0 && !response.ok()) {
    telemetry::record_api_transport_error(std::move(**timer), label, transport_error_kind(response.error));
    timer->reset();
    answer.outcome = ServiceAnswer::Outcome::NoAnswer;
    answer.error_text = response.error_text;
    return answer;
  }
  if (*timer) {  // an answer whose headers did not pass through the callback
    telemetry::record_api_response(std::move(**timer), label, static_cast<std::uint16_t>(response.status));
    timer->reset();
  }
  answer.status = status_seen ? status_seen : response.status;
  // The status is kept along with the error text, so a caller can tell that the service did
  // answer.
  if (!response.ok()) {
    answer.outcome = ServiceAnswer::Outcome::BodyUnreadable;
    answer.error_text = response.error_text;
    return answer;
  }
  answer.outcome = ServiceAnswer::Outcome::Answered;
  answer.body = std::move(response.body);
  return answer;
}

}  // namespace varnex::desktop::varnex_api::requests
