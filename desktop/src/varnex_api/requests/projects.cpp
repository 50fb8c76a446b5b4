/*
 * Builds the JSON bodies for two project calls, sends them through one shared helper, and turns
 * the result into a Status. Each public call makes its URL and body first, then hands both to
 * run_project_request, which logs, sends and sorts the outcome. Nothing is kept between calls, and
 * the answer's body is never parsed. A failed call is reported to the caller and not repeated
 * here.
 */
#include "desktop/src/varnex_api/requests/projects.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "common/log/log.h"

namespace varnex::desktop::varnex_api::requests {

namespace {

// The request's steps after the body is built; `short_name` words the error texts ("create_project",
// "update_project"), `label` names the metric.
Status run_project_request(const ServiceEndpoint& endpoint, const std::string& label, std::string_view short_name,
                           const std::string& method, const std::string& url, const std::string& token,
                           std::string body, std::string_view pre_send, std::string_view on_success) {
  VLOG_INFO(kProjectsLogTarget, "{}: {}", pre_send, url);
  auto sent = send_service_json(endpoint, label, method, url, token, std::move(body));
  // An error from the send helper goes back unchanged; the failures below are prefixed with
  // short_name.
  if (!sent) return err(sent.error());
  const auto& answer = *sent;
  using Outcome = ServiceAnswer::Outcome;
  if (answer.outcome == Outcome::NoAnswer) return err(fmt::format("{} request failed: {}", short_name, answer.error_text));
  if (answer.outcome == Outcome::BodyUnreadable)
    return err(fmt::format("{} read body failed: {}", short_name, answer.error_text));
  // Any 2xx counts as success, so a 201 or an empty 204 passes alike; a 302 falls through to the
  // error return.
  if (answer.status >= 200 && answer.status <= 299) {
    VLOG_INFO(kProjectsLogTarget, "{}", on_success);
    VLOG_INFO(kProjectsLogTarget, "API response: {}", answer.body);
    return {};
  }
  VLOG_ERROR(kProjectsLogTarget, "Varnex API returned status {}: {}", status_text(answer.status), answer.body);
  return err(fmt::format("{} returned status {} body: {}", short_name, status_text(answer.status), answer.body));
}

}  // namespace

std::string create_project_request_json(const CreateProjectRequest& request) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys and put
  // description first.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project_name"] = request.project_name;
  j["description"] = request.description;
  j["local_path"] = request.local_path;
  return json_body(j);
}

std::string update_project_request_json(const UpdateProjectRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The test is for presence, not content: an engaged empty string is still sent as "", and with
  // all three absent the object is {}.
  if (request.project_name) j["project_name"] = *request.project_name;
  if (request.description) j["description"] = *request.description;
  if (request.last_opened_at) j["last_opened_at"] = *request.last_opened_at;
  return json_body(j);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // floor rounds down even before the epoch, so nanos is never negative: -0.5 s gives secs -1 and
  // nanos 500000000, where truncation would give 0 and -500000000.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The coarsest unit must be tested first: 120000000 also divides by 1000, and would print
  // .120000 instead of .120. 1500000 fails the first test and prints .001500.
  if (nanos == 0) {
  } else if (nanos % 1000000 == 0) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

Status create_project(const std::string& token, const std::string& project_name, const std::string& description,
                      const std::string& local_path, const ServiceEndpoint& endpoint) {
  auto url = service_url(endpoint.base_url, "/api/v1/projects");
  // The initializer is positional and all three members are strings, so reordering the struct
  // would still compile but swap values.
  auto body = create_project_request_json({project_name, description, local_path});
  return run_project_request(endpoint, "create_project", "create_project", "POST", url, token, std::move(body),
                             "Calling Varnex API to create project", "Project created in Varnex API successfully");
}

Status update_project_last_opened(const std::string& token, const std::string& project_id,
                                  const ServiceEndpoint& endpoint) {
  auto url = service_url(endpoint.base_url, "/api/v1/projects/" + path_segment(project_id));
  UpdateProjectRequest request;
  // Only this field is set, so the body carries no name or description.
  request.last_opened_at = rfc3339_utc(std::chrono::system_clock::now());
  return run_project_request(endpoint, "update_project_last_opened", "update_project", "PUT", url, token,
                             update_project_request_json(request), "Updating project last_opened_at",
                             "Project last_opened_at updated successfully");
}

}  // namespace varnex::desktop::varnex_api::requests
