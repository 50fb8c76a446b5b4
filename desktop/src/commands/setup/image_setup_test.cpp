// The image setup commands and the workspace image validation through the dispatcher, without an engine: the
// pull entry is told the image is present, so each started pull ends at the door with its `done` event.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/telemetry/otlp.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/setup/start_image_pull_from_env.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/utils/env_file.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/power/testing/counting_facility.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the image commands through a real command table with two replacements: the engine's
// presence check, which records the asked name in pulled_, and the gateway creator, which records
// its request in requests_. Settings and the .env file live under a temporary LOCALAPPDATA, so a
// test sets up its case with store and env, runs call, and then reads the recordings, the
// webview's events and the captured log.
class ImageSetupTest : public ::testing::Test {
 protected:
  ImageSetupTest() {
    // Drops any store left loaded by an earlier test, so that this test's store comes from its own
    // temporary folder.
    utils::reset_stores_for_testing();
    // Answering true for each name makes the pull end without an engine, while the recorded name
    // shows which full reference was built.
    options_.image_present = [this](const std::string& name) {
      pulled_.push_back(name);
      return true;
    };
    // The rows are built from options_, so its callback has to be set before this line.
    table_ = std::make_unique<CommandTable>(image_pull_rows(options_));
    rec_.app.state().manage(users_);
    // The fixed registry lets a test tell a reference built from the gateway's answer from one
    // taken out of the store.
    rec_.app.state().manage(std::make_shared<RuntimeInstanceCreator>(RuntimeInstanceCreator{
        [this](const AppHandle&, const RuntimeInstanceRequest& r) -> Result<varnex_api::GatewayResponseData> {
          requests_.push_back(r);
          varnex_api::GatewayResponseData data;
          data.image_registry = "reg.example:5000";
          return data;
        }}));
  }
  // The body runs before the members are destroyed, so the stores are reset while the temporary
  // folder and its environment setting still exist.
  ~ImageSetupTest() override {
    utils::reset_stores_for_testing();
    // A sign-in rebuilt the telemetry providers; the replaced ones finish before the process ends.
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void store(const std::string& key, json value) { ASSERT_TRUE(utils::store_set(rec_.app, key, std::move(value)).ok()); }
  void env(const utils::EnvEntries& entries) {
    ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), entries).ok());
  }
  // Sends one command through the dispatcher and blocks until its channel answers or 30 seconds
  // pass. The callback holds its own copy of the one-shot, and a value set through that copy is
  // what the wait here sees.
  Answer call(const std::string& name, json arguments = json::object()) {
    tasks::OneShot<Answer> answered;
    CommandCall c{name, std::move(arguments), rec_.app, CallingWindow{"main"},
                  AnswerChannel(name, [answered](Answer a) { answered.set(std::move(a)); })};
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(invoke_handler(*table_, std::move(c))) << name;
    auto answer = answered.wait_for(30s);
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    // A timeout becomes a failed Answer, so the caller's own checks go on without reading an empty
    // optional.
    return answer.value_or(Answer::failure("no answer"));
  }

  app_folders::testing::TempDir dir_;
  // Takes its value from dir_ and so must be declared after it; members are destroyed in reverse
  // order, which ends this setting before the folder goes.
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  services::ImagePullOptions options_;
  std::unique_ptr<CommandTable> table_;
  utils::testing::RecordingApp rec_;
  std::shared_ptr<UserInfoState> users_ = std::make_shared<UserInfoState>();
  std::vector<RuntimeInstanceRequest> requests_;
  std::vector<std::string> pulled_;
  log::ScopedCapture cap_;
};

// The steps build on each other: each call adds the one thing the previous refusal asked for, so
// the order of the error texts is also the order of the command's checks.
TEST_F(ImageSetupTest, StartImageSetupRefusals) {
  // No stored choice: nothing emitted, no gateway asked.
  Answer a = call("start_image_setup");
  EXPECT_EQ(a.error_text(), "No image selection found. Please select an image first.");
  store("selected_docker_image_id", "team/app:1");
  a = call("start_image_setup");
  EXPECT_EQ(a.error_text(), "No instance name found. Please select an image first.");
  // Counted after both calls, so it shows that neither of the first two refusals announced a
  // phase.
  EXPECT_EQ(rec_.webview->count("setup-phase"), 0u);
  // Nobody signed in: region discovery announced, then the refusal; no gateway, no setup instance identifier.
  store("instance_name", "ana Desktop 123");
  a = call("start_image_setup");
  EXPECT_EQ(a.error_text(), "Missing auth token. Please login.");
  // The recording covers the whole test, so exactly one payload means that only the third call got
  // as far as region discovery.
  EXPECT_EQ(rec_.webview->payloads_of("setup-phase"), (std::vector<json>{json{{"phase", "region_discovery"}}}));
  EXPECT_TRUE(requests_.empty());
  EXPECT_FALSE(*utils::store_get(rec_.app, "setup_instance_id"));
  // A stored reference that is not one never reaches the gateway request or a log line.
  store("selected_docker_image_id", "team/app:1\n[x] forged");
  // Signing in removes the previous refusal, so that only the malformed reference can stop the
  // next call.
  ASSERT_TRUE(store_user_info(rec_.app, *users_, UserInfo{"tok-secret", "ana@example.com", "user-1", {}, {}, {}}).ok());
  a = call("start_image_setup");
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the message open.
  EXPECT_EQ(a.error_text().rfind("Invalid image reference", 0), 0u) << a.error_text();
  EXPECT_TRUE(requests_.empty());
  // The searched text begins with the line break, so it matches only if the reference was logged
  // raw and its second half began a log line of its own.
  EXPECT_FALSE(cap_.sink().contains("\n[x] forged"));
}

