// The image pulls the local runtime starts: the orchestrator image from its registry before compose brings the
// project up, and the workspace image whose progress the web interface follows. Both go through the engine's
// own pull; the application handle for their events comes from the image service's process-wide slot.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/src/services/image_manager.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::utils::local_runtime {

using services::kImageManagerLogTarget;

// Keeps the first handle it is given; a later call logs "[ImageManager] init_app_handle called more than once —
// ignoring duplicate" and keeps the first.
void init_app_handle(const AppHandle& app);
// The kept handle, nothing before init_app_handle ran.
std::optional<AppHandle> image_service_app_handle();
// Empties the slot (tests only: the slot otherwise lives as long as the process).
void reset_image_service_app_handle_for_tests();

// Pulls the workspace image (registry + "/" + image, the registry left out when it is empty or "docker.io")
// unless the engine has it, sending `pull-progress` while it works.
Status pull_image(const AppHandle& app, const std::string& image, const std::string& registry,
                  const std::string& trigger);

// "registry/name:tag" -> ("registry/name", "tag"); no tag gives "latest"; a digest reference is kept whole.
std::pair<std::string, std::string> split_repository_tag(const std::string& reference);

}  // namespace varnex::desktop::utils::local_runtime
