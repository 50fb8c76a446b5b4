#include "desktop/src/commands/project_creation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "desktop/src/commands/file/project_context.h"
#include "desktop/src/commands/open_project.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/platform/testing/quiet_platform.h"
#include "desktop/src/services/project_gate.h"
#include "common/telemetry/otlp.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ServiceSuite;
using services::OPEN_PROJECT_SEMAPHORE;

// The platform as creation sees it: its workspace mount update is recorded, may fail, and may be held until the
// test lets it go.
class MountRecorder : public platform::testing::QuietPlatform {
 public:
  // Taken by release, wait_entered and update_workspace_mount, which may run on different threads;
  // mutable because the last two are const and must still lock it.
  mutable std::mutex mutex;
  // Serves two waits, one for `entered` to rise and one for `hold` to drop, so both sides wake it
  // with notify_all.
  mutable std::condition_variable cv;
  mutable std::vector<std::string> mounted;
  // When set, the mount update returns this text as its error, but only after recording the
  // folder: a failed update still counts in `mounted`.
  std::optional<std::string> fail_with;
  bool hold = false;
  // Rises with the first mount update and is not lowered again, so wait_entered can only announce
  // the first one.
  mutable bool entered = false;

  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
  // Returns false if no mount update begins within 10 seconds, so a creation that stops earlier
  // fails the test instead of hanging it. An update that entered before this call counts too.
  bool wait_entered() const {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }

  Status update_workspace_mount(const std::string& host_folder) const override {
    std::unique_lock lock(mutex);
    mounted.push_back(host_folder);
    // Raised before the wait on `hold`, so wait_entered returns while the update is still in
    // progress.
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, without which neither wait_entered nor release could get in.
    // With `hold` false it passes straight through.
    cv.wait(lock, [&] { return !hold; });
    if (fail_with) return err(*fail_with);
    return {};
  }
};

