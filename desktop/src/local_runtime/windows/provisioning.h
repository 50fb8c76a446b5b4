// Takes `varnex-vm` from whatever state it is found in to a running distribution with dockerd started on a port
// the program chose: refuses a distribution stuck uninstalling, moves one whose disk lies outside the data
// folder, probes and repairs or refuses a registered one, imports a missing one, starts it, syncs the compose
// file, runs the start script, writes dockerd's configuration and replaces dockerd.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::local_runtime::windows {

// The outcome of probing a registered distribution with `id -u`.
enum class DistroHealth { Healthy, Corrupted, Unavailable };
std::string_view distro_health_name(DistroHealth health);

// The dockerd configuration the distribution start writes to /etc/docker/daemon.json.
std::string daemon_json_content();

// The distribution's disk where the program keeps it: app_data_dir()\wsl\ext4.vhdx.
std::filesystem::path normalized_disk_path();

// The waits of a distribution start. The program uses the defaults; tests shorten them.
struct ProvisionTimings {
  // Pauses before the re-probes of a distribution that does not answer.
  std::array<std::chrono::milliseconds, 4> probe_pauses{std::chrono::seconds(10), std::chrono::seconds(20),
                                                        std::chrono::seconds(40), std::chrono::seconds(80)};
  std::chrono::milliseconds running_limit = std::chrono::seconds(60);
  std::chrono::milliseconds running_poll = std::chrono::seconds(2);
};

// One pass of the distribution start; nothing, or the error text the user sees. Reports `setup-step` (four
// steps) and, while importing, `wsl-import-progress`. On success dockerd runs, the app's run state has it
// tracked and an exit watcher waits for dockerd. A dockerd that has already exited when its start watch ends
// fails the pass with the text of a dockerd exit (dockerd_exit_report), not a later `vm-startup-error`.
Status ensure_distro_and_start(const utils::AppHandle& app, const ProvisionTimings& timings = {});

}  // namespace varnex::desktop::local_runtime::windows
