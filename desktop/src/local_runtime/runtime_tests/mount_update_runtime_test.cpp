// The mount update against the real thing: the wsl.exe stand-in with `varnex-vm`, dockerd and Debian's
// docker-compose in it, and the busybox test images in a local registry. Slow: labelled `runtime`. Needs root,
// docker.io, docker-compose, docker-registry and busybox-static.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/commands/ssh_settings.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/local_runtime/mount_update.h"
#include "desktop/src/local_runtime/workspace_mount.h"
#include "desktop/src/services/project_gate.h"
#include "common/app_folders/paths.h"
#include "common/winapi/paths.h"

namespace varnex::desktop::local_runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kMountUpdateToken = "tok-runtime-3f9a0c-secret";

class MountUpdateRuntimeTest : public windows::testing::MountingRuntimeFixture {
 protected:
  std::string orchestrator_image(const std::string& tag = "test") const {
    return registry_ + "/varnex/orchestrator:" + tag;
  }
  std::string sandbox_image(const std::string& tag = "test") const { return registry_ + "/varnex/sandbox:" + tag; }

  // Every key the runtime needs. The orchestrator is a full reference; the workspace image is written as the
  // gateway writes it, without the registry, which IMAGE_REGISTRY names.
  void write_env(const std::string& orchestrator, const std::string& sandbox) {
    const std::string prefix = registry_ + "/";
    ASSERT_EQ(sandbox.rfind(prefix, 0), 0u) << sandbox;
    const utils::EnvEntries entries = {{"GATEWAY_URL", "http://127.0.0.1:9"},
                                {"CONNECTION_TOKEN", kMountUpdateToken},
                                {"MACHINE_ID", "machine-runtime-test"},
                                {"ORCHESTRATOR_IMAGE", orchestrator},
                                {"IMAGE_REGISTRY", registry_},
                                {"VARNEX_LOCAL_RUNTIME_IMAGE", sandbox.substr(prefix.size())}};
    ASSERT_TRUE(utils::write_env_file(app_folders::path_join(app_folders::app_data_dir(), ".env"), entries).ok());
    auto complete = utils::env_file_is_complete(app_folders::path_join(app_folders::app_data_dir(), ".env"));
    ASSERT_TRUE(complete.ok() && *complete);
  }

  // A project folder on drive C: (VARNEX_DRIVE_C), as its Windows path.
  std::string project_folder(const std::string& leaf) {
    fs::create_directories(base_ / "drive-c" / "Users" / "ana" / leaf);
    return "C:\\Users\\ana\\" + leaf;
  }

  void run_task(const std::string& host_path) {
    auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
    ASSERT_TRUE(permit.has_value());
    mount_update_task(rec_.app, platform::kPlatformName, host_path, local_runtime::make_wsl_platform(rec_.runtime),
                      std::move(*permit));
    EXPECT_TRUE(services::OPEN_PROJECT_SEMAPHORE.available());
  }

  // The workspace mount of a container, as "source -> destination".
  std::string workspace_mount(const docker::DockerClient& c, const std::string& name) {
    auto inspected = c.inspect_container(name);
    EXPECT_TRUE(inspected.ok()) << name << ": " << (inspected.ok() ? "" : inspected.error());
    if (!inspected.ok() || !inspected->mounts) return {};
    for (const auto& m : *inspected->mounts)
      if (m.destination.value_or("") == "/workspace") return m.source.value_or("") + " -> /workspace";
    return {};
  }

  std::string container_id(const docker::DockerClient& c, const std::string& name) {
    auto inspected = c.inspect_container(name);
    return inspected.ok() ? inspected->id.value_or("") : "";
  }

