// The image commands through the dispatcher against the real thing: dockerd in `varnex-vm` (the wsl.exe
// stand-in), Debian's docker-registry on loopback ports, and the powershell.exe stand-in for the disk figure.
// Slow: labelled `runtime`. Needs root, docker.io, docker-registry and busybox-static.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "common/telemetry/otlp.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/setup/start_image_pull_from_env.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;

// Serves both as the gateway's connection token and as the signed-in user's token, so one search
// of the log covers the two.
constexpr const char* kToken = "tok-image-setup-7c1e-secret";
// An htpasswd line for a password nobody uses: the registry only needs it to ask for credentials.
constexpr const char* kHtpasswd = "varnex:$2b$12$RgjmUAeQJn.Ptdv1Hn7zFeoOrNdAINFWVYgPMR4Bu3ETh4RAW/Brq\n";

// Runs the image commands through a table of its own against a real engine and registry. Only the
// gateway request is replaced: the creator registered in SetUp answers it and writes `.env`.
// Commands answer before their pull is over, so tests follow the rest through the captured log and
// the events recorded by the webview.
class ImageSetupRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  void SetUp() override {
    EngineRuntimeFixture::SetUp();
    // A skip or a fatal failure in the base only returns from the base's function, so without this
    // check the set-up would go on with no runtime behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    // Keeps keys written by an earlier test in this process, such as setup_instance_id, from
    // counting in the next one.
    utils::reset_stores_for_testing();
    set("VARNEX_POWERSHELL_STATE", (base_ / "powershell").string());
    users_ = std::make_shared<UserInfoState>();
    rec_.app.state().manage(users_);
    // The gateway the service would allocate: its registry is the test registry, and `.env` names the image.
    rec_.app.state().manage(std::make_shared<RuntimeInstanceCreator>(RuntimeInstanceCreator{
        [this](const AppHandle&, const RuntimeInstanceRequest& r) -> Result<varnex_api::GatewayResponseData> {
          // Kept so that a test can tell how often the gateway was asked and for which image.
          gateway_requests_.push_back(r.docker_image_id);
          varnex_api::GatewayResponseData data;
          data.connection_id = "conn-1";
          data.connection_token = kToken;
          data.orchestrator_image = "varnex/orchestrator:test";
          data.image_registry = registry_;
          // Written before the answer is returned, so the image and registry are in place when the
          // setup moves on to the pull.
          write_env(r.docker_image_id, registry_);
          return data;
        }}));
  }

  // Tests that start from `.env` call this themselves, as no gateway request writes the file for
  // them.
  void write_env(const std::string& image, const std::string& registry) {
    ASSERT_TRUE(utils::write_env_file(utils::env_file_path(),
                                      {{"VARNEX_LOCAL_RUNTIME_IMAGE", image}, {"IMAGE_REGISTRY", registry}})
                    .ok());
  }
  void store(const std::string& key, json value) { ASSERT_TRUE(utils::store_set(rec_.app, key, std::move(value)).ok()); }
  void sign_in() { ASSERT_TRUE(store_user_info(rec_.app, *users_, UserInfo{kToken, "ana@example.com", "user-1", {}, {}, {}}).ok()); }
  void TearDown() override {
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
    EngineRuntimeFixture::TearDown();
  }
  void free_disk_bytes(const std::string& free) {
    std::filesystem::create_directories(base_ / "powershell");
    std::ofstream(base_ / "powershell" / "control.json")
        << json{{"faults", json::array({{{"action", "output"}, {"stdout", free + " 1099511627776\r\n"}}})}}.dump();
  }

  // Sends one command through `table_`, not the program's full table, and waits up to 60 seconds
  // for its answer.
  Answer call(const std::string& name, json arguments = json::object()) {
    tasks::OneShot<Answer> answered;
    CommandCall c{name, std::move(arguments), rec_.app, CallingWindow{"main"},
                  AnswerChannel(name, [answered](Answer a) { answered.set(std::move(a)); })};
    EXPECT_TRUE(invoke_handler(table_, std::move(c))) << name;
    auto answer = answered.wait_for(60s);
    // ASSERT cannot be used in a function that returns a value, so a missing answer is noted here
    // and handed back as the failure "no answer".
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    return answer.value_or(Answer::failure("no answer"));
  }

  bool logged(const std::string& text) { return cap_.sink().contains(text); }
  // Sees only what has been captured so far, so it belongs after the work whose log it is to
  // check.
  void expect_token_never_logged() {
    for (const auto& r : cap_.sink().records())
      EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.target << ": " << r.message;
  }

  // Replaceable, so that a test can rebuild the rows with its own pull options.
  CommandTable table_{image_pull_rows()};
  std::shared_ptr<UserInfoState> users_;
  std::vector<std::string> gateway_requests_;
};

