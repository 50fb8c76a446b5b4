// The records of the Docker Engine API that the program reads, with every member the engine may leave out held
// as optional. Each record also keeps the JSON it was read from, for members nobody has named yet.
#pragma once

#include "common/json/strict_json.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnex::docker {

// GET /version
struct EngineVersion {
  std::optional<std::string> version;
  std::optional<std::string> api_version;
  std::optional<std::string> min_api_version;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  nlohmann::json raw;
};

struct Port {
  std::optional<std::string> ip;
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::optional<std::string> type;
};

// One entry of GET /containers/json
struct ContainerSummary {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> names;  // each with the engine's leading "/"
  std::optional<std::string> image;
  std::optional<std::string> state;   // "running", "exited", ...
  std::optional<std::string> status;  // "Up 2 minutes (healthy)", ...
  std::optional<std::int64_t> created;  // Unix seconds
  std::optional<std::vector<Port>> ports;
  std::optional<std::map<std::string, std::string>> labels;
  json::LazyDocument raw;  // built from the answer's text only when asked for
};

struct HealthCheckResult {
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> output;
};

struct Health {
  std::optional<std::string> status;  // "none", "starting", "healthy", "unhealthy"
  std::optional<std::int64_t> failing_streak;
  std::optional<std::vector<HealthCheckResult>> log;
};

struct ContainerState {
  std::optional<std::string> status;
  std::optional<bool> running;
  std::optional<bool> paused;
  std::optional<bool> restarting;
  std::optional<bool> oom_killed;
  std::optional<bool> dead;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<Health> health;
};

struct MountPoint {
  std::optional<std::string> source;
  std::optional<std::string> destination;
};

// GET /containers/{id}/json
struct ContainerInspect {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> restart_count;
  std::optional<ContainerState> state;
  std::optional<std::string> network_mode;  // HostConfig.NetworkMode
  std::optional<std::vector<MountPoint>> mounts;
  std::optional<bool> tty;  // Config.Tty: the logs come raw instead of multiplexed
  json::LazyDocument raw;  // built from the answer's text only when asked for (the inspect log)
};

// GET /images/{name}/json
struct ImageInspect {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> repo_tags;
  std::optional<std::vector<std::string>> repo_digests;
  nlohmann::json raw;
};

// One record of GET /events
struct EventActor {
  std::optional<std::string> id;
  std::map<std::string, std::string> attributes;
};

struct EventMessage {
  std::optional<std::string> type;    // "container", "image", ...
  std::optional<std::string> action;  // "start", "die", "health_status: healthy", ...
  std::optional<EventActor> actor;
  std::optional<std::string> scope;
  std::optional<std::int64_t> time;       // Unix seconds
  std::optional<std::int64_t> time_nano;  // Unix nanoseconds
  nlohmann::json raw;
};

struct ProgressDetail {
  std::optional<std::int64_t> current;
  std::optional<std::int64_t> total;
};

// One progress message of POST /images/create (a message with an error never reaches the caller as one: it ends
// the stream with "Docker stream error: {message}").
struct CreateImageInfo {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> progress;
  std::optional<ProgressDetail> progress_detail;
  nlohmann::json raw;
};

// One message of POST /images/load: a text line, or an error the engine reports for the archive.
struct LoadImageInfo {
  std::optional<std::string> stream;
  std::optional<std::string> status;
  std::optional<std::string> error;
  nlohmann::json raw;
};

// Readers from the engine's JSON. A member of an unexpected type counts as absent; only a value that is not an
// object (or, for the list, not an array of objects) fails. Each takes the value it keeps as `raw`: a caller
// done with the value moves it in rather than have it copied.
Result<EngineVersion> read_engine_version(nlohmann::json j);
Result<std::vector<ContainerSummary>> read_container_list(nlohmann::json j);
Result<ContainerInspect> read_container_inspect(nlohmann::json j);
// The same two from the answer's text, which they keep for `raw`: the named members are taken as the text is read,
// without building the whole document. A text that is not JSON fails as parse_strict words it ("Failed to
// deserialize JSON: {detail}"), the rest as the readers above.
Result<std::vector<ContainerSummary>> read_container_list_text(std::string text);
Result<ContainerInspect> read_container_inspect_text(std::string text);
Result<ImageInspect> read_image_inspect(nlohmann::json j);
Result<EventMessage> read_event(nlohmann::json j);
// The error message a progress message carries (errorDetail.message, else error), if any.
std::optional<std::string> progress_error(const nlohmann::json& j);
Result<CreateImageInfo> read_create_image_info(nlohmann::json j);
Result<LoadImageInfo> read_load_image_info(nlohmann::json j);

}  // namespace varnex::docker
