// The local runtime seen by the rest of the program: the WSL distribution `varnex-vm`, the container engine in
// it and a few fixed paths on both sides, behind one interface with one implementation, WslPlatform.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/docker/docker_client.h"
#include "common/result.h"
#include "desktop/src/platform/runtime_state.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::platform {

inline constexpr const char* kPlatformName = "Windows/WSL2";
inline constexpr const char* kVmComposeFile = "/root/varnex-compose.yml";
inline constexpr const char* kVmSshDir = "/root/varnex-ssh";

// One way for code in the distribution to reach the host.
struct HostCandidate {
  std::string vm_side_host;                 // the address as the distribution dials it
  std::optional<std::string> host_bind_ip;  // the host address to listen on; absent for the loopback route
  std::string label;                        // "wsl-nat-gateway" or "wsl-mirrored-loopback"
  bool operator==(const HostCandidate&) const = default;
};

// Every operation blocks the calling task until it has its answer (tasks are threads here); none is meant for
// the window's thread. The shared instance is registered as managed state at start-up.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::string name() const = 0;
  virtual bool is_running() const = 0;
  virtual wsl::PlatformStatus terminate() const = 0;
  virtual wsl::PlatformStatus unregister() const = 0;
  virtual wsl::PlatformResult<docker::DockerClient> docker_client() const = 0;
  virtual wsl::PlatformStatus wait_until_ready(std::uint64_t limit_secs) const = 0;
  virtual wsl::PlatformResult<std::string> exec_in_runtime(const utils::EnvMap& vars, const std::string& command,
                                                      const std::vector<std::string>& args) const = 0;
  virtual Status update_workspace_mount(const std::string& host_folder) const = 0;
  virtual std::filesystem::path env_file_path() const = 0;
  virtual std::filesystem::path app_data_dir() const = 0;
  virtual Result<std::string> installer_config_dir() const = 0;
  virtual std::string compose_file_path() const = 0;
  virtual std::string vm_ssh_dir() const = 0;
  virtual std::vector<HostCandidate> host_address_from_vm() const = 0;
  virtual wsl::PlatformResult<bool> probe_tcp_from_vm(const std::string& host, std::uint16_t port) const = 0;
  virtual wsl::PlatformStatus write_allowed_hosts(const std::string& folder, std::string_view content) const = 0;
  virtual wsl::PlatformStatus remove_vm_path(const std::string& path) const = 0;
};

// How the workspace mount is updated: the local-runtime layer above this one does it, so start-up hands it to
// the platform object. It gets a platform object of its own to work with.
using WorkspaceMountUpdate =
    std::function<Status(std::shared_ptr<const Platform> platform, const std::string& host_folder)>;

// Holds the app's run state (the engine's port) and the workspace mount update; instances made from the same
// two are interchangeable, so code without the shared one may make its own.
class WslPlatform final : public Platform {
 public:
  // Without a mount update, update_workspace_mount fails.
  explicit WslPlatform(std::shared_ptr<RuntimeState> state, WorkspaceMountUpdate mount_update = {})
      : state_(std::move(state)), mount_update_(std::move(mount_update)) {}

  std::string name() const override;
  bool is_running() const override;
  wsl::PlatformStatus terminate() const override;
  wsl::PlatformStatus unregister() const override;
  wsl::PlatformResult<docker::DockerClient> docker_client() const override;
  wsl::PlatformStatus wait_until_ready(std::uint64_t limit_secs) const override;
  wsl::PlatformResult<std::string> exec_in_runtime(const utils::EnvMap& vars, const std::string& command,
                                              const std::vector<std::string>& args) const override;
  Status update_workspace_mount(const std::string& host_folder) const override;
  std::filesystem::path env_file_path() const override;
  std::filesystem::path app_data_dir() const override;
  Result<std::string> installer_config_dir() const override;
  std::string compose_file_path() const override;
  std::string vm_ssh_dir() const override;
  std::vector<HostCandidate> host_address_from_vm() const override;
  wsl::PlatformResult<bool> probe_tcp_from_vm(const std::string& host, std::uint16_t port) const override;
  wsl::PlatformStatus write_allowed_hosts(const std::string& folder, std::string_view content) const override;
  wsl::PlatformStatus remove_vm_path(const std::string& path) const override;

 private:
  std::shared_ptr<RuntimeState> state_;
  WorkspaceMountUpdate mount_update_;
};

// The shared platform object as managed state.
struct SharedPlatform {
  std::shared_ptr<Platform> platform;
};

// The application's shared platform; a platform of its own on the application's runtime state when none is
// managed (an application that tests made without one).
std::shared_ptr<Platform> shared_platform(const utils::AppHandle& app);

// The script that installs allowed_hosts.json in `folder` from the staged payload (owner-only, moved into place).
std::string allowed_hosts_script(const std::string& folder);

// The candidates from the output of `ip -4 route show default` (NAT gateway first when there is one).
std::vector<HostCandidate> host_candidates_from_route(std::string_view route_output);

// "C:\Work\proj" -> "/mnt/c/Work/proj"; anything not on a drive fails.
Result<std::string> to_vm_mount_path(std::string_view path);

// (gateway_registry, bare_ref) of an image reference.
std::pair<std::string, std::string> split_image_reference(std::string_view reference);

}  // namespace varnex::desktop::platform
