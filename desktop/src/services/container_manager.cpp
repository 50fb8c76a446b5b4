/*
 * Answers whether the workspace image is in the engine and removes the program's containers,
 * logging what happens at each engine call. The public operations open their own client from the
 * RuntimeState, so they share no state beyond the engine itself. The image question goes from the
 * `.env` file to a tag and then to the engine. Both removals try a plain stop and removal first
 * and use force only where the plain removal fails. The teardown runs compose stop, compose down,
 * a listing, a sweep and a second listing in that order, because each step deals with what the one
 * before it left.
 */
#include "desktop/src/services/container_manager.h"

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/utils/env_file.h"
#include "common/app_folders/paths.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::services {
namespace {

// Bounds the image question, so an engine that takes the call but does not answer ends as a no.
constexpr std::chrono::seconds kImageInspectLimit{10};
constexpr int kEngineNotFound = 404;  // the engine's HTTP status for a container it does not know

// Whether the engine holds an image by that reference; every engine failure answers no.
bool image_in_engine(const platform::RuntimeState& runtime, const std::string& tag) {
  auto client = docker_client(runtime);
  if (!client) return false;
  docker::CallOptions call;
  call.timeout = kImageInspectLimit;
  return client->inspect_image(tag, call).ok();
}

// What graceful_rm keeps of a listed container: an id that is not empty, and a state that the
// engine may have left out.
struct Candidate {
  std::string id;
  std::optional<std::string> state;
};

}  // namespace

// Only an empty registry or exactly "docker.io" leaves the image name bare; "docker.io/" misses
// that comparison and gives "docker.io/ws:1".
std::string runtime_image_tag(const std::string& image, const std::string& registry) {
  if (registry.empty() || registry == "docker.io") return image;
  // Slashes at the end are dropped so that the join has exactly one: "reg:5000///" and "ws:1" give
  // "reg:5000/ws:1".
  std::string host = registry;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/" + image;
}

bool is_runtime_image_present(const platform::RuntimeState& runtime) {
  const std::filesystem::path path = app_folders::path_join(app_folders::app_data_dir(), ".env");
  // No file yet is a first start: nothing names an image, so nothing is missing.
  std::error_code ec;
  // symlink_status looks at the entry itself and not at its target, so a dangling link counts as a
  // file that is there and goes on to the read below, which then answers no.
  if (!std::filesystem::exists(std::filesystem::symlink_status(app_folders::host_path(path), ec))) {
    VLOG_INFO(kContainerManagerLogTarget,
              "[ContainerManager] is_runtime_image_present: read_env failed for {} → returning true (optimistic)",
              path.string());
    return true;
  }
  // A file that is there but cannot be read is a broken set-up, not a present image: announcing the workspace
  // ready on it would be wrong.
  auto env = utils::read_env_file(path);
  if (!env) {
    VLOG_WARN(kContainerManagerLogTarget,
              "[ContainerManager] is_runtime_image_present: read_env failed for {} → returning false", path.string());
    return false;
  }
  const auto image = env->find("VARNEX_LOCAL_RUNTIME_IMAGE");
  // An empty value counts the same as a missing key, as in a file that lists the key but has not
  // been filled in.
  if (image == env->end() || image->second.empty()) {
    VLOG_INFO(kContainerManagerLogTarget,
              "[ContainerManager] is_runtime_image_present: VARNEX_LOCAL_RUNTIME_IMAGE not set in {} → returning true "
              "(first-time setup)",
              path.string());
    return true;
  }
  const auto registry = env->find("IMAGE_REGISTRY");
  // A missing IMAGE_REGISTRY is read as "docker.io" and an empty one is passed on as it is;
  // runtime_image_tag treats the two alike and returns the bare image.
  const std::string tag = runtime_image_tag(image->second, registry == env->end() ? "docker.io" : registry->second);
  VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] is_runtime_image_present: checking tag='{}'", tag);
  const bool present = image_in_engine(runtime, tag);
  VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] is_runtime_image_present: tag='{}' → {}", tag, present);
  return present;
}

std::string first_error_line(std::string_view error) {
  const std::string first = text::first_line_or_empty(error);
  // `line` is only a view into `first`, so the cut piece is copied into a new string before
  // `first` goes out of scope.
  const std::string_view line = first;
  // Cut after 200 characters, not bytes.
  std::size_t pos = 0, chars = 0;
  // `pos` counts bytes and `chars` counts characters, and the cut is made at `pos`, so it never
  // falls behind the first byte of a two-byte character.
  while (pos < line.size() && chars < kErrorLineLimit) {
    const std::size_t n = text::utf8_sequence_length(line, pos);
    // Where no valid sequence starts, the length is 0; such a byte counts as one character, since
    // adding 0 would leave `pos` where it is.
    pos += n == 0 ? 1 : n;
    ++chars;
  }
  return std::string(line.substr(0, pos));
}

