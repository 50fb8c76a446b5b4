// The one door through which a workspace image is asked for: the pull entry (presence, disk check, tier list,
// keep-awake around the start) and the detached background task that runs the sequential pull with its retries
// and reports the outcome (`image-pull-error`, the pull's telemetry, the reprovision latch). Also the checks an
// image reference and a registry name pass before they reach the engine, and the image manager's process-wide
// application handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/services/image_manager.h"
#include "desktop/src/utils/app_handle.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::services {

// ---- references from pages and files ----

// The engine's limits: a repository name of at most 255 characters, a tag of at most 128.
inline constexpr std::size_t kMaxImageNameLength = 255;

// An image reference as the engine's grammar has it: [registry host[:port]/]path[:tag][@digest], the path in
// lower case. Errors begin "Invalid image reference" and show the text only in its escaped, shortened form.
Status validate_image_reference(std::string_view reference);
// A registry as tiers and the runtime environment file name it: host[:port][/path]; empty is allowed (no
// registry). Errors begin "Invalid image registry".
Status validate_registry_name(std::string_view registry);

// ---- the process-wide application handle ----

// Keeps the first handle; a later call logs "[ImageManager] init_app_handle called more than once — ignoring
// duplicate" and keeps the first.
void init_app_handle(const utils::AppHandle& app);
// A copy of the kept handle, nothing before init_app_handle ran.
std::optional<utils::AppHandle> image_service_app_handle();
// Empties the slot (tests only: the slot otherwise lives as long as the process).
void reset_image_service_app_handle_for_tests();

// ---- the pull entry ----

// Whether the engine of the application's runtime holds `full_name`; every failure answers false.
bool is_image_present(const utils::AppHandle& app, const std::string& full_name);
// selected_image_size_gb + selected_image_compressed_size_gb (0 when missing) + 1; nothing without an image size.
std::optional<double> required_disk_space_gb(const utils::AppHandle& app);
// selected_image_compressed_size_gb × 2^30 as bytes (truncated; not-a-number 0, beyond the range the largest).
std::optional<std::int64_t> expected_download_size_bytes(const utils::AppHandle& app);

// What the pull entry and its task use of the world; tests replace parts.
struct ImagePullOptions {
  // Waits before the second and third attempt of a network failure.
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(10), std::chrono::seconds(30)};
  // Passed to every sequential pull (the engine connection, the throttle, the idle limit).
  SequentialPullOptions pull;
  // The free space in GB; by default the disk check's figure.
  std::function<std::optional<double>()> available_disk_gb;
  // The tier list; by default build_ordered_registry_list of the application.
  std::function<std::vector<std::string>(const std::optional<std::string>&)> tiers;
  // Whether the engine holds a full image name; by default is_image_present of the application.
  std::function<bool(const std::string&)> image_present;
};

// Starts the pull of `image` unless the engine has it already: success once skipped or started, the disk
// check's error text otherwise. Never waits for the download.
Status pull_image(const utils::AppHandle& app, const std::string& image, const std::string& gateway_registry,
                  const std::string& trigger, std::optional<double> required_size_gb,
                  const ImagePullOptions& options = {});

// The background task's body (started by pull_image, detached): the sequential pull with retries, then the
// report of its outcome.
struct BackgroundPull {
  utils::AppHandle app;
  std::string image;
  std::vector<std::string> tiers;
  std::optional<std::uint64_t> expected_size_bytes;
  std::string gateway_registry;
  std::string trigger;
};
void background_pull_task(BackgroundPull pull, telemetry::EventTimer timer, const ImagePullOptions& options,
                          std::stop_token stop = {});

}  // namespace varnex::desktop::services