// The program's own tier list: the four built-in loopback tiers (nobody serves them here) and the gateway's
// registry last, which serves the image under the canonical name.
TEST_F(ImageSetupRuntimeTest, StartImageSetupAnswersAtOnceThenTheImageArrivesUnderItsCanonicalName) {
  const std::string image = "varnex/sandbox:test";
  store("selected_docker_image_id", image);
  store("selected_is_gpu", false);
  store("instance_name", "ana Desktop 123");
  // Together the two sizes ask for about 0.0015 GB, which keeps the disk space check out of this
  // test's way.
  store("selected_image_size_gb", 0.001);
  store("selected_image_compressed_size_gb", 0.0005);
  sign_in();

  const Answer answer = call("start_image_setup");
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(answer.value, "Pull started");
  EXPECT_EQ(gateway_requests_, std::vector<std::string>{image});
  // Read straight after the answer and without polling: both phases have to be sent before the
  // command answers.
  const auto phases = rec_.webview->payloads_of("setup-phase");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0]["phase"], "region_discovery");
  EXPECT_EQ(phases[1]["phase"], "pulling");
  auto stored_id = utils::store_get(rec_.app, "setup_instance_id");
  // Checks in turn that the read worked, that the key is present and that its value is a string;
  // each star takes off one layer.
  ASSERT_TRUE(stored_id.ok() && *stored_id && (*stored_id)->is_string());

  // The pull runs on after the answer, so its end is awaited through the log. On a timeout the
  // number of error events helps to tell a failed pull from a slow one.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return logged("[ImageManager] Pull COMPLETE for '" + image + "' via '" + registry_ + "'"); }, 120s))
      << "errors: " << rec_.webview->count("image-pull-error");
  EXPECT_TRUE(client().inspect_image(registry_ + "/" + image).ok());
  const auto progress = rec_.webview->payloads_of("pull-progress");
  // At least two, so that the first and the last event checked below are different ones.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["status"], "preparing");
  EXPECT_EQ(progress.back()["status"], "done");
  EXPECT_TRUE(logged("[ImageManager] Tier 5/5 SUCCEEDED registry='" + registry_ + "'"));
  // Comes last so that the records of the whole pull are searched.
  expect_token_never_logged();
}

TEST_F(ImageSetupRuntimeTest, ADiskFigureBelowTheImageSizeRefusesThePullBeforeAnyDownload) {
  write_env("varnex/sandbox:test", registry_);
  // The unpacked and the compressed size are added up: 12 + 3.5 gives the 16.5 GB in the refusal
  // below, against 1073741824 free bytes shown as 1.0 GB.
  store("selected_image_size_gb", 12);
  store("selected_image_compressed_size_gb", 3.5);
  free_disk_bytes("1073741824");  // 1 GiB free

  const Answer answer = call("start_image_pull_from_env");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error_text(),
            "Insufficient disk space to pull image 'varnex/sandbox:test'. Total required: 16.5 GB. Available: 1.0 "
            "GB. Please free up disk space and try again.");
  // No progress event, no pull in the log and no image in the engine: the check comes before the
  // download.
  EXPECT_EQ(rec_.webview->count("pull-progress"), 0u);
  EXPECT_FALSE(logged("[ImageManager] Sequential pull"));
  EXPECT_FALSE(client().inspect_image(registry_ + "/varnex/sandbox:test").ok());

  // Enough room: the same command starts the pull and answers with the stored setup instance identifier.
  free_disk_bytes("107374182400");
  const Answer started = call("start_image_pull_from_env");
  ASSERT_TRUE(started.ok) << started.error_text();
  EXPECT_EQ(started.value["image_id"], "varnex/sandbox:test");
  auto stored_id = utils::store_get(rec_.app, "setup_instance_id");
  ASSERT_TRUE(stored_id.ok() && *stored_id);
  // The first star opens the Result, the second the optional inside it, leaving the stored JSON
  // value.
  EXPECT_EQ(started.value["setup_instance_id"], **stored_id);
  // 107374182400 bytes are 100 times 1024 cubed, hence 100.0 GB.
  EXPECT_TRUE(logged("[ImageManager] Disk space check passed: 100.0 GB available, 16.5 GB required"));
  // Waiting for the end keeps the pull from running on into the tear-down.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return logged("[ImageManager] Pull COMPLETE for 'varnex/sandbox:test'"); }, 120s));
}

