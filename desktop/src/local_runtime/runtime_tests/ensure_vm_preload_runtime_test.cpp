// The setup pipeline's runtime steps against the real thing: the wsl.exe stand-in from an empty state, a real
// dockerd brought up (and then reused) by the ensure-VM step, and image archives loaded into that engine.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/local_runtime/image_preload.h"
#include "desktop/src/local_runtime/windows/ensure_vm.h"

namespace varnex::desktop::local_runtime {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RuntimeStepsTest : public platform::testing::RuntimeWorldTest {
 protected:
  RuntimeStepsTest() : RuntimeWorldTest("local_runtime") {}

  // The order matters: the area comes first, then the runtime is tracked, then the images are
  // built and the profile is installed from them. A fatal assertion inside a helper leaves only
  // that helper, so HasFatalFailure is asked after the steps to keep the later ones from running
  // on a half-built world.
  void SetUp() override {
    if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    require_engine_tools();
    if (HasFatalFailure()) return;
    create(area_);
    if (HasFatalFailure()) return;
    track(rec_.runtime);
    build_images(base_ / "images");
    if (HasFatalFailure()) return;
    install_profile(base_ / "images");
    // The watcher and the health monitor have tests of their own; here only their start is counted.
    ops_.spawn_docker_watcher = [this](const AppHandle&) { ++watcher_starts_; };
    ops_.spawn_health_monitor = [this](const AppHandle&) { ++monitor_starts_; };
  }

  // Counts messages, not occurrences: one that holds the text twice adds one.
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  // Built from the runtime's current state on each call, so use it only after the ensure-VM step
  // has brought an engine up.
  docker::DockerClient client() {
    auto c = platform::docker_client(*rec_.runtime);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.value();
  }

  platform::testing::RuntimeApp rec_;
  windows::EnsureVmOps ops_;
  int watcher_starts_ = 0;
  int monitor_starts_ = 0;
  log::ScopedCapture cap_;
};

TEST_F(RuntimeStepsTest, EnsureVmStartsFromNothingThenReusesItsDockerd) {
  auto first = windows::ensure_vm_running_windows(rec_.app, ops_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(lines_with("[SetupPipeline] Windows — Docker not responsive, starting WSL + dockerd"), 1u);
  EXPECT_TRUE(rec_.runtime->dockerd_owned_by_app());
  EXPECT_TRUE(rec_.runtime->vm_running());
  const auto port = rec_.runtime->dockerd_port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(client().ping().ok());
  EXPECT_EQ(watcher_starts_, 1);
  EXPECT_EQ(monitor_starts_, 1);

  auto second = windows::ensure_vm_running_windows(rec_.app, ops_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(lines_with("WSL distro + session-owned dockerd already running, skipping re-start"), 1u);
  // The capture still holds the first call's line, so a total of one means the second call added
  // none. The unchanged port below points the same way.
  EXPECT_EQ(lines_with("starting WSL + dockerd"), 1u) << "the second call must not start anything";
  EXPECT_EQ(rec_.runtime->dockerd_port(), port);
  EXPECT_TRUE(client().ping().ok());
  // The reuse path calls both start hooks again, taking each count from 1 to 2.
  EXPECT_EQ(watcher_starts_, 2);
  EXPECT_EQ(monitor_starts_, 2);
}

TEST_F(RuntimeStepsTest, PreloadLoadsTheGoodArchiveAndSkipsTheCorruptOne) {
  const std::string registry = start_registry(base_ / "image-registry", base_ / "images");
  ASSERT_FALSE(registry.empty());
  auto up = windows::ensure_vm_running_windows(rec_.app, ops_);
  ASSERT_TRUE(up.ok()) << up.error();
  const auto engine = client();
  const std::string image = registry + "/varnex/sandbox:test";

  // A `docker save` archive of a test image, then the image removed from the engine.
  docker::CallOptions pull;
  pull.stream_limit = 120s;
  ASSERT_TRUE(engine.create_image({registry + "/varnex/sandbox", "test"}, [](docker::CreateImageInfo&&) { return true; },
                                  pull)
                  .ok());
  docker::DockerClient::Exchange save;
  // Docker's export endpoint answers with the tar archive as the body, so the saved value can be
  // written to disk as it is.
  save.path = "/images/" + image + "/get";
  auto saved = engine.send(save);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const fs::path dir = base_ / "preload";
  fs::create_directories(dir);
  // Binary mode keeps the bytes unchanged. This file gets the whole archive, the corrupt one just
  // its first third.
  std::ofstream(dir / "b-good.tar", std::ios::binary) << saved.value();
  // Sorted first: a corrupt archive must not keep the good one from loading.
  std::ofstream(dir / "a-corrupt.tar", std::ios::binary) << saved.value().substr(0, saved.value().size() / 3);
  docker::DockerClient::Exchange remove;
  remove.method = "DELETE";
  remove.path = "/images/" + image;
  ASSERT_TRUE(engine.send(remove).ok());
  // The image must really be gone here; otherwise finding it after the preload would prove nothing
  // about the archive.
  ASSERT_FALSE(engine.inspect_image(image).ok());

  set(kPreloadDirVariable, dir.string());
  const PreloadOutcome outcome = preload_images(rec_.app);
  // One archive loaded and one failed: a bad file is counted, but the outcome is still that the
  // preload ran.
  EXPECT_EQ(outcome, (PreloadOutcome{PreloadOutcome::Kind::Ran, 1, 1}));
  EXPECT_TRUE(engine.inspect_image(image).ok()) << "the good archive's image is present";
  EXPECT_EQ(lines_with("[ImagePreload] failed to load "), 1u);
  EXPECT_EQ(lines_with("a-corrupt.tar (continuing without preload)"), 1u);
  EXPECT_EQ(lines_with("b-good.tar successfully"), 1u);
  // A partly failed preload does not fail its setup stage, so setup can go on without the image
  // that did not load.
  EXPECT_FALSE(preload_stage_result(outcome).failed());
  // Called by hand before counting: the total of one below also shows that preload_images does not
  // write this summary itself.
  log_preload_summary(outcome);
  EXPECT_EQ(lines_with("[SetupPipeline] Image preload finished: loaded=1 failed=1"), 1u);
}

}  // namespace
}  // namespace varnex::desktop::local_runtime
