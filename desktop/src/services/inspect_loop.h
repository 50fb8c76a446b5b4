// The container inspect loop: follows the runtime's containers while they are (re)created and logs what the
// engine says about them, until the orchestrator has started; the first workload container found down gets the
// workload-down forensics once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "common/docker/docker_client.h"
#include "common/docker/engine_models.h"
#include "common/result.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/services/workload_forensics.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {

inline constexpr const char* kInspectLoopLogTarget = "varnex_desktop_lib::services::inspect_loop";

inline constexpr std::chrono::seconds INSPECT_TICK{5};
inline constexpr std::chrono::seconds INSPECT_BACKSTOP{3600};
inline constexpr std::chrono::seconds kInspectRequestLimit{5};

// The engine, the phase, the project test and the clock the loop asks; tests replace them and shorten the times.
struct InspectLoopOptions {
  std::chrono::milliseconds tick{INSPECT_TICK};
  std::chrono::milliseconds backstop{INSPECT_BACKSTOP};
  std::chrono::milliseconds request_limit{kInspectRequestLimit};
  std::function<std::chrono::steady_clock::time_point()> mono_now = [] { return std::chrono::steady_clock::now(); };
  std::function<Result<docker::DockerClient>()> connect;  // empty: docker_client() on the run state's port
  std::function<platform::ContainerPhase()> phase;                   // empty: derive_container_phase().phase
  std::function<bool(const utils::AppHandle&)> is_project_open;  // empty: services::is_project_open
  ForensicsOptions forensics;
};

// The four values of a container's state that the loop watches, as they are logged.
struct WatchedState {
  std::string status;      // upper case; "EMPTY" for an empty word; empty when absent
  std::string exit_code;   // decimal; empty when absent
  std::string oom_killed;  // "true" or "false"
  std::string health;      // upper case; "EMPTY" for an empty word; empty when absent
};

// A state or health word as the loop logs it: upper case, "EMPTY" for an empty word.
std::string state_word(std::string_view word);

// The container's first name without its leading "/" characters, else the first 12 characters of its ID.
std::string container_label(const docker::ContainerSummary& entry);

// The watched values of an inspect record's State (absent State: "", "", "false", "").
WatchedState watched_state(const std::optional<docker::ContainerState>& state);
// "status|exit_code|oom_killed|health".
std::string container_signature(const WatchedState& state);
// OOM killed, a non-zero exit code, or a status that says "exited".
bool is_workload_down(const WatchedState& state);

// The record as compact JSON with every value of Config.Env hidden ("KEY=<redacted>").
std::string redact_inspect_json(const docker::ContainerInspect& record);

// Starts the inspect loop on its own task unless it already runs (the run state's claim is held from the
// moment spawn_inspect_loop takes it until the loop's body ends) or the close has begun; returns at once.
void spawn_inspect_loop(const utils::AppHandle& app);
void spawn_inspect_loop(const utils::AppHandle& app, InspectLoopOptions options);

// Asks a running loop to stop and waits for it (at most `timeout`); true when no loop runs any more.
bool stop_inspect_loop(platform::RuntimeState& runtime,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The loop's body: ticks until one of its ends (or `stop`). Never fails; its result line is its only report.
void run_inspect_loop(const utils::AppHandle& app, std::stop_token stop, const InspectLoopOptions& options = {});

}  // namespace varnex::desktop::services
