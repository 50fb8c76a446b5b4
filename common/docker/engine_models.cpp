#include "common/docker/engine_models.h"

#include "common/docker/engine_errors.h"
#include "common/json/strict_json.h"

#include <fmt/format.h>

#include <limits>

namespace varnex::docker {
namespace {

using nlohmann::json;

const json* member(const json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> boolean(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::int64_t> integer(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> texts(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *m)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<std::map<std::string, std::string>> text_map(const json& j, const char* name) {
  const json* m = member(j, name);
  if (!m || !m->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

Status must_be_object(const json& j) {
  if (j.is_object()) return {};
  return err(json_error(varnex::json::invalid_type(j, "a map")));
}

std::optional<Health> read_health(const json& j) {
  const json* h = member(j, "Health");
  if (!h || !h->is_object()) return std::nullopt;
  Health out{text(*h, "Status"), integer(*h, "FailingStreak"), std::nullopt};
  if (const json* log = member(*h, "Log"); log && log->is_array()) {
    out.log.emplace();
    for (const auto& entry : *log) out.log->push_back({integer(entry, "ExitCode"), text(entry, "Output")});
  }
  return out;
}

}  // namespace

Result<EngineVersion> read_engine_version(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  EngineVersion out{text(j, "Version"), text(j, "ApiVersion"), text(j, "MinAPIVersion"), text(j, "Os"), text(j, "Arch"),
                    {}};
  out.raw = std::move(j);
  return out;
}

Result<std::vector<ContainerSummary>> read_container_list(json j) {
  if (!j.is_array()) return err(json_error(varnex::json::invalid_type(j, "a sequence")));
  std::vector<ContainerSummary> out;
  out.reserve(j.size());
  for (auto& c : j) {
    if (auto s = must_be_object(c); !s) return err(s.error());
    ContainerSummary summary{text(c, "Id"),     texts(c, "Names"),     text(c, "Image"), text(c, "State"),
                             text(c, "Status"), integer(c, "Created"), std::nullopt,     text_map(c, "Labels"),
                             {}};
    if (const json* ports = member(c, "Ports"); ports && ports->is_array()) {
      summary.ports.emplace();
      for (const auto& p : *ports) {
        Port port;
        port.ip = text(p, "IP");
        port.private_port = static_cast<std::uint16_t>(integer(p, "PrivatePort").value_or(0));
        if (auto pub = integer(p, "PublicPort")) port.public_port = static_cast<std::uint16_t>(*pub);
        port.type = text(p, "Type");
        summary.ports->push_back(std::move(port));
      }
    }
    summary.raw = std::move(c);
    out.push_back(std::move(summary));
  }
  return out;
}

Result<ContainerInspect> read_container_inspect(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  ContainerInspect out;
  out.id = text(j, "Id");
  out.name = text(j, "Name");
  out.image = text(j, "Image");
  out.restart_count = integer(j, "RestartCount");
  if (const json* st = member(j, "State"); st && st->is_object()) {
    out.state = ContainerState{text(*st, "Status"),    boolean(*st, "Running"),    boolean(*st, "Paused"),
                               boolean(*st, "Restarting"), boolean(*st, "OOMKilled"), boolean(*st, "Dead"),
                               integer(*st, "Pid"),    integer(*st, "ExitCode"),   text(*st, "Error"),
                               text(*st, "StartedAt"), text(*st, "FinishedAt"),    read_health(*st)};
  }
  if (const json* hc = member(j, "HostConfig")) out.network_mode = text(*hc, "NetworkMode");
  if (const json* mounts = member(j, "Mounts"); mounts && mounts->is_array()) {
    out.mounts.emplace();
    for (const auto& m : *mounts) out.mounts->push_back({text(m, "Source"), text(m, "Destination")});
  }
  if (const json* config = member(j, "Config")) out.tty = boolean(*config, "Tty");
  out.raw = std::move(j);
  return out;
}

Result<ImageInspect> read_image_inspect(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  ImageInspect out{text(j, "Id"), texts(j, "RepoTags"), texts(j, "RepoDigests"), {}};
  out.raw = std::move(j);
  return out;
}

Result<EventMessage> read_event(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  EventMessage out;
  out.type = text(j, "Type");
  out.action = text(j, "Action");
  if (const json* actor = member(j, "Actor"); actor && actor->is_object()) {
    out.actor = EventActor{text(*actor, "ID"), text_map(*actor, "Attributes").value_or(std::map<std::string, std::string>{})};
  }
  out.scope = text(j, "scope");
  out.time = integer(j, "time");
  out.time_nano = integer(j, "timeNano");
  out.raw = std::move(j);
  return out;
}

std::optional<std::string> progress_error(const json& j) {
  if (const json* detail = member(j, "errorDetail"); detail && detail->is_object()) {
    if (auto message = text(*detail, "message")) return message;
  }
  return text(j, "error");
}

Result<CreateImageInfo> read_create_image_info(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  CreateImageInfo out{text(j, "id"), text(j, "status"), text(j, "progress"), std::nullopt, {}};
  if (const json* d = member(j, "progressDetail"); d && d->is_object()) {
    out.progress_detail = ProgressDetail{integer(*d, "current"), integer(*d, "total")};
  }
  out.raw = std::move(j);
  return out;
}

Result<LoadImageInfo> read_load_image_info(json j) {
  if (auto s = must_be_object(j); !s) return err(s.error());
  LoadImageInfo out{text(j, "stream"), text(j, "status"), progress_error(j), {}};
  out.raw = std::move(j);
  return out;
}

}  // namespace varnex::docker