  // An image like `from` whose entry scripts end at once with 137, the code of a container the kernel killed.
  void derive_killed_image(const docker::DockerClient& c, const std::string& from, const std::string& repository,
                           const std::string& tag, const std::string& entrypoint) {
    docker::CreateImageOptions pull_options;
    std::tie(pull_options.from_image, pull_options.tag) = services::split_image_reference(from);
    ASSERT_TRUE(c.create_image(pull_options, [](docker::CreateImageInfo&&) { return true; }).ok());
    const std::string script =
        "printf '#!/bin/sh\\nexit 137\\n' > /app/killed && chmod 755 /app/killed && "
        "for f in /app/*; do cp /app/killed \"$f\"; done";
    docker::DockerClient::Exchange create;
    create.method = "POST";
    create.path = "/containers/create";
    create.content_type = "application/json";
    create.body = json({{"Image", from}, {"Entrypoint", {"/bin/sh", "-c"}}, {"Cmd", {script}},
                        {"HostConfig", {{"NetworkMode", "none"}}}})
                      .dump();
    auto created = c.send(create);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string id = json::parse(*created).at("Id");
    for (const char* step : {"start", "wait"}) {
      docker::DockerClient::Exchange call;
      call.method = "POST";
      call.path = fmt::format("/containers/{}/{}", id, step);
      auto done = c.send(call);
      ASSERT_TRUE(done.ok()) << step << ": " << done.error();
    }
    docker::DockerClient::Exchange commit;
    commit.method = "POST";
    commit.path = "/commit";
    commit.content_type = "application/json";
    commit.body = "{}";
    commit.query = {{"container", id},
                    {"repo", repository},
                    {"tag", tag},
                    {"changes", fmt::format("ENTRYPOINT [\"{}\"]", entrypoint)},
                    {"changes", "CMD []"}};
    auto committed = c.send(commit);
    ASSERT_TRUE(committed.ok()) << committed.error();
    ASSERT_TRUE(c.remove_container(id, {.v = true, .force = true, .link = false}).ok());
  }

  // Now as the engine's event filters read a time: Unix seconds with nanoseconds.
  static std::string engine_time_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
  }

  // How many containers named `name` the engine created between `since` (engine_time_now) and now.
  std::size_t creations(const docker::DockerClient& c, const std::string& name, const std::string& since) {
    docker::DockerClient::Exchange events;
    events.method = "GET";
    events.path = "/events";
    events.query = {{"since", since},
                    {"until", std::to_string(std::time(nullptr) + 1)},
                    {"filters", json({{"type", {"container"}}, {"event", {"create"}}, {"container", {name}}}).dump()}};
    auto answer = c.send(events);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    if (!answer.ok()) return 0;
    std::size_t n = 0;
    std::istringstream lines(*answer);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && json::parse(line).value("Actor", json::object())["Attributes"].value("name", "") == name) ++n;
    return n;
  }

  void expect_token_never_logged() {
    for (const auto& r : cap_.sink().records())
      EXPECT_EQ(r.message.find(kMountUpdateToken), std::string::npos) << r.target << ": " << r.message;
  }
};

TEST_F(MountUpdateRuntimeTest, RecreatesTheContainersWithTheProjectFolderMounted) {
  write_env(orchestrator_image(), sandbox_image());
  auto c = client();

  run_task(project_folder("first"));
  ASSERT_EQ(rec_.webview->count("update-mount-done"), 1u) << "errors: " << rec_.webview->count("update-mount-error");
  EXPECT_EQ(workspace_mount(c, "orchestrator"), "/mnt/c/Users/ana/first -> /workspace");
  EXPECT_EQ(workspace_mount(c, "varnex_sandbox_workspace"), "/mnt/c/Users/ana/first -> /workspace");
  const std::string first_id = container_id(c, "orchestrator");
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] Orchestrator pull COMPLETE via '" + registry_ + "/varnex'"));
  EXPECT_TRUE(cap_.sink().contains("[ComposeUpRetry] attempt=1 exit=0 result=ok orchestrator_up=true"));
  EXPECT_TRUE(cap_.sink().contains("[WslPlatform] Post-compose container state:\n"));
  EXPECT_TRUE(cap_.sink().contains("/varnex_sandbox_workspace\trunning\t"));

  // A second project: the running project is stopped, taken down and brought up on the new folder.
  rec_.webview->clear();
  run_task(project_folder("second"));
  ASSERT_EQ(rec_.webview->count("update-mount-done"), 1u);
  EXPECT_EQ(rec_.webview->count("update-mount-error"), 0u);
  EXPECT_EQ(workspace_mount(c, "orchestrator"), "/mnt/c/Users/ana/second -> /workspace");
  EXPECT_EQ(workspace_mount(c, "varnex_sandbox_workspace"), "/mnt/c/Users/ana/second -> /workspace");
  EXPECT_NE(container_id(c, "orchestrator"), first_id);
  EXPECT_TRUE(cap_.sink().contains("[Windows/WSL2] Workspace mount update completed successfully"));
  EXPECT_TRUE(cap_.sink().contains("[mount-pull-progress] Joining image pull for 'varnex/sandbox:test' (registry: " +
                                   registry_ + ")"));

  // `update-mount-done` comes before anything the pull relay sends. The orchestrator pull reports its own progress
  // first (the payload does not say which image it describes), and it ends with its done event: so the last
  // progress event before `update-mount-done` is that done, never a relayed one.
  const auto deliveries = rec_.webview->deliveries();
  bool done_seen = false;
  std::string last_status_before_done;
  for (const auto& d : deliveries) {
    if (d.event == "update-mount-done") done_seen = true;
    if (d.event == "pull-progress" && !done_seen) last_status_before_done = d.payload.value("status", "");
  }
  EXPECT_TRUE(done_seen);
  if (!last_status_before_done.empty()) {
    EXPECT_EQ(last_status_before_done, "done");
  }
  expect_token_never_logged();
}

