// A world of its own for one test that runs the local runtime for real: a state folder under the build tree,
// the wsl.exe stand-in first on PATH, every folder and variable the program reads pointed into that folder, an
// optional image registry with the test images, and the clean-up of all of it (distribution, dockerd,
// registry, variables, folder). Needs root, docker.io, docker-registry and busybox-static.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/src/utils/local_runtime/windows/dockerd.h"
#include "desktop/src/platform/wsl_commands.h"
#include "desktop/src/utils/paths_testing.h"

namespace varnex::desktop::testing {

class RuntimeWorld {
 public:
  static inline const std::filesystem::path kImagesSource =
      std::filesystem::path(VARNEX_SOURCE_DIR) / "testing" / "images";
  static inline const std::filesystem::path kBinary = VARNEX_BINARY_DIR;

  static int host(const std::string& line) { return std::system(line.c_str()); }

  // Empty when the runtime can run here; otherwise why not (the caller skips).
  static std::string unavailable() {
    if (::geteuid() != 0) return "the wsl.exe stand-in needs root for namespaces and mounts";
    return {};
  }

  // Makes the folder test-state/<area>/<test>.<pid> and points the program's folders and PATH at it. Fatal
  // failures end the caller's SetUp (check HasFatalFailure there).
  void create(const std::string& area) {
    for (const char* tool : {"/usr/sbin/dockerd", "/usr/bin/containerd", "/usr/bin/docker-registry", "/bin/busybox"})
      ASSERT_EQ(::access(tool, X_OK), 0)
          << tool << " is missing: apt-get install docker.io docker-registry busybox-static";
    ASSERT_TRUE(std::filesystem::exists(kBinary / "standins" / "bin" / "wsl.exe")) << "build the wsl_standin target first";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Not under /tmp, which the distribution replaces with its own.
    base_ = kBinary / "test-state" / area / fmt::format("{}.{}", info->name(), ::getpid());
    std::filesystem::remove_all(base_);
    for (const char* dir : {"drive-c", "localappdata", "programdata", "registry", "profile"})
      std::filesystem::create_directories(base_ / dir);
    const char* path = std::getenv("PATH");
    set("PATH", (kBinary / "standins" / "bin").string() + (path ? std::string(":") + path : ""));
    set("VARNEX_WSL_STATE", (base_ / "state").string());
    set("VARNEX_DRIVE_C", (base_ / "drive-c").string());
    set("LOCALAPPDATA", (base_ / "localappdata").string());
    set("ProgramData", (base_ / "programdata").string());
    set("VARNEX_REGISTRY_ROOT", (base_ / "registry").string());
    set("USERPROFILE", (base_ / "profile").string());
    platform::VM_RUNNING = false;
    platform::DOCKERD_STOP_EXPECTED = false;
  }

  // Builds the test images into `images` (idempotent: the same bytes every time).
  static void build_images(const std::filesystem::path& images) {
    ASSERT_EQ(host(fmt::format("'{}' '{}' >/dev/null", (kImagesSource / "build.sh").string(), images.string())), 0);
  }

  // Puts the installer-laid files of `images` (what build.sh wrote) into the user's profile.
  void install_profile(const std::filesystem::path& images) {
    std::filesystem::copy(images / "userprofile" / ".varnex", base_ / "profile" / ".varnex",
                          std::filesystem::copy_options::recursive);
  }

  // Starts a registry on a free port in `dir` and pushes the images of `images` to it; its "127.0.0.1:PORT".
  std::string start_registry(const std::filesystem::path& dir, const std::filesystem::path& images) {
    auto port = platform::allocate_dockerd_port();
    EXPECT_TRUE(port.ok()) << port.error();
    if (!port.ok()) return {};
    const std::string address = fmt::format("127.0.0.1:{}", *port);
    EXPECT_EQ(host(fmt::format("'{}' start '{}' {} >/dev/null", (kImagesSource / "registry.sh").string(),
                               dir.string(), *port)),
              0);
    registries_.push_back(dir);
    EXPECT_EQ(host(fmt::format("'{}' '{}' {} >/dev/null", (kImagesSource / "push.sh").string(), images.string(),
                               address)),
              0);
    return address;
  }

  // Removes everything the test started or changed; safe after a SetUp that ended early.
  void destroy() {
    if (base_.empty()) return;
    platform::DOCKERD_STOP_EXPECTED = true;
    // Unregistering kills the distribution's init and everything in its namespaces, dockerd included.
    (void)platform::run_wsl({"--unregister", platform::kDistroName});
    (void)platform::run_wsl({"--shutdown"});
    if (auto left = platform::DOCKERD_PROCESS.take()) {
      (void)left->child.kill();
      (void)left->child.wait();
    }
    for (const auto& dir : registries_)
      host(fmt::format("'{}' stop '{}'", (kImagesSource / "registry.sh").string(), dir.string()));
    registries_.clear();
    env_.clear();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
    base_.clear();
  }

  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<utils::testing::ScopedEnv>(name, value));
  }
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
  std::vector<std::filesystem::path> registries_;
  std::vector<std::unique_ptr<utils::testing::ScopedEnv>> env_;
};

}  // namespace varnex::desktop::testing
