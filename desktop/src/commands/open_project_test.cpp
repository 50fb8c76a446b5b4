/*
 * Checks folder classification and tilde expansion with plain tables, then runs the two commands
 * by name against a temporary folder that stands in for drive C:. The fixture replaces the dialogs
 * and the mount update with recorders, so a test can see which warning was shown, which folder was
 * handed over and who holds the opening permit. The recorder keeps that permit, so a test has to
 * clear permits_ before it can open again. Results are read from the command's answer, the current
 * project record and the environment file on disk.
 */
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/open_project.h"
#include "common/telemetry/otlp.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/file/project_context.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/utils/env_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using services::ProjectOpenPermit;

// The near misses carry the weight here: "C:relative" lacks the separator, "wsl.localhostx" runs
// past the prefix, "1:\x" has no letter, and "\\?\C:\x" names a drive but does not begin with one.
TEST(ClassifyFolderLocation, DrivesWslAndEverythingElse) {
  struct Case {
    const char* folder;
    FolderLocationKind kind;
  } cases[] = {
      {"C:\\Users\\ana\\proj", FolderLocationKind::DriveLetter},
      {"d:/x", FolderLocationKind::DriveLetter},
      {"D:", FolderLocationKind::DriveLetter},
      {"C:relative", FolderLocationKind::OtherUnc},
      {"\\\\wsl.localhost\\Ubuntu\\home", FolderLocationKind::WslUnc},
      {"\\\\WSL$\\Ubuntu\\home", FolderLocationKind::WslUnc},
      {"//wsl$/Ubuntu", FolderLocationKind::WslUnc},
      {"\\\\wsl.localhostx\\a", FolderLocationKind::OtherUnc},
      {"\\\\server\\share\\x", FolderLocationKind::OtherUnc},
      {"\\\\?\\C:\\x", FolderLocationKind::OtherUnc},
      {"proj", FolderLocationKind::OtherUnc},
      {"", FolderLocationKind::OtherUnc},
      {"1:\\x", FolderLocationKind::OtherUnc},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_folder_location(c.folder), c.kind) << c.folder;
}

TEST(ExpandHomeDir, OnlyALoneTildeOrTildeWithSeparator) {
  testing_support::ScopedEnv profile("USERPROFILE", "C:\\Users\\ana");
  EXPECT_EQ(expand_home_dir("~"), "C:\\Users\\ana");
  EXPECT_EQ(expand_home_dir("~\\proj"), "C:\\Users\\ana\\proj");
  // The rest of the text is appended as it stands, so the result may mix both separators.
  EXPECT_EQ(expand_home_dir("~/proj"), "C:\\Users\\ana/proj");
  EXPECT_EQ(expand_home_dir("~ana\\proj"), "~ana\\proj");
  // Only a tilde in first position is expanded; one inside the path is an ordinary folder name.
  EXPECT_EQ(expand_home_dir("C:\\~\\x"), "C:\\~\\x");
}

// Drive C: is a temporary folder holding the data folder (C:\Local) and the projects (C:\Work). Dialog answers and
// the mount update's hand-over are recorded.
class OpenProject : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // folders.
    drive_ = stdfs::temp_directory_path() /
             ("varnex-openproject-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    stdfs::remove_all(drive_);
    stdfs::create_directories(drive_ / "Work" / "Demo");
    stdfs::create_directories(drive_ / "Local" / "Varnex" / "Data");
    // The drive map reads this variable, so "C:\Work\Demo" resolves to drive_/Work/Demo and a host
    // path below drive_ maps back to C:.
    env_.emplace_back("VARNEX_DRIVE_C", drive_.string());
    env_.emplace_back("LOCALAPPDATA", "C:\\Local");
    env_.emplace_back("USERPROFILE", "C:\\Work");
    project_ = std::make_shared<file::CurrentProjectInfo>();
    app_.state().manage(project_);
    auto dialogs = std::make_shared<ProjectDialogs>();
    dialogs->warn = [this](const std::string& title, const std::string& message) {
      warned_.push_back(title + "|" + message);
    };
    // Answers no to the cloud question, so an opening that succeeds in these tests was not asked
    // it.
    dialogs->confirm = [](const std::string&, const std::string&, const std::string&, const std::string&) {
      return false;
    };
    app_.state().manage(dialogs);
    auto starter = std::make_shared<MountUpdateStarter>();
    // Storing the permit imitates an update still running: the gate stays closed until the test
    // clears permits_.
    starter->start = [this](const AppHandle&, const std::string& folder, ProjectOpenPermit permit) {
      std::lock_guard lock(mutex_);
      mounted_.push_back(folder);
      permits_.push_back(std::move(permit));
    };
    app_.state().manage(starter);
  }
  void TearDown() override {
    // The semaphore outlives the fixture, so a permit kept here would block the opening in the
    // next test of the same process.
    permits_.clear();
    stdfs::remove_all(drive_);
  }

  Answer call(const std::string& name, json arguments) {
    return commands::testing::call_command(app_, name, std::move(arguments), "main", std::chrono::seconds(60));
  }
  Answer open(json arguments) { return call("open_project", std::move(arguments)); }
  // A failed read marks the test as failed but still returns an empty map, so the lookups that
  // follow compare against empty text instead of crashing.
  utils::EnvMap env_file() {
    auto map = utils::read_env_file(drive_ / "Local" / "Varnex" / "Data" / ".env");
    EXPECT_TRUE(map.ok());
    return map ? *map : utils::EnvMap{};
  }

  stdfs::path drive_;
  // A deque grows at its end without moving the elements it holds. Declared before app_, it is
  // destroyed after it, so the variables stay set while the application state is torn down.
  std::deque<testing_support::ScopedEnv> env_;
  AppHandle app_;
  std::shared_ptr<file::CurrentProjectInfo> project_;
  std::vector<std::string> warned_;
  // Guards the records that callbacks write, since a callback may run on another thread than the
  // test.
  std::mutex mutex_;
  std::vector<std::string> mounted_;
  std::vector<ProjectOpenPermit> permits_;
};

