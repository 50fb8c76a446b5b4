// Loading container images from `docker save` archives in a local folder (VARNEX_DOCKER_IMAGE_PRELOAD_DIR) into
// the local runtime's engine, before the setup pipeline waits for the user: a prepared machine then finds those
// images present and pulls nothing. Unset on users' machines. Nothing here fails the pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/utils/app_handle.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::local_runtime {

inline constexpr const char* kImagePreloadLogTarget = "varnex_desktop_lib::services::image_preload";
inline constexpr const char* kPreloadDirVariable = "VARNEX_DOCKER_IMAGE_PRELOAD_DIR";
// One archive is one request body; loading a large one may take this long.
inline constexpr std::chrono::seconds kPreloadRequestTimeout{1800};

struct PreloadOutcome {
  enum class Kind { NotConfigured, Unavailable, NoArchives, Ran };
  Kind kind = Kind::NotConfigured;
  std::uint64_t loaded = 0;  // Ran only
  std::uint64_t failed = 0;  // Ran only
  bool operator==(const PreloadOutcome&) const = default;
};

// The folder the variable names: nothing when it is absent, not UTF-8, or blank after trimming; otherwise the
// value untrimmed (a Windows-form value is mapped to its host folder).
std::optional<std::filesystem::path> preload_dir_from_env();

// Loads every archive of the folder into the engine of the app's runtime, one after the other; each failing
// archive is logged and counted and the next one still tried. Blocks the calling task.
PreloadOutcome preload_images(const utils::AppHandle& app);

// How the pipeline's `image_preload` stage ends for an outcome: ok, or fail with `dir_missing` / `all_failed`.
telemetry::EventResult preload_stage_result(const PreloadOutcome& outcome);

// The pipeline's summary after archives were tried ("[SetupPipeline] Image preload finished: loaded=… failed=…"
// under the pipeline's target); nothing for the other outcomes.
void log_preload_summary(const PreloadOutcome& outcome);

}  // namespace varnex::desktop::local_runtime