bool is_already_gone(const Error& error) { return error.code == kEngineNotFound; }

std::string short_id(std::string_view id) {
  // The size test comes first because it makes id[12] a valid index. Bytes of the form 10xxxxxx
  // continue a character, so a cut before one would split it: with "é" (C3 A9) at bytes 11 and 12,
  // A9 & C0 is 80 and the whole id is returned.
  if (id.size() > 12 && (static_cast<unsigned char>(id[12]) & 0xC0) != 0x80) return std::string(id.substr(0, 12));
  return std::string(id);
}

// Works from a single listing taken at the start: each match is stopped if it is active, removed,
// and removed by force if the plain removal fails. One container's failure does not keep the
// others from their turn.
void graceful_rm(const platform::RuntimeState& runtime, const std::string& name, int stop_seconds) {
  // The engine's filter gets the name without its slash, while the comparison below uses `name` as
  // given. The engine lists names with a leading slash, so callers have to pass "/orchestrator"
  // and not "orchestrator".
  const std::string filter = name.starts_with("/") ? name.substr(1) : name;
  auto client = docker_client(runtime);
  if (!client) {
    VLOG_WARN(kContainerManagerLogTarget, "[GracefulRm] Skipping {} cleanup — docker connect failed: {}", name,
              client.error());
    return;
  }
  docker::ListContainersOptions list;
  // Without this the engine lists running containers only, and a stopped one would keep the name
  // occupied.
  list.all = true;
  list.size = false;
  list.filters = {{"name", {filter}}};
  auto listed = client->list_containers(list);
  if (!listed) {
    VLOG_WARN(kContainerManagerLogTarget, "[GracefulRm] list_containers failed for {}: {} — skipping cleanup", name,
              listed.error());
    return;
  }
  std::vector<Candidate> candidates;
  for (const auto& c : *listed) {
    // An entry without names cannot be compared, and one without an id cannot be addressed in the
    // calls below.
    if (!c.names || !c.id || c.id->empty()) continue;
    bool exact = false;
    // The engine's filter also accepts names that merely contain the text, so "/orchestrator-old"
    // is in the listing too; the full comparison keeps it from being removed.
    for (const auto& n : *c.names) exact = exact || n == name;
    if (exact) candidates.push_back({*c.id, c.state});
  }
  if (candidates.empty()) {
    VLOG_INFO(kContainerManagerLogTarget, "[GracefulRm] No container matching {} found — nothing to clean", name);
    return;
  }
  for (const auto& candidate : candidates) {
    const std::string s = short_id(candidate.id);
    const std::string state = candidate.state.value_or("");
    // Created, exited and dead containers have nothing to stop and go straight to the removal. So
    // does one whose state is absent; if it is running after all, the forced removal is what ends
    // it.
    if (candidate.state && (state == "running" || state == "paused" || state == "restarting")) {
      docker::StopContainerOptions stop;
      stop.t = stop_seconds;
      auto stopped = client->stop_container(candidate.id, stop);
      if (stopped) {
        VLOG_INFO(kContainerManagerLogTarget, "[GracefulRm] stop id={} t={}s result=ok", s, stop_seconds);
      } else if (is_already_gone(stopped.failure())) {
        VLOG_INFO(kContainerManagerLogTarget, "[GracefulRm] stop id={} t={}s result=already_gone", s, stop_seconds);
        // A container that vanished during the stop needs no removal. After any other stop failure
        // the code goes on, since the removal or its forced retry may still succeed.
        continue;
      } else {
        VLOG_WARN(kContainerManagerLogTarget, "[GracefulRm] stop id={} t={}s result=err:{}", s, stop_seconds,
                  first_error_line(stopped.error()));
      }
    } else {
      VLOG_INFO(kContainerManagerLogTarget, "[GracefulRm] stop id={} skipped state={}", s,
                candidate.state.value_or("unknown"));
    }
    // `v` also removes the container's anonymous volumes. Without `force` the engine refuses a
    // container that is still running, which leads to the retry below.
    auto removed = client->remove_container(candidate.id, {.v = true, .force = false, .link = false});
    if (removed) {
      VLOG_INFO(kContainerManagerLogTarget, "[GracefulRm] rm id={} result=ok", s);
      continue;
    }
    if (is_already_gone(removed.failure())) {
      VLOG_INFO(kContainerManagerLogTarget, "[GracefulRm] rm id={} result=already_gone", s);
      continue;
    }
    VLOG_WARN(kContainerManagerLogTarget, "[GracefulRm] rm id={} result=err:{}", s, first_error_line(removed.error()));
    // Leaves 500 ms for a stop or removal that is still under way to finish; the forced call may
    // then find the container already gone.
    std::this_thread::sleep_for(kForceRemovePause);
    auto forced = client->remove_container(candidate.id, {.v = true, .force = true, .link = false});
    if (forced) {
      VLOG_WARN(kContainerManagerLogTarget, "[GracefulRm] rm_force id={} result=ok", s);
      // The event is sent when the forced removal works or fails, but not when the container turns
      // out to be gone, so it marks the cases where force was really applied.
      telemetry::emit_event("graceful_rm_force_fallback", {telemetry::attr("name", name)},
                            telemetry::EventResult::ok());
    } else if (is_already_gone(forced.failure())) {
      VLOG_INFO(kContainerManagerLogTarget, "[GracefulRm] rm_force id={} result=already_gone", s);
    } else {
      VLOG_WARN(kContainerManagerLogTarget, "[GracefulRm] rm_force id={} result=err:{}", s,
                first_error_line(forced.error()));
      telemetry::emit_event("graceful_rm_force_fallback", {telemetry::attr("name", name)},
                            telemetry::EventResult::error("rm_force_failed"));
    }
  }
}

