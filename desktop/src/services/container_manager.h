// Small container operations shared by several parts of the program: whether the workspace image is in the
// engine yet, the gentle-then-forced removal of the runtime's containers by exact name, and the sign-out's
// teardown of every workload container.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/process/cli.h"
#include "desktop/src/utils/env_file.h"

#include "desktop/src/platform/runtime_state.h"

namespace varnex::desktop::services {

inline constexpr const char* kContainerManagerLogTarget = "varnex_desktop_lib::services::container_manager";

inline constexpr const char* kOrchestratorContainerName = "/orchestrator";
inline constexpr int kPreCleanStopSeconds = 10;
inline constexpr std::chrono::milliseconds kForceRemovePause{500};
inline constexpr std::size_t kErrorLineLimit = 200;

// Whether the image named by VARNEX_LOCAL_RUNTIME_IMAGE (with IMAGE_REGISTRY) is in the engine. Yes whenever the
// image cannot be named (no file, no key); no when the file is there but cannot be read, and when the engine
// (on the port of `runtime`) cannot be asked.
bool is_runtime_image_present(const platform::RuntimeState& runtime);

// The tag that is_runtime_image_present looks for.
std::string runtime_image_tag(const std::string& image, const std::string& registry);

// Stops (grace time `stop_seconds`) and removes every container named exactly `name` ("/orchestrator"); a
// removal that fails is retried once by force. Never fails; everything is logged.
void graceful_rm(const platform::RuntimeState& runtime, const std::string& name, int stop_seconds);

// graceful_rm("/orchestrator", 10).
void pre_clean_orchestrator(const platform::RuntimeState& runtime);

// The first line of an engine error text, at most 200 characters; "(empty)" for an empty text.
std::string first_error_line(std::string_view error);

// The engine answered that the container is no longer there (its 404). Decided on the engine's status alone: a
// text that quotes "404" or a container's name holding it says nothing.
bool is_already_gone(const Error& error);

// The varnex containers as a log text: one line per container (first name, state, status, image, tab-separated),
// or "<docker connect failed: …>" / "<list_containers failed: …>"; nothing when no container matches.
std::optional<std::string> varnex_container_state(const platform::RuntimeState& runtime);

// `docker compose` inside the distribution with the environment map and the arguments; the limit bounds it.
using ComposeRunner = std::function<Result<process::ProcessOutput>(const utils::EnvMap&, const std::vector<std::string>&,
                                                              const process::RunLimit&)>;

// Compose stop asks every container for a grace time of 7200 s, which one that ignores its stop signal would
// take in full; the sign-out gives the whole stop this long, then the sweep removes what is left by force.
inline constexpr std::chrono::seconds kTeardownComposeStopBound{120};
inline constexpr int kTeardownStopGraceSeconds = 7200;
// Compose down removes what the stop left; a hung wsl.exe or engine must not hold the sign-out past this.
inline constexpr std::chrono::seconds kTeardownComposeDownBound{120};

// How long each compose step of the teardown may take (tests shorten them).
struct TeardownLimits {
  std::chrono::milliseconds compose_stop = kTeardownComposeStopBound;
  std::chrono::milliseconds compose_down = kTeardownComposeDownBound;
};

// What the teardown could not do; empty when every varnex container is gone.
struct TeardownOutcome {
  std::vector<std::string> failures;
  bool clean() const { return failures.empty(); }
};

// Compose stop and down of `compose_file` with `env`, then a sweep that stops and removes every container whose
// name holds "varnex" (one still running after its stop is removed by force), then a look at what is left.
// Never fails towards the caller: every step is logged, and the `compose_operation` event fails when a
// container is left or the engine could not be asked.
TeardownOutcome teardown_containers(const platform::RuntimeState& runtime, const std::string& compose_file,
                                    const utils::EnvMap& env, const ComposeRunner& compose,
                                    const TeardownLimits& limits = {});

// The first 12 bytes of a longer id (when they end on a character boundary), else the id.
std::string short_id(std::string_view id);

}  // namespace varnex::desktop::services