TEST_F(OpenProject, OpensTheFolderMergesTheEnvFileAndHandsThePermitToTheMountUpdate) {
  // Starts from an existing file to show the merge: GATEWAY_URL is not part of an opening and must
  // survive, while the old PROJECT_NAME must be replaced.
  ASSERT_TRUE(utils::write_env_file(drive_ / "Local" / "Varnex" / "Data" / ".env",
                                    {{"GATEWAY_URL", "http://gw"}, {"PROJECT_NAME", "Old"}}).ok());
  auto a = open({{"folderPath", "C:\\Work\\Demo"}, {"projectId", "p-1"}, {"projectName", "Demo"}});
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value, "Project opening initiated at: C:\\Work\\Demo");
  auto snap = project_->get();
  EXPECT_EQ(snap.project_path, "C:\\Work\\Demo");
  EXPECT_EQ(snap.project_name, "Demo");
  EXPECT_TRUE(services::is_project_open(app_));
  auto env = env_file();
  EXPECT_EQ(env["GATEWAY_URL"], "http://gw");
  EXPECT_EQ(env["PROJECT_NAME"], "Demo");
  // The file carries the runtime's view of the folder, unlike the mount hand-over below, which
  // gets the Windows form.
  EXPECT_EQ(env["WORKSPACE_HOST_PATH"], "/mnt/c/Work/Demo");
  ASSERT_EQ(mounted_, std::vector<std::string>{"C:\\Work\\Demo"});

  // The mount update still holds the permit: a second opening is refused and changes nothing.
  auto second = open({{"folderPath", "C:\\Work\\Demo"}, {"projectName", "Other"}});
  EXPECT_EQ(second.error_text(), "A project is already being opened");
  EXPECT_EQ(project_->get().project_name, "Demo");

  // Once the mount update ends, the next opening goes through; without a name the stored name goes too.
  permits_.clear();
  // The profile is C:\Work, so this expands to the same folder as before.
  auto third = open({{"folderPath", "~\\Demo"}});
  ASSERT_TRUE(third.ok) << third.error_text();
  EXPECT_EQ(project_->get().project_path, "C:\\Work\\Demo");
  EXPECT_EQ(project_->get().project_name, std::nullopt);
  // The path is set just as after the first opening; the missing name is what turns the answer to
  // false.
  EXPECT_FALSE(services::is_project_open(app_));
}

// With a project id and a signed-in user, the service hears of the opening from a task nobody waits for; its
// failure is only logged. Without either, nothing is sent.
TEST_F(OpenProject, TheServiceHearsOfAnOpeningOnlyWithAProjectIdAndASignedInUser) {
  // The stamping task is detached, so its log line is the only sign that it has finished.
  log::ScopedCapture cap;
  auto users = std::make_shared<UserInfoState>();
  app_.state().manage(users);
  std::vector<std::string> sent;  // "token|id"
  bool refuse = false;
  auto update = std::make_shared<ProjectLastOpenedUpdate>();
  // Runs on the task's thread and refers to locals of this test, so the test must wait for each
  // task before it returns.
  update->send = [&](const std::string& token, const std::string& id) -> Status {
    std::lock_guard lock(mutex_);
    sent.push_back(token + "|" + id);
    if (refuse) return err("update_project returned status 503 Service Unavailable body: down");
    return {};
  };
  app_.state().manage(update);
  // Clears the permit after each opening; otherwise the next one would be refused as already in
  // progress.
  auto open_once = [&](json arguments) {
    auto a = open(std::move(arguments));
    EXPECT_TRUE(a.ok) << a.error_text();
    permits_.clear();
  };

  open_once({{"folderPath", "C:\\Work\\Demo"}, {"projectId", "p-1"}});  // nobody signed in
  ASSERT_TRUE(store_user_info(app_, *users, UserInfo{"tok-1", "ana@example.com", "u-1", {}, {}, {}}).ok());
  open_once({{"folderPath", "C:\\Work\\Demo"}});  // no project id
  open_once({{"folderPath", "C:\\Work\\Demo"}, {"projectId", "p-2"}});
  // Waiting here matters before refuse is switched on: otherwise the p-2 request could still be
  // pending and fail as well.
  ASSERT_TRUE(testing_support::eventually([&] { return cap.sink().contains("Successfully updated project last_opened_at"); },
                                          10s));
  {
    std::lock_guard lock(mutex_);
    refuse = true;
  }
  // The opening itself must still succeed although the service answers with an error.
  open_once({{"folderPath", "C:\\Work\\Demo"}, {"projectId", "p-3"}});
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        return cap.sink().contains("Failed to update project last_opened_at: update_project returned status 503 "
                                   "Service Unavailable body: down");
      },
      10s));
  {
    std::lock_guard lock(mutex_);
    // The exact list also proves the silent cases: p-1 was opened with nobody signed in, and the
    // opening without an id added no entry.
    EXPECT_EQ(sent, (std::vector<std::string>{"tok-1|p-2", "tok-1|p-3"}));
  }
  // The sign-in rebuilt the telemetry providers; the replaced ones finish before the process ends.
  telemetry::shutdown_otlp_logs();
  telemetry::shutdown_otlp_metrics();
  telemetry::shutdown_otlp_traces();
}

