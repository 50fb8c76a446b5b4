#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/file/file_explorer.h"

#include "common/tasks/tasks.h"
#include "common/testing/scoped_env.h"
#include "desktop/src/commands/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>

namespace varnex::desktop::commands::file {
namespace {

using utils::AppHandle;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Drive D: is a temporary folder; the project demo is D:\work\demo. The file manager records what it was asked to
// show (its command-line programs are tested with the window framework's opener).
class OpenFileInExplorer : public ::testing::Test {
 protected:
  // Registers the project and the revealer as app state, where the command looks them up. The
  // tests keep their own pointer to the project, so they can change it between calls.
  void SetUp() override {
    drive_ = stdfs::temp_directory_path() /
             ("varnex-explorer-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(drive_);
    write(drive_ / "work" / "demo" / "data" / "a.csv");
    write(drive_ / "other" / "b.txt");
    env_.emplace_back("VARNEX_DRIVE_D", drive_.string());
    project_ = std::make_shared<CurrentProjectInfo>();
    project_->set(std::string("D:\\work\\demo"), std::string("demo"));
    app_.state().manage(project_);
    auto revealer = std::make_shared<FileRevealer>();
    // Reads refuse_ at the time of the call, so a test can switch refusal on and off without
    // registering a new revealer. A refused item is not recorded.
    revealer->reveal = [this](const stdfs::path& item) -> Status {
      if (refuse_) return err("no file manager");
      revealed_.push_back(item);
      return {};
    };
    app_.state().manage(revealer);
  }
  void TearDown() override { stdfs::remove_all(drive_); }

  static void write(const stdfs::path& file) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  Answer reveal(const std::string& file_path) {
    return commands::testing::call_command(app_, "open_file_in_explorer", json{{"filePath", file_path}}, "main", std::chrono::seconds(10));
  }

  stdfs::path drive_;
  std::deque<testing_support::ScopedEnv> env_;
  AppHandle app_;
  std::shared_ptr<CurrentProjectInfo> project_;
  std::vector<stdfs::path> revealed_;
  bool refuse_ = false;
};

// Covers each form of path a page may send, a folder as well as files, and a link that must be
// shown as its target.
TEST_F(OpenFileInExplorer, ShowsTheHostItemForWorkspaceProjectAndHostPaths) {
  stdfs::create_symlink(drive_ / "work" / "demo" / "data" / "a.csv", drive_ / "work" / "demo" / "shortcut");
  struct Case {
    const char* file_path;
    stdfs::path shown;  // below the drive folder
  };
  const std::vector<Case> cases = {
      {"/home/user/user_data/demo/data/a.csv", "work/demo/data/a.csv"},
      {"demo/data/a.csv", "work/demo/data/a.csv"},
      {"D:\\other\\b.txt", "other/b.txt"},  // outside the project: shown as it is
      {"/home/user/user_data/demo/data", "work/demo/data"},
      {"/home/user/user_data/demo/shortcut", "work/demo/data/a.csv"},  // the canonical form
  };
  for (const auto& c : cases) {
    revealed_.clear();
    auto a = reveal(c.file_path);
    ASSERT_TRUE(a.ok) << c.file_path << ": " << a.error_text();
    EXPECT_TRUE(a.value.is_null());
    // The temporary folder may itself be reached through a link, so the drive is made canonical
    // before the comparison. Comparing whole lists also shows that each call reveals exactly one
    // item.
    EXPECT_EQ(revealed_, std::vector<stdfs::path>{stdfs::canonical(drive_) / c.shown}) << c.file_path;
  }
}

// The mapped path keeps the page's forward slashes after the project folder, which is why the
// first message mixes both separators.
TEST_F(OpenFileInExplorer, ErrorsNameTheMappedPathAndShowNothing) {
  EXPECT_EQ(reveal("/home/user/user_data/demo/data/none.csv").error_text(),
            "File not found: D:\\work\\demo/data/none.csv");
  // Drive Q: has no host folder, yet the message is the same as for a missing file.
  EXPECT_EQ(reveal("Q:\\unmapped\\x.txt").error_text(), "File not found: Q:\\unmapped\\x.txt");
  refuse_ = true;
  EXPECT_EQ(reveal("demo/data/a.csv").error_text(), "Failed to open in file explorer: no file manager");
  refuse_ = false;
  // An open project is required even for a path outside it. The path is checked before the name:
  // with both unset the path error appears, and with only the name unset the name error does.
  project_->set(std::nullopt, std::nullopt);
  EXPECT_EQ(reveal("D:\\other\\b.txt").error_text(), "No project path set. Please open a project folder first.");
  project_->set(std::string("D:\\work\\demo"), std::nullopt);
  EXPECT_EQ(reveal("D:\\other\\b.txt").error_text(), "No project name set. Please open a project with a name.");
  // Covers all the calls above, since the list is not cleared in this test.
  EXPECT_TRUE(revealed_.empty());
}

}  // namespace
}  // namespace varnex::desktop::commands::file
