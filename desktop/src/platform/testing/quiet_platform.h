// A platform for tests that does nothing: a running runtime without an engine, every command answering empty.
// Test doubles derive from it and override only the calls their test is about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/platform/platform.h"

namespace varnex::desktop::platform::testing {

// Holds no state, so calls do not affect one another: is_running() still answers true after
// terminate().
class QuietPlatform : public Platform {
 public:
  std::string name() const override { return kPlatformName; }
  bool is_running() const override { return true; }
  wsl::PlatformStatus terminate() const override { return {}; }
  wsl::PlatformStatus unregister() const override { return {}; }
  // An error although is_running() is true, so code under test that asks for a client takes its
  // failure path unless a double overrides this.
  wsl::PlatformResult<docker::DockerClient> docker_client() const override { return wsl::PlatformError::docker("none"); }
  // Ignores the limit passed in and returns at once, so no test spends time waiting here.
  wsl::PlatformStatus wait_until_ready(std::uint64_t) const override { return {}; }
  wsl::PlatformResult<std::string> exec_in_runtime(const utils::EnvMap&, const std::string&,
                                              const std::vector<std::string>&) const override {
    // The environment, program and arguments are all ignored; a caller that parses the output has
    // to cope with empty text.
    return std::string();
  }
  Status update_workspace_mount(const std::string&) const override { return {}; }
  // Appending a name to an empty path gives a relative one, which resolves against the working
  // directory; a double whose test writes files should override this and app_data_dir().
  std::filesystem::path env_file_path() const override { return {}; }
  std::filesystem::path app_data_dir() const override { return {}; }
  Result<std::string> installer_config_dir() const override { return err("none"); }
  std::string compose_file_path() const override { return kVmComposeFile; }
  std::string vm_ssh_dir() const override { return kVmSshDir; }
  std::vector<HostCandidate> host_address_from_vm() const override { return {}; }
  // The answer is a plain false, not an error: the probe ran and found nothing reachable.
  wsl::PlatformResult<bool> probe_tcp_from_vm(const std::string&, std::uint16_t) const override { return false; }
  wsl::PlatformStatus write_allowed_hosts(const std::string&, std::string_view) const override { return {}; }
  wsl::PlatformStatus remove_vm_path(const std::string&) const override { return {}; }
};

}  // namespace varnex::desktop::platform::testing