// The successful path: the stored choice and the signed-in user go into the gateway request, and
// the registry in the gateway's answer goes into the pull.
TEST_F(ImageSetupTest, StartImageSetupRequestsAGatewayAndStartsThePullFromItsRegistry) {
  store("selected_docker_image_id", "team/app:1");
  store("selected_is_gpu", "true");  // not the JSON boolean: false
  store("instance_name", "ana Desktop 123");
  ASSERT_TRUE(store_user_info(rec_.app, *users_, UserInfo{"tok-secret", "ana@example.com", "user-1", {}, {}, {}}).ok());
  const Answer a = call("start_image_setup");
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value, "Pull started");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].docker_image_id, "team/app:1");
  EXPECT_FALSE(requests_[0].is_gpu);
  EXPECT_EQ(requests_[0].owner_user_id, "user-1");
  EXPECT_EQ(requests_[0].instance_name, "ana Desktop 123");
  // The gateway's "reg.example:5000", a slash and the stored "team/app:1" make up the name; the
  // request above still carries the reference without a registry.
  EXPECT_EQ(pulled_, std::vector<std::string>{"reg.example:5000/team/app:1"});
  EXPECT_EQ(rec_.webview->payloads_of("setup-phase"),
            (std::vector<json>{{{"phase", "region_discovery"}}, {{"phase", "pulling"}}}));
  // Read without waiting, so the pull's last event has to be out before the command answers.
  EXPECT_EQ(rec_.webview->last_payload("pull-progress")->at("status"), "done");
  EXPECT_TRUE(*utils::store_get(rec_.app, "setup_instance_id"));
}

// Each case writes its own .env file, or none, and compares the answer, the stored setup instance
// identifier and the name handed to the engine check.
TEST_F(ImageSetupTest, StartImagePullFromEnv) {
  struct Case {
    const char* what;
    // nullopt means that no file exists, which has an error of its own, unlike a file that lacks
    // the image key.
    std::optional<utils::EnvEntries> file;
    std::string error;       // empty: started
    std::string full_image;  // what the pull entry asked the engine for
  };
  // A missing and an empty registry both leave "team/app:1" as it is. "reg.example/" gives
  // "reg.example/team/app:1" with a single slash, and the ampersand in "reg.example&x=1" makes the
  // registry invalid.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ".env file does not exist at " + utils::env_file_path().string(), ""},
      {"no image key", utils::EnvEntries{{"IMAGE_REGISTRY", "reg.example"}},
       "VARNEX_LOCAL_RUNTIME_IMAGE missing or empty in .env", ""},
      {"empty image", utils::EnvEntries{{"VARNEX_LOCAL_RUNTIME_IMAGE", ""}},
       "VARNEX_LOCAL_RUNTIME_IMAGE missing or empty in .env", ""},
      {"no registry line: Docker Hub", utils::EnvEntries{{"VARNEX_LOCAL_RUNTIME_IMAGE", "team/app:1"}}, "",
       "team/app:1"},
      {"empty registry kept", utils::EnvEntries{{"VARNEX_LOCAL_RUNTIME_IMAGE", "team/app:1"}, {"IMAGE_REGISTRY", ""}},
       "", "team/app:1"},
      {"registry", utils::EnvEntries{{"VARNEX_LOCAL_RUNTIME_IMAGE", "team/app:1"}, {"IMAGE_REGISTRY", "reg.example/"}},
       "", "reg.example/team/app:1"},
      {"hostile registry",
       utils::EnvEntries{{"VARNEX_LOCAL_RUNTIME_IMAGE", "team/app:1"}, {"IMAGE_REGISTRY", "reg.example&x=1"}},
       "Invalid image registry \"reg.example&x=1\": not a registry host[:port][/path]", ""},
  };
  for (const auto& c : cases) {
    // The file, the store and the recorded names outlast a pass of the loop. Without this
    // clearing, an identifier stored by a started case would fail the checks of a refused one.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(app_folders::host_path(utils::env_file_path()));
    ASSERT_TRUE(utils::store_clear(rec_.app).ok());
    pulled_.clear();
    if (c.file) env(*c.file);
    const Answer a = call("start_image_pull_from_env");
    const auto stored = utils::store_get(rec_.app, "setup_instance_id");
    ASSERT_TRUE(stored.ok());
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.what << ": " << a.error_text();
      // The prefix fixes the member order and shows that image_id stays the reference from the
      // file, without the registry, even when the pull used one.
      EXPECT_EQ(a.value.dump().rfind("{\"image_id\":\"team/app:1\",\"setup_instance_id\":", 0), 0u) << c.what;
      ASSERT_TRUE(*stored) << c.what;
      // The first star opens the Result, the second the optional; both were checked above.
      EXPECT_EQ(a.value["setup_instance_id"], **stored) << c.what;
      EXPECT_EQ(pulled_, std::vector<std::string>{c.full_image}) << c.what;
    } else {
      EXPECT_EQ(a.error_text(), c.error) << c.what;
      // A refused start must leave no identifier behind, and the engine must not have been asked.
      EXPECT_FALSE(*stored) << c.what;
      EXPECT_TRUE(pulled_.empty()) << c.what;
    }
  }
}