// A project folder in the user's home is on no drive but the host root (Z:): the runtime sees it there, and the
// workspace container works in the folder itself, not in an empty one of the same name.
TEST_F(MountUpdateRuntimeTest, AProjectFolderInTheUsersHomeReachesTheWorkspaceContainer) {
  write_env(orchestrator_image(), sandbox_image());
  const fs::path folder = base_ / "home" / "ana" / "Thesis";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "written on the host\n";
  auto windows = winapi::to_windows_path(folder);
  ASSERT_TRUE(windows.ok()) << windows.error();
  ASSERT_EQ(windows->substr(0, 3), "Z:\\");

  run_task(*windows);
  ASSERT_EQ(rec_.webview->count("update-mount-done"), 1u) << "errors: " << rec_.webview->count("update-mount-error");
  EXPECT_EQ(exec_in_container("varnex_sandbox_workspace", {"cat", "/workspace/notes.txt"}), "written on the host\n");
  EXPECT_EQ(workspace_mount(client(), "varnex_sandbox_workspace"), "/mnt/z" + folder.string() + " -> /workspace");
}

// A folder the runtime cannot see (its drive was mapped after the distribution started, so it is not mounted
// there) is a failed update, never an empty workspace reported as done; the running project is left alone.
TEST_F(MountUpdateRuntimeTest, AFolderTheRuntimeCannotSeeIsAFailedUpdate) {
  write_env(orchestrator_image(), sandbox_image());
  run_task(project_folder("first"));
  ASSERT_EQ(rec_.webview->count("update-mount-done"), 1u);
  auto c = client();
  const std::string running = container_id(c, "varnex_sandbox_workspace");

  fs::create_directories(base_ / "drive-d" / "proj");
  set("VARNEX_DRIVE_D", (base_ / "drive-d").string());
  rec_.webview->clear();
  cap_.sink().clear();
  run_task("D:\\proj");
  EXPECT_EQ(rec_.webview->count("update-mount-done"), 0u);
  auto payload = rec_.webview->last_payload("update-mount-error");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->at("error_message"), "Mount update failed: Project folder is not visible in the runtime: /mnt/d/proj");
  EXPECT_FALSE(cap_.sink().contains("Workspace mount update completed successfully"));
  EXPECT_EQ(container_id(c, "varnex_sandbox_workspace"), running);
  EXPECT_EQ(workspace_mount(c, "varnex_sandbox_workspace"), "/mnt/c/Users/ana/first -> /workspace");
}

