// A file the user dropped onto the window, imported into the open project, as the workspace container sees it:
// the wsl.exe stand-in with `varnex-vm`, dockerd and docker-compose in it, the busybox test images in a local
// registry, and the containers brought up on the project folder by the mount update. Slow: labelled `runtime`.
// Needs root, docker.io, docker-compose, docker-registry and busybox-static.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "desktop/src/commands/file/file_upload.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/local_runtime/mount_update.h"
#include "desktop/src/local_runtime/workspace_mount.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "common/app_folders/paths.h"
#include "framework/chosen_paths.h"

namespace varnex::desktop::commands::file {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace local_runtime;

using FileImportRuntimeTest = local_runtime::windows::testing::MountingRuntimeFixture;

TEST_F(FileImportRuntimeTest, ADroppedFileImportedIntoProjectFilesIsSeenByTheWorkspaceContainer) {
  const utils::EnvEntries entries = {{"GATEWAY_URL", "http://127.0.0.1:9"},
                              {"CONNECTION_TOKEN", "tok-import-runtime"},
                              {"MACHINE_ID", "machine-import-test"},
                              {"ORCHESTRATOR_IMAGE", registry_ + "/varnex/orchestrator:test"},
                              {"IMAGE_REGISTRY", registry_},
                              {"VARNEX_LOCAL_RUNTIME_IMAGE", "varnex/sandbox:test"}};
  ASSERT_TRUE(utils::write_env_file(app_folders::path_join(app_folders::app_data_dir(), ".env"), entries).ok());

  // The project C:\Users\ana\demo is open and the containers run on it.
  stdfs::create_directories(base_ / "drive-c" / "Users" / "ana" / "demo");
  auto project = std::make_shared<CurrentProjectInfo>();
  project->set("C:\\Users\\ana\\demo", "demo");
  rec_.app.state().manage(project);
  auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
  ASSERT_TRUE(permit.has_value());
  mount_update_task(rec_.app, platform::kPlatformName, "C:\\Users\\ana\\demo", local_runtime::make_wsl_platform(rec_.runtime),
                    std::move(*permit));
  ASSERT_EQ(rec_.webview->count("update-mount-done"), 1u);

  // The user drops a file from the desktop onto the window; the page asks for it to be imported.
  const stdfs::path dropped = base_ / "drive-c" / "Users" / "ana" / "Desktop" / "measurements 1.csv";
  stdfs::create_directories(dropped.parent_path());
  std::ofstream(dropped) << "t,value\n0,42\n";
  auto chosen = std::make_shared<framework::ChosenPaths>();
  chosen->record("main", framework::ChosenPaths::Use::Read, {"file://" + dropped.string()});
  rec_.app.state().manage(chosen);
  auto links = pick_files_for_upload(rec_.app, "main", *project, {dropped.string()}, std::nullopt);
  ASSERT_TRUE(links.ok()) << links.error();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].linked_path, "/home/user/user_data/demo/Project Files/measurements 1.csv");
  EXPECT_EQ((*links)[0].method, "hard_link");

  const std::string seen =
      exec_in_container("varnex_sandbox_workspace", {"cat", "/workspace/Project Files/measurements 1.csv"});
  EXPECT_NE(seen.find("0,42"), std::string::npos) << seen;

  // A file the user never handed over stays out of the project.
  const stdfs::path other = base_ / "drive-c" / "Users" / "ana" / "secret.txt";
  std::ofstream(other) << "secret";
  auto refused = pick_files_for_upload(rec_.app, "main", *project, {other.string()}, std::nullopt);
  EXPECT_EQ(refused.error(), not_chosen_by_user(other.string()));
  EXPECT_EQ(exec_in_container("varnex_sandbox_workspace", {"ls", "/workspace/Project Files"}).find("secret"),
            std::string::npos);
}

}  // namespace
}  // namespace varnex::desktop::commands::file
