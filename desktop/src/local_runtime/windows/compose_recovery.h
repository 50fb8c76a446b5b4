// The lightweight repair of the local runtime: bring the compose project up again inside the running
// distribution (no WSL shutdown), under the VM lifecycle guard, with a few retries for transient failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include <nlohmann/json.hpp>
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::local_runtime::windows {

inline constexpr const char* kLogTarget = "varnex_desktop_lib::utils::local_runtime::windows";

inline constexpr std::uint32_t kComposeUpAttempts = 3;
// The pause after attempt 1 and after attempt 2.
inline constexpr std::chrono::milliseconds kComposeUpBackoff[] = {std::chrono::milliseconds(1500),
                                                                  std::chrono::milliseconds(3000)};
inline constexpr const char* kOrchestratorNotRunning =
    "compose exited 0 but orchestrator is not running (created/exited)";

// What one run calls; the program uses the real operations, tests replace some of them.
struct ComposeUpDeps {
  services::VmLifecycle* lifecycle = nullptr;  // null: the process-wide one
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Result<std::filesystem::path>()> find_config_folder;
  std::function<wsl::PlatformStatus(const std::filesystem::path&)> sync_compose;
  std::function<std::filesystem::path()> env_file_path;
  // The compose command through the platform's exec_in_runtime.
  std::function<wsl::PlatformResult<std::string>(const utils::EnvMap&, const std::string&,
                                                      const std::vector<std::string>&)>
      exec;
  std::function<services::DerivedPhase()> derive_phase;
  std::function<void()> pre_clean;
  std::function<void(const utils::AppHandle&)> spawn_inspect_loop;
  std::function<void()> spawn_log_tail;
  // The post-compose container list as its log text (or the "<… failed: …>" text).
  std::function<std::optional<std::string>()> post_compose_state;
  // Whether the runtime may still be brought up: false once a close or start-over has begun.
  std::function<bool()> runtime_wanted;

  // Every empty member filled with the real operation.
  ComposeUpDeps with_defaults(const utils::AppHandle& app) const;
};


// The post-compose state text from the engine: one line per varnex container (first name, state, status, image,
// tab-separated), or "<docker connect failed: …>" / "<list_containers failed: …>"; nothing when no container
// matches.
std::optional<std::string> post_compose_container_state(const platform::RuntimeState& runtime);

// Blocking. Runs `docker compose -f /root/varnex-compose.yml up -d` in `varnex-vm` with the runtime's
// environment; every outcome is reported by the run itself (log, telemetry `vm_compose_restart`,
// `container-status-changed`, `vm-startup-error`). Skipped with one INFO line when the VM is busy.
void compose_up_wsl(const utils::AppHandle& app, const ComposeUpDeps& deps = {});

// The second payload form of `vm-startup-error` (compose-up recovery): {"error": text}.
nlohmann::ordered_json vm_startup_error_text(const std::string& error);

}  // namespace varnex::desktop::local_runtime::windows