// Saving SSH settings with apply while a project is being opened: the re-creation waits for the opening's
// permit, and once it is free the runtime's containers are re-created exactly once.
TEST_F(MountUpdateRuntimeTest, SavingWithApplyWaitsForTheOpeningAndRecreatesTheContainersOnce) {
  write_env(orchestrator_image(), sandbox_image());
  auto c = client();
  const std::string folder = project_folder("applied");
  run_task(folder);
  ASSERT_EQ(rec_.webview->count("update-mount-done"), 1u);
  const std::string orchestrator_before = container_id(c, "orchestrator");
  const std::string sandbox_before = container_id(c, "varnex_sandbox_workspace");
  ASSERT_FALSE(orchestrator_before.empty());
  rec_.app.state().manage(std::make_shared<platform::SharedPlatform>(
      platform::SharedPlatform{local_runtime::make_wsl_platform(rec_.runtime)}));
  auto project = std::make_shared<services::CurrentProjectInfo>();
  project->set(folder, std::string("applied"));
  rec_.app.state().manage(project);
  rec_.webview->clear();
  const std::string since = engine_time_now();

  // An opening holds the permit.
  auto opening = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
  ASSERT_TRUE(opening.has_value());
  auto saved = commands::ssh_save_settings(rec_.app, ssh::SshSettings{}, true);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->applied);
  // The re-creation waits for the permit, and nothing is touched meanwhile.
  ASSERT_TRUE(testing_support::eventually([] { return services::OPEN_PROJECT_SEMAPHORE.waiting() == 1; },
                                          std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << "the re-creation never waited for the opening's permit";
  EXPECT_EQ(rec_.webview->count("update-mount-done"), 0u);
  EXPECT_EQ(container_id(c, "orchestrator"), orchestrator_before);
  EXPECT_EQ(creations(c, "orchestrator", since), 0u);

  // The opening ends: the waiting update runs once and gives the permit back.
  opening.reset();
  ASSERT_TRUE(testing_support::eventually([&] { return rec_.webview->count("update-mount-done") > 0; },
                                          std::chrono::seconds(240), std::chrono::milliseconds(200)))
      << "errors: " << rec_.webview->count("update-mount-error");
  ASSERT_TRUE(testing_support::eventually([] { return services::OPEN_PROJECT_SEMAPHORE.available(); },
                                          std::chrono::seconds(120), std::chrono::milliseconds(200)));
  EXPECT_EQ(rec_.webview->count("update-mount-done"), 1u);
  EXPECT_EQ(rec_.webview->count("update-mount-error"), 0u);
  EXPECT_NE(container_id(c, "orchestrator"), orchestrator_before);
  EXPECT_NE(container_id(c, "varnex_sandbox_workspace"), sandbox_before);
  EXPECT_EQ(creations(c, "orchestrator", since), 1u);
  EXPECT_EQ(creations(c, "varnex_sandbox_workspace", since), 1u);
  EXPECT_EQ(workspace_mount(c, "orchestrator"), "/mnt/c/Users/ana/applied -> /workspace");
  EXPECT_TRUE(cap_.sink().contains("[ssh_settings] applying: restarting orchestrator for project " + folder));
  expect_token_never_logged();
}

// Only the orchestrator dies; the sandbox runs on. The diagnosis still finds the orchestrator's code.
TEST_F(MountUpdateRuntimeTest, AnOrchestratorKilledWith137EndsInAMountErrorCarryingTheCode) {
  auto c = client();
  derive_killed_image(c, orchestrator_image(), registry_ + "/varnex/orchestrator", "killed", "/app/orchestrator");
  // The derived image exists only in the engine: the orchestrator pull fails and the update goes on without it.
  write_env(orchestrator_image("killed"), sandbox_image());

  // The check after each compose up is one look at the engine, and on a busy machine it can come before the
  // dying orchestrator has exited, so the update would count as done. The look is made here only once the
  // engine reports the orchestrator stopped; what it then finds is the real phase.
  auto runtime = rec_.runtime;
  auto platform = std::make_shared<platform::WslPlatform>(
      runtime, [runtime, this](std::shared_ptr<const platform::Platform> p, const std::string& folder) {
        local_runtime::WorkspaceMountOptions options;
        options.compose_up.orchestrator_phase = [runtime, this] {
          auto engine = client();
          (void)testing_support::eventually(
              [&] {
                auto inspected = engine.inspect_container("orchestrator");
                return !inspected.ok() || !inspected->state || !inspected->state->running.value_or(false);
              },
              std::chrono::seconds(30), std::chrono::milliseconds(50));
          return services::derive_container_phase(*runtime).phase;
        };
        return local_runtime::update_workspace_mount(runtime, std::move(p), folder, options);
      });
  auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
  ASSERT_TRUE(permit.has_value());
  mount_update_task(rec_.app, platform::kPlatformName, project_folder("oom"), platform, std::move(*permit));
  EXPECT_TRUE(services::OPEN_PROJECT_SEMAPHORE.available());
  std::vector<std::string> attempts;
  for (const auto& line : cap_.sink().messages())
    if (line.find("[ComposeUp") != std::string::npos || line.find("Mount update") != std::string::npos)
      attempts.push_back(line);
  ASSERT_EQ(rec_.webview->count("update-mount-done"), 0u) << ::testing::PrintToString(attempts);
  auto payload = rec_.webview->last_payload("update-mount-error");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->at("exit_code"), 137);
  EXPECT_EQ(payload->at("error_message"),
            "Mount update failed: Compose up failed: compose exited 0 but orchestrator is not running "
            "(created/exited)");
  EXPECT_TRUE(cap_.sink().contains("[WslPlatform] Orchestrator image pull failed (continuing): "));
  EXPECT_TRUE(cap_.sink().contains("[ComposeUpRetry] attempt=3/3 exit=None"));
  EXPECT_TRUE(cap_.sink().contains(
      "[ComposeUpFailure] phase=mount_update platform=Windows/WSL2 exit=Some(137) oom_suspected=true"));
  EXPECT_TRUE(cap_.sink().contains("oom_suspected=true exit_code=137"));
  expect_token_never_logged();
}

}  // namespace
}  // namespace varnex::desktop::local_runtime
