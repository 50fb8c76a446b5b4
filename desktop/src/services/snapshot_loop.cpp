#include "desktop/src/services/snapshot_loop.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/platform/docker_connection.h"

namespace varnex::desktop::services {
namespace {

using nlohmann::ordered_json;

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string compact(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

ordered_json or_null(const std::optional<bool>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json or_null(const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::string state_extras(const docker::ContainerState& s) {
  ordered_json j;
  j["dead"] = or_null(s.dead);
  j["error"] = s.error.value_or("");
  j["finished_at"] = s.finished_at.value_or("");
  j["oom_killed"] = or_null(s.oom_killed);
  j["pid"] = or_null(s.pid);
  j["started_at"] = s.started_at.value_or("");
  return compact(j);
}

std::string health_extras(const std::optional<docker::ContainerState>& s) {
  ordered_json j;
  j["failing_streak"] = nullptr;
  j["log"] = ordered_json::array();
  if (s && s->health) {
    j["failing_streak"] = or_null(s->health->failing_streak);
    for (const auto& entry : s->health->log.value_or(std::vector<docker::HealthCheckResult>{})) {
      ordered_json e;
      e["exit_code"] = or_null(entry.exit_code);
      e["output"] = entry.output.value_or("");
      j["log"].push_back(std::move(e));
    }
  }
  return compact(j);
}

}  // namespace

SpawnGuard::~SpawnGuard() {
  if (!flag_) return;
  flag_.reset();
  VLOG_INFO(target_, "{}", reset_line_);
}

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;  // both keys 0: the key words leave the initial constants as they are
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(n) << 56) | load_le(p + i, n - i);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t fingerprint_hash(std::string_view fingerprint) {
  std::string bytes(fingerprint);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13(bytes);
}

ContainerSnapshotLines container_snapshot_lines(const docker::ContainerSummary& c,
                                                const std::optional<docker::ContainerInspect>& inspected) {
  const std::string id = c.id ? short_id(*c.id) : "<no-id>";
  const std::string names = c.names ? joined(*c.names, ",") : "<no-name>";
  const std::string image = c.image.value_or("<no-image>");
  const std::string state = c.state.value_or("<no-state>");
  const std::string status = c.status.value_or("<no-status>");
  std::string created = "<no-created>";
  if (c.created) created = text::rfc3339_utc(*c.created, 0).value_or(std::to_string(*c.created));
  std::string ports = "<no-ports>";
  if (c.ports && !c.ports->empty()) {
    std::vector<std::string> each;
    for (const auto& p : *c.ports)
      each.push_back(fmt::format("{}:{}/{}", p.ip.value_or(""), p.public_port.value_or(0), p.private_port));
    ports = joined(each, ",");
  }

  std::string restart_count = "?", exit_code = "?", health = "?", network_mode = "?", mounts = "?",
              st_extras = "?", h_extras = "?";
  if (inspected) {
    const auto& in = *inspected;
    restart_count = in.restart_count ? std::to_string(*in.restart_count) : "n/a";
    exit_code = in.state && in.state->exit_code ? std::to_string(*in.state->exit_code) : "n/a";
    health = in.state && in.state->health && in.state->health->status ? *in.state->health->status : "n/a";
    network_mode = in.network_mode.value_or("n/a");
    mounts = "n/a";
    if (in.mounts && !in.mounts->empty()) {
      std::vector<std::string> each;
      for (const auto& m : *in.mounts)
        each.push_back(fmt::format("{}->{}", m.source.value_or(""), m.destination.value_or("")));
      mounts = joined(each, ",");
    }
    st_extras = in.state ? state_extras(*in.state) : "{}";
    h_extras = health_extras(in.state);
  }

  ContainerSnapshotLines out;
  out.report = fmt::format(
      "  id={} names={} image={} state={} status={} created={} ports={} restart_count={} exit_code={} health={} "
      "network_mode={} mounts={} state_extras={} health_extras={}\n",
      id, names, image, state, text::debug_text(status), created, ports, restart_count, exit_code, health,
      network_mode, mounts, st_extras, h_extras);
  out.fingerprint = fmt::format("{}|{}|{}|restart={}|exit={}|health={}|state_extras={}|health_extras={}\n", id, names,
                                state, restart_count, exit_code, health, st_extras, h_extras);
  return out;
}

Snapshot build_snapshot(const std::vector<docker::ContainerSummary>& containers,
                        const std::vector<std::optional<docker::ContainerInspect>>& inspections) {
  Snapshot s;
  s.report = fmt::format("{} container(s):\n", containers.size());
  s.fingerprint = fmt::format("n={}\n", containers.size());
  for (std::size_t i = 0; i < containers.size(); ++i) {
    const auto lines =
        container_snapshot_lines(containers[i], i < inspections.size() ? inspections[i] : std::nullopt);
    s.report += lines.report;
    s.fingerprint += lines.fingerprint;
  }
  return s;
}

void container_snapshot_tick(platform::RuntimeState& runtime, const SnapshotLoopOptions& options) {
  auto client = docker_client(runtime);
  if (!client) {
    VLOG_WARN(kDockerWatcherLogTarget, "[ContainerSnapshot] Skip: cannot connect to Docker: {}", client.error());
    return;
  }
  docker::ListContainersOptions list;
  list.all = true;
  docker::CallOptions list_call;
  list_call.timeout = options.list_limit;
  auto listed = client->list_containers(list, list_call);
  if (!listed) {
    if (docker::is_timeout_error(listed.error()))
      VLOG_WARN(kDockerWatcherLogTarget, "[ContainerSnapshot] Skip: list_containers timed out after {}s",
                std::chrono::duration_cast<std::chrono::seconds>(options.list_limit).count());
    else
      VLOG_WARN(kDockerWatcherLogTarget, "[ContainerSnapshot] Skip: list_containers failed: {}", listed.error());
    return;
  }

  std::vector<std::optional<docker::ContainerInspect>> inspections;
  for (const auto& c : *listed) {
    std::optional<docker::ContainerInspect> got;
    if (c.id) {
      docker::CallOptions call;
      call.timeout = options.inspect_limit;
      auto inspected = client->inspect_container(*c.id, {}, call);
      if (inspected) {
        got = std::move(inspected).value();
      } else if (docker::is_timeout_error(inspected.error())) {
        VLOG_DEBUG(kDockerWatcherLogTarget, "[ContainerSnapshot] inspect {} timed out after {}s", short_id(*c.id),
                   std::chrono::duration_cast<std::chrono::seconds>(options.inspect_limit).count());
      } else {
        VLOG_DEBUG(kDockerWatcherLogTarget, "[ContainerSnapshot] inspect {} failed: {}", short_id(*c.id),
                   inspected.error());
      }
    }
    inspections.push_back(std::move(got));
  }

  const Snapshot snap = build_snapshot(*listed, inspections);
  const std::uint64_t h = fingerprint_hash(snap.fingerprint);
  const std::uint64_t previous = runtime.exchange_snapshot_hash(h);
  if (h == previous) {
    const std::uint64_t count = runtime.count_unchanged_snapshot();
    VLOG_DEBUG(kDockerWatcherLogTarget, "[ContainerSnapshot] unchanged for {} tick(s) (hash={:x}, n={})", count, h,
               listed->size());
    return;
  }
  runtime.reset_unchanged_snapshots();
  const std::string_view report = text::trim_ascii_space_end(snap.report);
  VLOG_INFO(kDockerWatcherLogTarget, "[ContainerSnapshot] @ {} | hash={:x} (was={:x}) | {}",
            text::rfc3339_utc(options.wall_now()), h, previous, report);
}

void run_container_snapshot_loop(std::stop_token stop, tasks::FlagGuard flag,
                                 std::shared_ptr<platform::RuntimeState> runtime,
                                 const SnapshotLoopOptions& options) {
  const SpawnGuard guard(std::move(flag), kDockerWatcherLogTarget,
                         "[ContainerSnapshot] SNAPSHOT_SPAWNED reset (guard dropped)");
  if (!tasks::sleep_for(stop, options.first_delay)) return;
  while (!stop.stop_requested()) {
    container_snapshot_tick(*runtime, options);
    if (!tasks::sleep_for(stop, options.interval)) return;
  }
}

}  // namespace varnex::desktop::services
