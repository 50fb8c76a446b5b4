// A started local runtime for tests of the engine-facing services: the wsl.exe stand-in with `varnex-vm` and a
// real dockerd, the busybox test images in a local registry, and every folder and variable the program reads
// pointed at a fresh state folder. Needs root, docker.io, docker-registry and busybox-static.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "desktop/src/platform/dockerd.h"
#include "desktop/src/platform/vm_start.h"
#include "desktop/src/platform/wsl_commands.h"
#include "desktop/src/services/docker_connection.h"
#include "desktop/src/testing/recording_webview.h"
#include "desktop/src/utils/paths_testing.h"

namespace varnex::desktop::services {

class EngineRuntimeFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using ScopedEnv = utils::testing::ScopedEnv;

  static inline const std::filesystem::path kImagesSource =
      std::filesystem::path(VARNEX_SOURCE_DIR) / "testing" / "images";
  static inline const std::filesystem::path kBinary = VARNEX_BINARY_DIR;
  static int host(const std::string& line) { return std::system(line.c_str()); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the wsl.exe stand-in needs root for namespaces and mounts";
    for (const char* tool : {"/usr/sbin/dockerd", "/usr/bin/docker-registry", "/bin/busybox"})
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing";
    ASSERT_TRUE(std::filesystem::exists(kBinary / "standins" / "bin" / "wsl.exe")) << "build the wsl_standin target first";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Not under /tmp, which the distribution replaces with its own.
    base_ = kBinary / "test-state" / "services" / fmt::format("{}.{}", info->name(), ::getpid());
    std::filesystem::remove_all(base_);
    for (const char* dir : {"drive-c", "localappdata", "programdata", "registry", "profile"})
      std::filesystem::create_directories(base_ / dir);
    ASSERT_EQ(host(fmt::format("'{}' '{}' >/dev/null", (kImagesSource / "build.sh").string(), images().string())), 0);
    std::filesystem::copy(images() / "userprofile" / ".varnex", base_ / "profile" / ".varnex", std::filesystem::copy_options::recursive);
    auto port = platform::allocate_dockerd_port();
    ASSERT_TRUE(port.ok()) << port.error();
    registry_ = fmt::format("127.0.0.1:{}", *port);
    ASSERT_EQ(host(fmt::format("'{}' start '{}' {} >/dev/null", (kImagesSource / "registry.sh").string(),
                               (base_ / "image-registry").string(), *port)),
              0);
    registry_started_ = true;
    ASSERT_EQ(host(fmt::format("'{}' '{}' {} >/dev/null", (kImagesSource / "push.sh").string(), images().string(),
                               registry_)),
              0);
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
    auto started = platform::start_vm_setup(rec_.app);
    ASSERT_TRUE(started.ok()) << started.error();
    started_ = true;
    ASSERT_NE(platform::DOCKERD_PORT.load(), 0);
    ASSERT_TRUE(wait_until_ready_windows(60).ok());
  }

  void TearDown() override {
    if (base_.empty()) return;
    if (started_) {
      platform::DOCKERD_STOP_EXPECTED = true;
      // Unregistering kills the distribution's init and everything in its namespaces, dockerd included.
      (void)platform::run_wsl({"--unregister", platform::kDistroName});
      (void)platform::run_wsl({"--shutdown"});
      if (auto left = platform::DOCKERD_PROCESS.take()) {
        (void)left->child.kill();
        (void)left->child.wait();
      }
    }
    if (registry_started_)
      host(fmt::format("'{}' stop '{}'", (kImagesSource / "registry.sh").string(), (base_ / "image-registry").string()));
    env_.clear();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  std::filesystem::path images() const { return base_ / "images"; }
  void set(const char* name, const std::string& value) { env_.push_back(std::make_unique<ScopedEnv>(name, value)); }
  std::string image() const { return registry_ + "/varnex/sandbox:test"; }

  docker::DockerClient client() {
    auto c = docker_client();
    EXPECT_TRUE(c.ok()) << c.error();
    return c.value();
  }

  void pull(const docker::DockerClient& c) {
    docker::CallOptions call;
    call.stream_limit = std::chrono::seconds(120);
    auto pulled = c.create_image({registry_ + "/varnex/sandbox", "test"}, [](docker::CreateImageInfo&&) { return true; },
                                 call);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
  }

  // Runs a container of the sandbox image whose health check (the image's own, on /tmp/healthy) turns healthy
  // after `healthy_after` seconds; it ends promptly on SIGTERM.
  std::string run(const docker::DockerClient& c, const std::string& name, int healthy_after) {
    const std::string script = fmt::format(
        "trap 'exit 0' TERM; sleep {}; touch /tmp/healthy; while :; do sleep 1; done", healthy_after);
    return create_and_start(c, name,
                            {{"Image", image()},
                             {"Entrypoint", {"/bin/sh", "-c"}},
                             {"Cmd", {script}},
                             {"Healthcheck",
                              {{"Test", {"CMD-SHELL", "test -f /tmp/healthy"}},
                               {"Interval", 500'000'000},
                               {"Timeout", 2'000'000'000},
                               {"Retries", 3}}},
                             {"HostConfig", {{"NetworkMode", "none"}}}});
  }

  // Creates the container `name` from the engine's create `body` and starts it; its id (empty on failure).
  std::string create_and_start(const docker::DockerClient& c, const std::string& name, const json& body) {
    docker::DockerClient::Exchange create;
    create.method = "POST";
    create.path = "/containers/create";
    create.query = {{"name", name}};
    create.content_type = "application/json";
    create.body = body.dump();
    auto created = c.send(create);
    EXPECT_TRUE(created.ok()) << created.error();
    if (!created.ok()) return {};
    const std::string id = json::parse(created.value()).at("Id");
    docker::DockerClient::Exchange start;
    start.method = "POST";
    start.path = "/containers/" + id + "/start";
    auto started = c.send(start);
    EXPECT_TRUE(started.ok()) << started.error();
    return id;
  }

  std::filesystem::path base_;
  std::string registry_;
  bool registry_started_ = false;
  bool started_ = false;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  RecordingApp rec_;
  log::ScopedCapture cap_;
};

}  // namespace varnex::desktop::services
