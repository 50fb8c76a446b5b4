// The preload's decisions that need no engine: when it does nothing, when the folder is unusable, which files
// count as archives, and how the pipeline's stage ends for each outcome.
#include "desktop/src/local_runtime/image_preload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "desktop/src/platform/runtime_state.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::local_runtime {
namespace {

using utils::AppHandle;
using app_folders::testing::ScopedEnv;
using app_folders::testing::TempDir;
using Kind = PreloadOutcome::Kind;

// Drives preload_images through environment values and a temporary folder tree, then feeds
// hand-made outcomes to preload_stage_result. Each case of the first table ends before the engine
// connection, so the tests run without Docker. The managed RuntimeState gives the handle what
// preload_images would look up if a case did get that far.
struct PreloadApp {
  AppHandle app;
  PreloadApp() { app.state().manage(std::make_shared<platform::RuntimeState>()); }
};

// The tree offers near misses: a real archive used as if it were the folder, an empty folder, and
// one holding only a .tar.gz file and a directory named d.tar.
TEST(ImagePreload, OutcomeWithoutAnEngine) {
  TempDir base;
  std::ofstream(base.path() / "file.tar") << "x";
  std::filesystem::create_directories(base.path() / "empty");
  std::filesystem::create_directories(base.path() / "other" / "d.tar");
  std::ofstream(base.path() / "other" / "c.tar.gz") << "x";
  struct Case {
    const char* what;
    std::optional<std::string> value;
    Kind kind;
    const char* line;
  };
  const Case cases[] = {
      {"absent", std::nullopt, Kind::NotConfigured, "VARNEX_DOCKER_IMAGE_PRELOAD_DIR not set"},
      {"empty", std::string(), Kind::NotConfigured, "VARNEX_DOCKER_IMAGE_PRELOAD_DIR not set"},
      {"blanks", std::string(" \t "), Kind::NotConfigured, "VARNEX_DOCKER_IMAGE_PRELOAD_DIR not set"},
      {"missing folder", (base.path() / "gone").string(), Kind::Unavailable, "does not exist or is not a directory"},
      {"a file", (base.path() / "file.tar").string(), Kind::Unavailable, "does not exist or is not a directory"},
      {"no archives", (base.path() / "empty").string(), Kind::NoArchives, "nothing to preload"},
      {"a .tar.gz and a folder named .tar", (base.path() / "other").string(), Kind::NoArchives, "nothing to preload"},
  };
  PreloadApp app;
  log::set_level(log::Level::Debug);  // "not set" is a debug line
  for (const auto& c : cases) {
    // nullopt stands for an absent variable and an empty string for one set to nothing; both must
    // end as NotConfigured.
    ScopedEnv dir(kPreloadDirVariable, c.value);
    log::ScopedCapture cap;
    EXPECT_EQ(preload_images(app.app).kind, c.kind) << c.what;
    const auto messages = cap.sink().messages();
    // ASSERT rather than EXPECT, because the next line indexes messages[0] and must not run on an
    // empty list. Exactly one line per early exit is part of what is checked.
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_NE(messages[0].find(c.line), std::string::npos) << c.what << ": " << messages[0];
  }
}

// The Ran rows pin the boundary: 0 loaded and 1 failed is a failure, 1 and 1 is not.
TEST(ImagePreload, StageResultPerOutcome) {
  struct Case {
    PreloadOutcome outcome;
    bool failed;
    const char* reason;
  };
  const Case cases[] = {
      {{Kind::NotConfigured}, false, ""},   {{Kind::NoArchives}, false, ""},
      {{Kind::Unavailable}, true, "dir_missing"}, {{Kind::Ran, 0, 1}, true, "all_failed"},
      {{Kind::Ran, 1, 1}, false, ""},        {{Kind::Ran, 2, 0}, false, ""},
  };
  for (const auto& c : cases) {
    const auto result = preload_stage_result(c.outcome);
    EXPECT_EQ(result.failed(), c.failed);
    EXPECT_EQ(result.reason, c.reason);
  }
}

}  // namespace
}  // namespace varnex::desktop::local_runtime