// Drive C: is a temporary folder with the data folder (C:\Local), the profile (C:\Work) and the project folders;
// the service is the stand-in, where the user is signed in; dialogs are recorded and declined.
class ProjectCreation : public ServiceSuite {
 protected:
  // This static function hides the base's one, so the base's has to be called by name.
  static void TearDownTestSuite() {
    ServiceSuite::TearDownTestSuite();
    // Signing in rebuilt the telemetry providers; the replaced ones finish before the process ends.
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
  }
  void SetUp() override {
    service_->reset();
    // The process id and the test name keep the drives of test programs running side by side
    // apart; a leftover folder of the same name is cleared first.
    drive_ = stdfs::temp_directory_path() /
             ("varnex-create-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(drive_);
    stdfs::create_directories(drive_ / "Work" / "Atlas");
    stdfs::create_directories(drive_ / "Local" / "Varnex" / "Data");
    env_.emplace_back("VARNEX_DRIVE_C", drive_.string());
    env_.emplace_back("LOCALAPPDATA", "C:\\Local");
    // The profile is what "~" stands for: "~\new project" becomes "C:\Work\new project".
    env_.emplace_back("USERPROFILE", "C:\\Work");
    project_ = std::make_shared<file::CurrentProjectInfo>();
    app_.state().manage(project_);
    auto dialogs = std::make_shared<ProjectDialogs>();
    dialogs->warn = [this](const std::string& title, const std::string&) { warned_.push_back(title); };
    // Declines every question, so a creation that succeeds in these tests did so without a yes
    // from the user.
    dialogs->confirm = [](const std::string&, const std::string&, const std::string&, const std::string&) {
      return false;
    };
    app_.state().manage(dialogs);
    app_.state().manage(std::make_shared<platform::SharedPlatform>(platform::SharedPlatform{platform_}));
    users_ = std::make_shared<UserInfoState>();
    app_.state().manage(users_);
  }
  void TearDown() override {
    // A test that an assertion ends early can leave the spawned creation waiting in its mount
    // update; this lets it go on.
    platform_->release();
    stdfs::remove_all(drive_);
  }

  // Opens a session at the service and stores the token it answers with as the app's own user
  // record. An ASSERT in here ends only this helper; the calling test runs on with the failure
  // noted.
  void sign_in() {
    auto r = http::send({"POST", service_->url("/auth/desktop/session"), {{"Content-Type", "application/json"}},
                         R"({"email":"ana@example.com"})"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(store_user_info(app_, *users_, UserInfo{json::parse(r.body)["token"], "ana@example.com", "u-1", {}, {}, {}}).ok());
  }
  Result<std::string> create(const std::string& folder, const std::string& name, const std::string& description = "") {
    return create_project_with_details(app_, folder, name, description, {service_->url(), 5s});
  }
  static json projects() { return service_->get("desktop-web")["projects"]; }
  static std::size_t create_requests() {
    return service_->get("requests?path=" + http::url_encode("/api/v1/projects", "/") + "&method=POST").size();
  }

  stdfs::path drive_;
  // A deque does not move its elements when it grows at the end, so each override stays where it
  // was built.
  std::deque<testing_support::ScopedEnv> env_;
  AppHandle app_;
  std::shared_ptr<file::CurrentProjectInfo> project_;
  std::shared_ptr<UserInfoState> users_;
  std::shared_ptr<MountRecorder> platform_ = std::make_shared<MountRecorder>();
  std::vector<std::string> warned_;
};

// Registered with the service under the expanded folder, then the containers are re-created on it; the current
// project and the runtime environment file are left to the opening.
TEST_F(ProjectCreation, RegistersTheProjectThenRemountsTheFolder) {
  sign_in();
  // Creation checks the folder but does not make it, so it has to exist first.
  stdfs::create_directories(drive_ / "Work" / "new project");
  auto created = create("~\\new project", "New project");
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(*created, "Project 'New project' created successfully at: C:\\Work\\new project");
  auto listed = projects();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["project_name"], "New project");
  EXPECT_EQ(listed[0]["description"], "");
  EXPECT_EQ(listed[0]["local_path"], "C:\\Work\\new project");
  EXPECT_EQ(platform_->mounted, std::vector<std::string>{"C:\\Work\\new project"});
  EXPECT_FALSE(project_->get().project_path);
  EXPECT_FALSE(stdfs::exists(drive_ / "Local" / "Varnex" / "Data" / ".env"));
  EXPECT_TRUE(OPEN_PROJECT_SEMAPHORE.available());
}

// The rows of the table stop before anything is sent, hence zero requests and mounts in each. The
// two blocks after the loop go one step further each: a refusal by the service, then a failing
// mount update.
TEST_F(ProjectCreation, FailuresInStepOrder) {
  std::ofstream(drive_ / "Work" / "file.txt") << "x";
  struct Case {
    const char* what;
    bool signed_in;
    const char* folder;
    const char* error;
    std::size_t requests;  // create requests sent
    std::size_t mounts;
    bool warned;
  } cases[] = {
      {"missing folder", true, "C:\\Work\\Missing", "Project folder does not exist: C:\\Work\\Missing", 0, 0, false},
      {"a file", true, "C:\\Work\\file.txt", "Project path is not a directory: C:\\Work\\file.txt", 0, 0, false},
      {"not on a drive", true, "\\\\wsl.localhost\\Ubuntu\\home\\ana", "wsl_unc_path_unsupported", 0, 0, true},
      {"nobody signed in", false, "C:\\Work\\Atlas", "No auth token found - user may not be logged in", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    warned_.clear();
    // The folder rows are signed in and the signed-out row names a good folder, so each row has a
    // single cause of failure.
    if (c.signed_in) sign_in();
    else ASSERT_TRUE(clear_user_info(*users_).ok());
    auto created = create(c.folder, "Atlas");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), c.error);
    // Neither count is reset between rows, so the zeros of the last row speak for the whole table.
    EXPECT_EQ(create_requests(), c.requests);
    EXPECT_EQ(platform_->mounted.size(), c.mounts);
    EXPECT_EQ(warned_.size(), c.warned ? 1u : 0u);
  }

  // The service refuses a second project of the same name: its answer reaches the page, nothing is remounted.
  sign_in();
  ASSERT_TRUE(create("C:\\Work\\Atlas", "Atlas").ok());
  ASSERT_EQ(platform_->mounted.size(), 1u);
  auto duplicate = create("C:\\Work\\Atlas", "Atlas");
  ASSERT_FALSE(duplicate.ok());
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test; the rest of the body is left open.
  EXPECT_EQ(duplicate.error().rfind("create_project returned status 409 Conflict body: {\"error\":\"Project with this "
                                    "name already exists\"",
                                    0),
            0u)
      << duplicate.error();
  EXPECT_EQ(platform_->mounted.size(), 1u);

  // A failing re-creation answers its own text; the project stays registered.
  platform_->fail_with = "Compose up failed: boom";
  // A new name is needed here, since "Atlas" would be refused with 409 before the mount update is
  // reached.
  auto failed = create("C:\\Work\\Atlas", "Atlas 2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Compose up failed: boom");
  EXPECT_EQ(projects().size(), 2u);
  EXPECT_TRUE(OPEN_PROJECT_SEMAPHORE.available());
}

// Creation and opening share the one permit: while one of them re-creates the containers, the other is refused
// as a second opening is, and nothing is sent or mounted for it.
TEST_F(ProjectCreation, CreationAndOpeningNeverRemountAtTheSameTime) {
  sign_in();
  {
    // Taking the permit directly plays the part of an opening in progress; the end of the block
    // gives it back for the second half.
    auto opening = OPEN_PROJECT_SEMAPHORE.try_acquire();
    ASSERT_TRUE(opening.has_value());
    auto refused = create("C:\\Work\\Atlas", "Atlas");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "A project is already being opened");
    EXPECT_EQ(create_requests(), 0u);
    EXPECT_TRUE(platform_->mounted.empty());
  }

