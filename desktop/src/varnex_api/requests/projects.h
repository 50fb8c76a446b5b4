// The project requests to the hosted service: registering a new project and stamping when a project was last
// opened. Each is one authenticated request; the answer body is only logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/src/varnex_api/requests/service_request.h"

namespace varnex::desktop::varnex_api::requests {

inline constexpr std::string_view kProjectsLogTarget = "varnex_desktop_lib::varnex_api::projects";

struct CreateProjectRequest {
  std::string project_name;
  std::string description;
  std::string local_path;
};

struct UpdateProjectRequest {
  std::optional<std::string> project_name;
  std::optional<std::string> description;
  std::optional<std::string> last_opened_at;
};

// Compact JSON, keys in this order; the update leaves absent keys out (never null).
std::string create_project_request_json(const CreateProjectRequest& request);
std::string update_project_request_json(const UpdateProjectRequest& request);

// RFC 3339 in UTC with the offset "+00:00": no fraction at whole seconds, else 3, 6 or 9 digits, the fewest that
// hold the nanoseconds exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// POST {base}/api/v1/projects.
Status create_project(const std::string& token, const std::string& project_name, const std::string& description,
                      const std::string& local_path, const ServiceEndpoint& endpoint = ServiceEndpoint::process());

// PUT {base}/api/v1/projects/{project_id}, with last_opened_at = now; the id is one path segment.
Status update_project_last_opened(const std::string& token, const std::string& project_id,
                                  const ServiceEndpoint& endpoint = ServiceEndpoint::process());

}  // namespace varnex::desktop::varnex_api::requests
