// What the program leaves in its log when a workload container went down, to tell afterwards why: a row for every
// varnex container, the last log lines of each workload container, and the distribution's memory figures and
// recent out-of-memory kills. Only reads and logs; every failure on the way becomes a log line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/docker/docker_client.h"
#include "common/docker/engine_models.h"
#include "common/result.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/utils/secret_redaction.h"

namespace varnex::desktop::services {

inline constexpr const char* LOG_TAIL_LINES = "50";
inline constexpr std::chrono::seconds kLogFetchLimit{5};
inline constexpr std::chrono::seconds kProbeLimit{5};
inline constexpr const char* kVmMemProbe = "head -3 /proc/meminfo";
inline constexpr const char* kVmOomProbe =
    "dmesg 2>/dev/null | tail -20 | grep -iE 'killed process|out of memory' || true";

struct ForensicsOptions {
  std::chrono::milliseconds log_fetch_limit{kLogFetchLimit};
  std::chrono::milliseconds probe_limit{kProbeLimit};
  // The app's run state: the engine's port for the default connection and the probes' platform object.
  std::shared_ptr<platform::RuntimeState> runtime;
  std::function<Result<docker::DockerClient>()> connect;                     // empty: docker_client(*runtime)
  // Runs one probe's command text in the distribution. Empty: `sh -c <command>` through a WslPlatform of the
  // probes' own.
  std::function<wsl::PlatformResult<std::string>(const std::string& command)> run_probe;
  // Hides the connection token and the other secrets of the runtime environment file in what is logged;
  // absent: read from that file when the dump starts.
  std::optional<utils::SecretRedactor> redactor;
  std::stop_token stop;
};

// One container's row: "  name={} state={} status={} exit_code={} oom_killed={} finished_at={} error={} health={}".
std::string forensics_summary_row(const docker::ContainerSummary& entry,
                                  const Result<docker::ContainerInspect>& inspected);

// The rows of every container whose name contains varnex (in the engine's order, one per line), a text saying
// why they could not be listed, or nothing when no such container exists.
std::optional<std::string> describe_varnex_containers(const ForensicsOptions& options = {});

// The container's last LOG_TAIL_LINES lines of output, as far as they arrived within the time limit; an error or
// the time limit leaves a marker at the end. Never fails.
std::string fetch_container_logs(const docker::DockerClient& client, std::string_view id,
                                 const ForensicsOptions& options = {});

// Logs the distribution's first memory figures and recent out-of-memory kills.
void run_vm_probes(const ForensicsOptions& options = {});

// The whole dump: summary, log tails of the listed containers, probes, one after the other.
void dump_workload_down_forensics(const docker::DockerClient& client,
                                  const std::vector<docker::ContainerSummary>& containers,
                                  const ForensicsOptions& options = {});

}  // namespace varnex::desktop::services
