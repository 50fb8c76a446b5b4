// Around the start of `varnex-vm`: the one set-up entry that runs the distribution start and records whether a
// WSL set-up runs or failed, the containerd readiness probes, the registration and free-disk checks, and the
// progress reports of a start (`setup-step`, `wsl-import-progress`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/docker/docker_client.h"
#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::local_runtime::windows {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct SetupStepPayload {
  std::uint32_t step = 0;
  std::uint32_t total_steps = 0;
  std::string description;
};

struct WslImportProgress {
  std::uint64_t imported_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;  // sent as null when not finite
};

void to_json(nlohmann::ordered_json& j, const SetupStepPayload& p);
void to_json(nlohmann::ordered_json& j, const WslImportProgress& p);
// Log summary of the event sent through ipc_emit_summarized.
std::string wsl_import_progress_summary(const WslImportProgress& p);    // 42.5%

inline constexpr std::uint32_t kSetupTotalSteps = 4;
inline constexpr double kImportRequiredGb = 15.0;                      // GB = 2^30 bytes
inline constexpr std::uint64_t kImportExpectedBytes = 13958643712ULL;  // 13 × 2^30: the imported disk at 100 %
inline constexpr std::chrono::milliseconds kImportProgressPeriod{750};
inline constexpr double kImportProgressCeiling = 99.0;
inline constexpr std::chrono::seconds kContainerdProbeLimit{5};
inline constexpr int kDockerReadyAttempts = 10;
inline constexpr std::chrono::seconds kDockerReadyPause{3};

// Runs the distribution start (ensure_distro_and_start) and records its outcome in the set-up flags of the
// app's run state. The error text of the distribution start is returned unchanged.
Status start_vm_setup(const utils::AppHandle& app);

// What the containerd probe needs of an engine client: the engine's version report (`GET /version`).
class EngineVersionSource {
 public:
  virtual ~EngineVersionSource() = default;
  virtual Result<nlohmann::json> version(std::chrono::milliseconds limit) = 0;
};

// The engine client as that source: one connection serves every probe made through it.
class DockerVersionSource : public EngineVersionSource {
 public:
  explicit DockerVersionSource(docker::DockerClient client) : client_(std::move(client)) {}
  Result<nlohmann::json> version(std::chrono::milliseconds limit) override;

 protected:
  docker::DockerClient client_;
};
// A fresh engine client for the current dockerd port, or an error text (the platform's `docker_client`).
using EngineClientFactory = std::function<Result<std::shared_ptr<EngineVersionSource>>()>;

// True when the version report lists a component named containerd (ASCII case ignored), false when it lists
// none, nothing when no report came within 5 s or it has no `Components` list.
std::optional<bool> check_containerd_ready(EngineVersionSource& client);

// Up to 10 probes, `pause` apart: true once containerd is listed; false once the engine answered twice in a
// row without containerd; true after the tenth attempt otherwise (an engine that never answers does not stop
// the caller here).
bool wait_for_docker_ready(const EngineClientFactory& docker_client,
                           std::chrono::milliseconds pause = kDockerReadyPause);

// Whether `wsl.exe --list --quiet` lists `name` exactly (a line, trimmed); false when it cannot be run.
bool is_distro_registered(std::string_view name);

// The free space of the user's home drive in GB, or nothing when it cannot be measured. The default is the
// program's one disk space query (utils/disk_space.h); tests on a small disk install their own.
using FreeSpaceSource = std::function<std::optional<double>()>;
void set_import_free_space_source(FreeSpaceSource source);  // empty: the default again

// Fails with "Insufficient disk space to import WSL distro. Required: 15 GB, Available: {:.1} GB. …" below
// 15.0 GB; passes when the space cannot be measured.
Status check_import_disk_space();

// Logs "[Windows] Setup step {}/{}: {}" and emits `setup-step`.
void emit_setup_step(const utils::AppHandle& app, std::uint32_t total_steps, std::uint32_t step,
                     const std::string& description);

// Every 750 ms (the first at once) emits `wsl-import-progress` with the size of the disk file being imported
// (0 while it is missing), at most 99.0 percent, until `stop` is requested.
void watch_import_progress(const utils::AppHandle& app, const std::filesystem::path& disk_path, std::stop_token stop);

}  // namespace varnex::desktop::local_runtime::windows
