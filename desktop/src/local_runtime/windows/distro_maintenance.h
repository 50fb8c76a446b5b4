// The small steps that prepare the inside of `varnex-vm` for the container engine: the compose file copy, the
// reap of a dockerd left from an earlier run, the clean-up of a containerd left without its dockerd, and the
// shared mount propagation. Each is one `wsl.exe` run of a fixed shell command; callers decide what a failure
// means.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/wsl/wsl_commands.h"

namespace varnex::desktop::local_runtime::windows {

// Where the compose file lives inside the distribution.
inline constexpr const char* kVmComposePath = "/root/varnex-compose.yml";
// Containers reach the host through this address; the compose file's host-gateway token is replaced by it
// and dockerd is told about it in /etc/docker/daemon.json.
inline constexpr const char* kHostGatewayAddress = "172.17.0.1";
inline constexpr std::string_view kHostGatewayToken = "host.docker.internal:host-gateway";

// Stops every dockerd in the distribution (terminate, then kill after 10 s) and removes its PID files.
inline constexpr const char* kReapDockerdScript =
    "pkill -x dockerd 2>/dev/null || true; for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "
    "pgrep -x dockerd >/dev/null 2>&1 || break; sleep 0.5; done; if pgrep -x dockerd >/dev/null 2>&1; then "
    "pkill -KILL -x dockerd 2>/dev/null || true; for _ in 1 2 3 4 5 6 7 8 9 10; do pgrep -x dockerd >/dev/null "
    "2>&1 || break; sleep 0.5; done; echo dockerd-sigkilled; fi; rm -f /var/run/docker.pid /run/docker.pid "
    "2>/dev/null || true; echo stale-dockerd-reaped";

// Stops containerd and its shims and removes containerd's socket once no containerd is left. Also part of the
// runtime clean-up at shutdown.
inline constexpr const char* kContainerdCleanupText =
    "pkill -x containerd 2>/dev/null || true; pkill -x containerd-shim 2>/dev/null || true; pgrep -x containerd "
    ">/dev/null 2>&1 || rm -rf /run/containerd/containerd.sock /run/containerd/containerd.sock.ttrpc";

// The compose text with every host-gateway token replaced by "host.docker.internal:172.17.0.1".
std::string rewrite_host_gateway(std::string_view compose_text);

// Copies <config_folder>/local-runtime/varnex-compose.yml into the distribution as /root/varnex-compose.yml
// (host-gateway token rewritten, carriage returns at line ends removed inside). Errors carry the step's own
// text ("Failed to read compose file at {}: {}", …, "Compose file sync failed (exit={}): {}").
wsl::PlatformStatus sync_compose_to_vm(const std::filesystem::path& config_folder);

// Leaves no dockerd running in the distribution. Runner errors unchanged; a failing script gives Vm
// "stop_stale_dockerd failed (exit={}): {first line of standard error, or (empty)}".
wsl::PlatformStatus stop_stale_dockerd();

// Stops a containerd that runs without its dockerd and clears its stale sockets; every failure is only logged.
void cleanup_stale_containerd();

// `mount --make-rshared /` in the distribution. Runner errors unchanged; a failing command gives Vm
// "mount --make-rshared / failed (exit={}): {first line of standard error, or (empty)}".
wsl::PlatformStatus set_shared_mount_propagation();

}  // namespace varnex::desktop::local_runtime::windows
