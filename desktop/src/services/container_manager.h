// Small container operations shared by several parts of the program: whether the workspace image is in the
// engine yet, and the gentle-then-forced removal of the runtime's containers by exact name.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace varnex::desktop::services {

inline constexpr const char* kContainerManagerLogTarget = "varnex_desktop_lib::services::container_manager";

inline constexpr const char* kOrchestratorContainerName = "/orchestrator";
inline constexpr int kPreCleanStopSeconds = 10;
inline constexpr std::chrono::milliseconds kForceRemovePause{500};
inline constexpr std::size_t kErrorLineLimit = 200;

// Whether the image named by VARNEX_LOCAL_RUNTIME_IMAGE (with IMAGE_REGISTRY) is in the engine. Yes whenever the
// image cannot be named (no file, no key); no when the file is there but cannot be read, and when the engine
// cannot be asked.
bool is_runtime_image_present();

// The tag that is_runtime_image_present looks for.
std::string runtime_image_tag(const std::string& image, const std::string& registry);

// Stops (grace time `stop_seconds`) and removes every container named exactly `name` ("/orchestrator"); a
// removal that fails is retried once by force. Never fails; everything is logged.
void graceful_rm(const std::string& name, int stop_seconds);

// graceful_rm("/orchestrator", 10).
void pre_clean_orchestrator();

// The first line of an engine error text, at most 200 characters; "(empty)" for an empty text.
std::string first_error_line(std::string_view error);

// The error says the container is no longer there ("404" or "no such container" on its first line).
bool is_already_gone(std::string_view error);

// The first 12 bytes of a longer id (when they end on a character boundary), else the id.
std::string short_id(std::string_view id);

}  // namespace varnex::desktop::services
