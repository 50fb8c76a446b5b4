/*
 * Checks the text helpers with fixed inputs and the engine operations against a runtime that has
 * no port, so no Docker engine is needed. The fixture points the application data folder at a
 * temporary directory, where each test writes its own `.env`. Since several causes give the same
 * yes or no, the tests also look for the captured log line that names the branch taken.
 */
#include "desktop/src/services/container_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/log/log.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::services {
namespace {

TEST(ContainerManager, RuntimeImageTags) {
  EXPECT_EQ(runtime_image_tag("ws:1", "docker.io"), "ws:1");
  EXPECT_EQ(runtime_image_tag("ws:1", ""), "ws:1");
  // Only the exact text "docker.io" is left out of the tag; with a slash it is handled like any
  // other registry.
  EXPECT_EQ(runtime_image_tag("ws:1", "docker.io/"), "docker.io/ws:1");
  EXPECT_EQ(runtime_image_tag("ws:1", "reg:5000///"), "reg:5000/ws:1");
}

TEST(ContainerManager, ErrorLinesAndAlreadyGoneAnswers) {
  EXPECT_EQ(first_error_line(""), "(empty)");
  EXPECT_EQ(first_error_line("one\r\ntwo"), "one");
  std::string long_line;
  // The text is 500 bytes long, so a limit counted in bytes would stop after 100 characters and
  // fail the next check.
  for (int i = 0; i < 250; ++i) long_line += "é";
  EXPECT_EQ(first_error_line(long_line), long_line.substr(0, 400));  // 200 characters of 2 bytes
  // Gone is the engine's 404 alone; a text that quotes 404 or names a container holding it is not.
  struct Gone {
    Error error;
    bool gone;
  };
  // Apart from the plain 409 on the second row, the false rows carry "404" or "No such container"
  // in their text, so a check that searched the message would fail on them. The last row is made
  // without a status code, like an error that no engine answered.
  const Gone answers[] = {
      {err("Docker responded with status code 404: No such container: abc", 404), true},
      {err("Docker responded with status code 409: removal in progress", 409), false},
      {err("Docker responded with status code 409: Conflict. The container name \"/x404\" is already in use", 409),
       false},
      {err("Docker responded with status code 500: registry answered 404 for the image", 500), false},
      {err("Docker responded with status code 409: No such container: it went while we stopped it", 409), false},
      {err("Error in the hyper legacy client: client error (Connect): 127.0.0.1:404"), false},
  };
  for (const auto& a : answers) EXPECT_EQ(is_already_gone(a.error), a.gone) << a.error.message;

  EXPECT_EQ(short_id("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(short_id("0123456789ab"), "0123456789ab");
  EXPECT_EQ(short_id("0123456789a\xc3\xa9xyz"), "0123456789a\xc3\xa9xyz");  // byte 12 inside a character
}

// The order of the members matters: `appdata_` is built from the path of `dir_`, and it is
// destroyed first, so the variable does not outlive the folder it points to.
class ImagePresenceTest : public ::testing::Test {
 protected:
  // Each call replaces the whole file. The folder is made first because ofstream creates files but
  // not directories.
  void write_env(const std::string& text) {
    const auto dir = app_folders::host_path(app_folders::app_data_dir());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".env") << text;
  }
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv appdata_{"LOCALAPPDATA", dir_.path().string()};
  const platform::RuntimeState runtime_;  // no port allocated: any engine question fails
  log::ScopedCapture cap_;
};

TEST_F(ImagePresenceTest, UnknownImageIsOptimisticAndAnUnreachableEngineIsNo) {
  // No `.env` has been written yet, so this takes the first-start path.
  EXPECT_TRUE(is_runtime_image_present(runtime_));
  EXPECT_TRUE(cap_.sink().contains("→ returning true (optimistic)"));

  write_env("VARNEX_LOCAL_RUNTIME_IMAGE=\nIMAGE_REGISTRY=reg\n");
  EXPECT_TRUE(is_runtime_image_present(runtime_));
  EXPECT_TRUE(cap_.sink().contains("VARNEX_LOCAL_RUNTIME_IMAGE not set in"));

  write_env("VARNEX_LOCAL_RUNTIME_IMAGE=varnex/ws:1\nIMAGE_REGISTRY=reg:5000/\n");
  // The image is named this time, so the no comes from the engine call that fails; the log line
  // shows that the registry's slash was not doubled.
  EXPECT_FALSE(is_runtime_image_present(runtime_));
  EXPECT_TRUE(cap_.sink().contains("[ContainerManager] is_runtime_image_present: tag='reg:5000/varnex/ws:1' → false"));
}

TEST_F(ImagePresenceTest, AnEnvironmentFileThatCannotBeReadIsNo) {
  const auto env = app_folders::host_path(app_folders::path_join(app_folders::app_data_dir(), ".env"));
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a byte that is not UTF-8", [&] { write_env("VARNEX_LOCAL_RUNTIME_IMAGE=varnex/ws:1\nX=\xff\n"); }},
      {"a folder where the file should be", [&] { std::filesystem::create_directories(env / "inner"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left: the folder of the second case cannot be created while the
    // first case's file is at the same path.
    std::filesystem::remove_all(env);
    c.make();
    // A new capture for each case, so a message logged by the case before cannot satisfy the
    // checks.
    log::ScopedCapture cap;
    EXPECT_FALSE(is_runtime_image_present(runtime_));
    EXPECT_TRUE(cap.sink().contains("→ returning false")) << ::testing::PrintToString(cap.sink().messages());
    EXPECT_FALSE(cap.sink().contains("optimistic"));
  }
}

TEST_F(ImagePresenceTest, GracefulRmWithoutAnEngineOnlyWarns) {
  graceful_rm(runtime_, "/orchestrator", 10);
  // The warning names the listing and not the connection: the client is created even without a
  // port, and only its first call fails.
  EXPECT_TRUE(cap_.sink().contains("[GracefulRm] list_containers failed for /orchestrator: "));
}

}  // namespace
}  // namespace varnex::desktop::services
