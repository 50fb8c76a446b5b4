// A started local runtime for tests of the engine-facing services: the runtime world of the test (the wsl.exe
// stand-in, every folder and variable the program reads pointed at a fresh state folder) with `varnex-vm` and a
// real dockerd started through the program's own set-up on the test application's run state, and the busybox
// test images in a local registry. Needs root, docker.io, docker-registry and busybox-static.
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
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/services/inspect_loop.h"

namespace varnex::desktop::local_runtime::windows::testing {

class EngineRuntimeFixture : public platform::testing::RuntimeWorldTest {
 protected:
  using json = nlohmann::json;

  EngineRuntimeFixture() : RuntimeWorldTest("services") {}

  void SetUp() override {
    if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    require_engine_tools();
    if (HasFatalFailure()) return;
    create(area_);
    if (HasFatalFailure()) return;
    track(rec_.runtime);
    // The images in the test's own folder, so parallel tests never share one.
    build_images(images());
    if (HasFatalFailure()) return;
    install_profile(images());
    registry_ = start_registry(base_ / "image-registry", images());
    ASSERT_FALSE(registry_.empty());
    auto started = local_runtime::windows::start_vm_setup(rec_.app);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_NE(runtime().dockerd_port(), 0);
    ASSERT_TRUE(wait_until_ready_windows(runtime(), 60).ok());
  }

  std::filesystem::path images() const { return base_ / "images"; }
  std::string image() const { return registry_ + "/varnex/sandbox:test"; }
  // The run state of the test's application, where the started runtime is tracked.
  platform::RuntimeState& runtime() { return *rec_.runtime; }
  const platform::RuntimeState& runtime() const { return *rec_.runtime; }

  docker::DockerClient client() {
    auto c = docker_client(runtime());
    EXPECT_TRUE(c.ok()) << c.error();
    return c.value();
  }

  // What `command` prints inside the running container `name`, through the engine's exec with a terminal (so
  // carriage returns are dropped); "" with a test failure when the exec could not run.
  std::string exec_in_container(const std::string& name, const std::vector<std::string>& command) {
    auto c = client();
    docker::DockerClient::Exchange create;
    create.method = "POST";
    create.path = fmt::format("/containers/{}/exec", name);
    create.content_type = "application/json";
    create.body = nlohmann::json({{"AttachStdout", true}, {"AttachStderr", true}, {"Tty", true}, {"Cmd", command}})
                      .dump();
    auto created = c.send(create);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    if (!created.ok()) return {};
    docker::DockerClient::Exchange start;
    start.method = "POST";
    start.path = fmt::format("/exec/{}/start", nlohmann::json::parse(*created).at("Id").get<std::string>());
    start.content_type = "application/json";
    start.body = nlohmann::json({{"Detach", false}, {"Tty", true}}).dump();
    auto output = c.send(start);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    std::string text = output.ok() ? *output : std::string();
    std::erase(text, '\r');
    return text;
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

  std::string registry_;
  platform::testing::RuntimeApp rec_;
  log::ScopedCapture cap_;
};

// The engine fixture with the image service's application handle set, as start-up sets it, and the container
// inspect loop stopped at the end: for tests that run mount updates.
class MountingRuntimeFixture : public EngineRuntimeFixture {
 protected:
  void SetUp() override {
    EngineRuntimeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    services::reset_image_service_app_handle_for_tests();
    services::init_app_handle(rec_.app);
  }
  void TearDown() override {
    EXPECT_TRUE(services::stop_inspect_loop(runtime()));
    services::reset_image_service_app_handle_for_tests();
    EngineRuntimeFixture::TearDown();
  }
};

}  // namespace varnex::desktop::local_runtime::windows::testing