void pre_clean_orchestrator(const platform::RuntimeState& runtime) {
  VLOG_INFO(kContainerManagerLogTarget, "[PreClean] Graceful removal of any stale `orchestrator` container");
  graceful_rm(runtime, kOrchestratorContainerName, kPreCleanStopSeconds);
}

}  // namespace varnex::desktop::services

namespace varnex::desktop::services {
namespace {

// Lists running and stopped containers whose name contains "varnex" anywhere. The two failure
// texts tell a missing connection from a refused listing, and the callers pass them on unchanged.
Result<std::vector<docker::ContainerSummary>> list_varnex_containers(const platform::RuntimeState& runtime) {
  auto client = docker_client(runtime);
  if (!client) return err(fmt::format("Docker connect failed: {}", client.error()));
  docker::ListContainersOptions list;
  list.all = true;
  list.filters = {{"name", {"varnex"}}};
  auto listed = client->list_containers(list);
  if (!listed) return err(fmt::format("list_containers failed: {}", listed.error()));
  return std::move(listed).value();
}

// The newline goes before each line but the first, so the text has none at its end. An absent
// field leaves its column empty, which keeps three tabs in each line.
std::string describe_containers(const std::vector<docker::ContainerSummary>& containers) {
  std::string out;
  for (const auto& c : containers) {
    if (!out.empty()) out += '\n';
    const std::string name = c.names && !c.names->empty() ? c.names->front() : std::string();
    out += fmt::format("{}\t{}\t{}\t{}", name, c.state.value_or(""), c.status.value_or(""), c.image.value_or(""));
  }
  return out;
}

// One compose step of the teardown, logged in its three outcomes; a failure is also kept in `outcome`.
void compose_step(const ComposeRunner& compose, const utils::EnvMap& env, std::vector<std::string> args,
                  std::string_view step, const process::RunLimit& limit, TeardownOutcome& outcome) {
  // An error here means that there is no exit code to report, while a non-zero exit comes with
  // output. Neither is returned as an error, so the teardown goes on to its next step.
  auto ran = compose(env, args, limit);
  if (!ran) {
    VLOG_WARN(kContainerManagerLogTarget, "[ContainerManager] {} failed to run (continuing): {}", step, ran.error());
    outcome.failures.push_back(fmt::format("{} failed to run: {}", step, ran.error()));
  } else if (!ran->success()) {
    // A tool's error output need not be valid UTF-8, so it is decoded leniently for the log;
    // `outcome` gets only the exit code.
    const std::string stderr_text = text::decode_utf8_lossy(ran->stderr);
    VLOG_WARN(kContainerManagerLogTarget, "[ContainerManager] {} exited non-zero (continuing): {}", step, stderr_text);
    outcome.failures.push_back(fmt::format("{} exited with {}", step, ran->exit_code()));
  } else {
    VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] {} completed", step);
  }
}

// Stops and removes one stray container. A container its stop did not end (a stop that failed, or a compose
// stop cut short by its bound) would refuse the plain removal, so that one is retried by force.
void sweep_container(const docker::DockerClient& client, const std::string& id) {
  VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Stopping container: {}", id);
  // The result of the stop decides only which line is logged; the removal is tried in either case.
  if (auto stopped = client.stop_container(id); stopped)
    VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Stopped container: {}", id);
  else
    VLOG_WARN(kContainerManagerLogTarget, "[ContainerManager] stop_container({}) failed (continuing to rm anyway): {}",
              id, stopped.error());
  VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Removing container: {}", id);
  auto removed = client.remove_container(id, {.v = true, .force = false, .link = false});
  if (removed) {
    VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Removed container: {}", id);
    return;
  }
  VLOG_WARN(kContainerManagerLogTarget, "[ContainerManager] remove_container({}) failed: {}", id, removed.error());
  // A container that is gone is what the sweep wants, and a forced call would only get the same
  // 404.
  if (is_already_gone(removed.failure())) return;
  // The result is logged but not returned: teardown_containers lists the containers again and
  // judges by that.
  auto forced = client.remove_container(id, {.v = true, .force = true, .link = false});
  if (forced)
    VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Removed container by force: {}", id);
  else
    VLOG_WARN(kContainerManagerLogTarget, "[ContainerManager] forced remove_container({}) failed: {}", id,
              forced.error());
}

}  // namespace