  // Set before the thread starts; otherwise the mount update could be over before the rival calls
  // are made.
  platform_->hold = true;
  tasks::OneShot<Result<std::string>> first;
  tasks::spawn("create-first", [this, first](std::stop_token) { first.set(create("C:\\Work\\Atlas", "Atlas")); });
  // From here the first creation is known to hold the permit. Without this wait one of the calls
  // below could take it first.
  ASSERT_TRUE(platform_->wait_entered());
  auto opened = open_project(app_, "C:\\Work\\Atlas", std::nullopt, std::string("Atlas"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "A project is already being opened");
  auto second = create("C:\\Work\\Atlas", "Atlas 2");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A project is already being opened");
  EXPECT_FALSE(project_->get().project_path);

  platform_->release();
  auto done = first.wait_for(10s);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok()) << done->error();
  // A single entry, and a single request below, both belong to the first creation: the two refused
  // calls left no trace.
  EXPECT_EQ(platform_->mounted, std::vector<std::string>{"C:\\Work\\Atlas"});
  EXPECT_EQ(create_requests(), 1u);
  // The result is set after create has returned, so the permit must already be free.
  EXPECT_TRUE(OPEN_PROJECT_SEMAPHORE.available());
}

// The page reaches the command by name with its three keys.
TEST_F(ProjectCreation, TheCommandIsInTheTable) {
  // Without the description the call is refused; with all three keys it gets as far as the sign-in
  // check, as nobody signs in here.
  auto missing = commands::testing::call_command(app_, "create_project_with_details",
                                                 {{"folderPath", "C:\\Work\\Atlas"}, {"projectName", "Atlas"}});
  EXPECT_FALSE(missing.ok);
  auto unsigned_in = commands::testing::call_command(
      app_, "create_project_with_details",
      {{"folderPath", "C:\\Work\\Atlas"}, {"projectName", "Atlas"}, {"description", "d"}});
  EXPECT_EQ(unsigned_in.error_text(), "No auth token found - user may not be logged in");
}

}  // namespace
}  // namespace varnex::desktop::commands