TEST_F(ImageSetupTest, ValidateWorkspaceImageResolvesTheReference) {
  auto backend = std::make_shared<power::testing::CountingFacility>();
  auto actor = std::make_shared<power::PowerActorHandle>(power::testing::spawn_counting_actor(backend));
  // The actor goes into the app state before the first call, so the command's keep-awake requests
  // reach the counting backend.
  rec_.app.state().manage(actor);
  struct Case {
    const char* what;
    std::string argument;
    std::optional<std::string> stored;
    std::optional<utils::EnvEntries> file;
    std::string answer_or_error;
    std::string logged;
  };
  // The order of the cases matters to the checks after the loop, which pick a keep-awake text by
  // its position.
  const std::vector<Case> cases = {
      {"argument, no file: Docker Hub", "team/app:1", std::nullopt, std::nullopt, "Validation skipped on Windows",
       "Registry URL: docker.io"},
      {"argument wins over the store", "team/app:1", "team/other:2", std::nullopt, "Validation skipped on Windows",
       "Validating workspace image: team/app:1"},
      {"empty argument, stored choice", "", "team/other:2", utils::EnvEntries{{"IMAGE_REGISTRY", "reg.example"}},
       "Validation skipped on Windows",
       "[validate_workspace_image] docker_image_id was empty, resolved from store/.env: team/other:2"},
      {"empty argument, the file's image", "", std::nullopt,
       utils::EnvEntries{{"VARNEX_LOCAL_RUNTIME_IMAGE", "team/env:3"}, {"IMAGE_REGISTRY", ""}},
       "Validation skipped on Windows", "resolved from store/.env: team/env:3"},
      {"nothing anywhere", "", std::nullopt, utils::EnvEntries{{"IMAGE_REGISTRY", "reg.example"}},
       "No docker image ID provided and none found in store or .env", "none found in store/.env — cannot validate"},
      {"malformed argument", "Team/App:1", std::nullopt, std::nullopt,
       "Invalid image reference \"Team/App:1\": not a container image name (registry/name:tag)", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(app_folders::host_path(utils::env_file_path()));
    ASSERT_TRUE(utils::store_clear(rec_.app).ok());
    if (c.stored) store("selected_docker_image_id", *c.stored);
    if (c.file) env(*c.file);
    const Answer a = call("validate_workspace_image", {{"dockerImageId", c.argument}});
    // One comparison serves both outcomes: the answer's string on success, the error text
    // otherwise.
    EXPECT_EQ(a.ok ? a.value.get<std::string>() : a.error_text(), c.answer_or_error) << c.what;
    if (!c.logged.empty()) EXPECT_TRUE(cap_.sink().contains(c.logged)) << c.what;
  }
  // The keep-awake carries the argument as given (also when empty), and every one is released.
  EXPECT_EQ(backend->texts().at(2), "Varnex: Validating workspace image: image_id=");
  EXPECT_EQ(power::testing::settled_held(*actor, *backend), 0);
  // Six cases give five texts: the case with nothing to validate also takes a keep-awake before it
  // is refused.
  EXPECT_EQ(backend->texts().size(), 5u);  // the malformed argument goes no further
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