// Only the form of the reference is judged: a well-formed name gets the same answer whether or not
// the engine has the image, while a malformed one is refused with its text quoted.
TEST_F(ImageSetupRuntimeTest, ValidateWorkspaceImageForAPresentAnAbsentAndAMalformedReference) {
  // Brings the image into the engine, so that the first row is a true case of presence.
  pull(client());
  struct Case {
    const char* what;
    std::string image;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"present in the engine", registry_ + "/varnex/sandbox:test", true, "Validation skipped on Windows"},
      {"absent from the engine", registry_ + "/varnex/absent:1", true, "Validation skipped on Windows"},
      {"query text in the name", "varnex/sandbox:test&fromSrc=http://evil", false,
       "Invalid image reference \"varnex/sandbox:test&fromSrc=http://evil\": not a container image name "
       "(registry/name:tag)"},
      {"a line break", "varnex/sandbox\n[ImageManager] forged", false,
       "Invalid image reference \"varnex/sandbox\\n[ImageManager] forged\": not a container image name "
       "(registry/name:tag)"},
  };
  for (const auto& c : cases) {
    const Answer answer = call("validate_workspace_image", {{"dockerImageId", c.image}});
    EXPECT_EQ(answer.ok, c.ok) << c.what;
    // On refusal the error text is compared instead of the value. The line break in the last row
    // has to come back as a backslash and an n, not as a real break.
    EXPECT_EQ(answer.ok ? answer.value.get<std::string>() : answer.error_text(), c.text) << c.what;
  }
  // Refused names must not reach the log as they came: a raw line break would start a line that
  // looks like one of the image manager's own.
  EXPECT_FALSE(logged("Validating workspace image: varnex/sandbox:test&"));
  EXPECT_FALSE(logged("\n[ImageManager] forged"));
}

// A registry that refuses anonymous pulls with 401 as the only tier: the task reports `image-pull-error`, the
// failure classed `auth`, without retrying.
TEST_F(ImageSetupRuntimeTest, ARegistryRefusingWith401EndsInAnImagePullErrorOfClassAuth) {
  const auto htpasswd = base_ / "htpasswd";
  std::ofstream(htpasswd) << kHtpasswd;
  // Serves the same images as the ordinary test registry but asks for credentials, which the pull
  // does not have.
  const std::string locked = start_registry(base_ / "locked-registry", images(), {.push = false, .htpasswd = htpasswd});
  ASSERT_FALSE(locked.empty());
  services::ImagePullOptions only_gateway;
  // Leaves the gateway's registry as the only tier, so the failure reported can only come from the
  // locked one.
  only_gateway.tiers = [](const std::optional<std::string>& gateway) {
    return std::vector<std::string>{gateway.value_or("")};
  };
  // The options go in when the rows are built, so the table has to be made again before the call.
  table_ = CommandTable(image_pull_rows(only_gateway));
  write_env("varnex/sandbox:test", locked);

  const Answer answer = call("start_image_pull_from_env");
  // The command still succeeds, because the refusal happens later in the background pull and
  // reaches the page as an event.
  ASSERT_TRUE(answer.ok) << answer.error_text();
  ASSERT_TRUE(testing_support::eventually([&] { return rec_.webview->count("image-pull-error") == 1; }, 120s));
  const auto error = rec_.webview->last_payload("image-pull-error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["exit_code"], 1);
  EXPECT_NE((*error)["error_message"].get<std::string>().find("no basic auth credentials"), std::string::npos) << error->dump();
  EXPECT_TRUE(logged("[ImageManager] Classified failure reason='auth'"));
  // Means something only after the error event has arrived; earlier, a retry might still have been
  // to come.
  EXPECT_FALSE(logged("retrying after"));
  EXPECT_TRUE(logged("[DiskSnapshot] reason=image_pull_other_failure"));
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