// Keeps "no container" (nothing) apart from "could not ask" (a text in angle brackets), so a
// failed listing is not read as an empty engine.
std::optional<std::string> varnex_container_state(const platform::RuntimeState& runtime) {
  auto listed = list_varnex_containers(runtime);
  if (!listed) return fmt::format("<{}>", listed.error());
  if (listed->empty()) return std::nullopt;
  return describe_containers(*listed);
}

TeardownOutcome teardown_containers(const platform::RuntimeState& runtime, const std::string& compose_file,
                                    const utils::EnvMap& env, const ComposeRunner& compose,
                                    const TeardownLimits& limits) {
  TeardownOutcome outcome;
  VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Stopping compose");
  auto timer = telemetry::EventTimer::start(
      "compose_operation", {telemetry::attr("op", "stop"), telemetry::attr("platform", "windows")});

  // Each step has its own bound, so a slow stop takes no time from the down. With the default
  // limits the two together take at most about 240 s before the sweep begins.
  process::RunLimit stop_bound, down_bound;
  stop_bound.total = limits.compose_stop;
  down_bound.total = limits.compose_down;
  compose_step(compose, env, {"-f", compose_file, "stop", "-t", std::to_string(kTeardownStopGraceSeconds)},
               "Compose stop", stop_bound, outcome);
  // `--remove-orphans` also takes containers of the same compose project whose service is no
  // longer in the file.
  compose_step(compose, env, {"-f", compose_file, "down", "--remove-orphans"}, "Compose down", down_bound, outcome);
  // Compose's own steps are not what decides: the sweep and the final look below say whether anything is left.
  outcome.failures.clear();

  auto strays = list_varnex_containers(runtime);
  if (!strays) {
    VLOG_WARN(kContainerManagerLogTarget,
              "[ContainerManager] Failed to list stray containers (Docker may be unavailable): {}", strays.error());
    // When the engine cannot be listed, nothing shows that the containers are gone, so this counts
    // as a failure.
    outcome.failures.push_back(strays.error());
  } else if (strays->empty()) {
    VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] No stray varnex containers found");
  } else {
    VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Stopping {} stray varnex containers", strays->size());
    auto client = docker_client(runtime);
    if (!client) {
      VLOG_WARN(kContainerManagerLogTarget,
                "[ContainerManager] Failed to stop stray containers: Docker connect failed: {}", client.error());
      outcome.failures.push_back(fmt::format("Docker connect failed: {}", client.error()));
    } else {
      // An entry without an id cannot be swept, but it still counts in the second listing if it
      // stays.
      for (const auto& c : *strays)
        if (c.id && !c.id->empty()) sweep_container(*client, *c.id);
      // This second listing decides the outcome, not the single results of the sweep: a container
      // whose removal reported an error but which has since disappeared is no failure.
      auto left = list_varnex_containers(runtime);
      if (left && left->empty()) {
        VLOG_INFO(kContainerManagerLogTarget,
                  "[ContainerManager] Post-rm container state: no varnex* containers remain");
      } else {
        // Two cases end here, containers that are still listed and a listing that failed; both are
        // logged and both make the outcome unclean.
        const std::string description = left ? describe_containers(*left) : fmt::format("<{}>", left.error());
        VLOG_WARN(kContainerManagerLogTarget,
                  "[ContainerManager] Post-rm container state: varnex* containers still present:\n{}", description);
        outcome.failures.push_back(left ? fmt::format("{} varnex container(s) left", left->size()) : left.error());
      }
    }
  }
  VLOG_INFO(kContainerManagerLogTarget, "[ContainerManager] Compose stop completed");
  // The timer started before compose stop, so the measured time covers the compose steps and the
  // sweep together.
  std::move(timer).finish(outcome.clean() ? telemetry::EventResult::ok()
                                          : telemetry::EventResult::error("containers_not_removed"));
  return outcome;
}

}  // namespace varnex::desktop::services