TEST_F(OpenProject, RefusedFoldersLeaveNoTrace) {
  std::ofstream(drive_ / "Work" / "file.txt") << "x";
  struct Case {
    const char* folder;
    const char* error;
    bool warned;
  } cases[] = {
      {"C:\\Work\\Missing", "Project folder does not exist: C:\\Work\\Missing", false},
      {"C:\\Work\\file.txt", "Project path is not a directory: C:\\Work\\file.txt", false},
      {"Q:\\unmapped", "Project folder does not exist: Q:\\unmapped", false},
      {"\\\\wsl.localhost\\Ubuntu\\home\\ana", "wsl_unc_path_unsupported", true},
      {"\\\\server\\share\\proj", "wsl_unc_path_unsupported", true},
      {"Demo", "wsl_unc_path_unsupported", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    warned_.clear();
    auto a = open({{"folderPath", c.folder}, {"projectName", "X"}});
    // All cases share one semaphore, so a permit lost in one of them would surface in the next as
    // "A project is already being opened".
    EXPECT_EQ(a.error_text(), c.error);
    ASSERT_EQ(warned_.size(), c.warned ? 1u : 0u);
    if (c.warned) EXPECT_EQ(warned_[0], std::string(kFolderNotOnDriveTitle) + "|" + kFolderNotOnDriveMessage);
  }
  // Checked once after the loop, which covers the cases together: none may have set the project,
  // reached the mount update or created the file.
  EXPECT_FALSE(project_->get().project_path);
  EXPECT_TRUE(mounted_.empty());
  EXPECT_FALSE(stdfs::exists(drive_ / "Local" / "Varnex" / "Data" / ".env"));
  // Every refusal gave the permit back.
  EXPECT_TRUE(services::OPEN_PROJECT_SEMAPHORE.available());
}

// A folder the native picker hands over is a host path; the program keeps and mounts its Windows form. The name
// holds a blank, quotes, a command substitution and non-ASCII text, and reaches the environment file unchanged.
TEST_F(OpenProject, AHostPathFromThePickerTakesItsWindowsFormAndAHostileNameSurvives) {
  const std::string name = "my proj 'q' \"d\" $(touch pwned) ünï";
  stdfs::create_directories(drive_ / "Work" / name);
  // Passes the path below the temporary folder, as the picker would, and not the C: form.
  auto a = open({{"folderPath", (drive_ / "Work" / name).string()}, {"projectName", name}});
  ASSERT_TRUE(a.ok) << a.error_text();
  const std::string windows = "C:\\Work\\" + name;
  EXPECT_EQ(project_->get().project_path, windows);
  auto env = env_file();
  // Reading the value back through the same env file code shows that its quoting and unquoting
  // undo each other for these characters.
  EXPECT_EQ(env["PROJECT_NAME"], name);
  EXPECT_EQ(env["WORKSPACE_HOST_PATH"], "/mnt/c/Work/" + name);
  EXPECT_EQ(mounted_, std::vector<std::string>{windows});
  // The relative path points into the test's working directory, where the file would appear if a
  // shell had run the substitution there.
  EXPECT_FALSE(stdfs::exists("pwned"));
}

// Both spellings of a folder are covered, the Windows form and the host path, and a plain file
// counts as not existing.
TEST_F(OpenProject, CheckPathExistsOnlyForFolders) {
  std::ofstream(drive_ / "Work" / "file.txt") << "x";
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {"C:\\Work\\Demo", true},          {"~\\Demo", true},
      {"C:\\Work\\file.txt", false},     {"C:\\Work\\Missing", false},
      {(drive_ / "Work").string(), true}, {"\\\\server\\share", false},
  };
  for (const auto& c : cases) {
    auto a = call("check_path_exists", {{"path", c.path}});
    // A missing folder or an unreachable share is an ordinary false answer, not a command error.
    ASSERT_TRUE(a.ok) << c.path;
    EXPECT_EQ(a.value, c.exists) << c.path;
  }
}

}  // namespace
}  // namespace varnex::desktop::commands
