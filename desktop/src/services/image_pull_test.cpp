// The pull entry's checks (reference grammar, disk rule, stored figures) as tables, and the background task's
// retries and reports against the service stand-in playing the container engine.
#include "desktop/src/services/image_pull.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/service_process.h"
#include "common/text/formats.h"
#include "desktop/src/services/scripted_engine_testing.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/power/testing/counting_facility.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Each refused text breaks one rule. The tag of 129 characters and the name of 256 are both well
// under the 512 limit for the whole reference, so the first is stopped by the grammar and the
// second by the name length check.
TEST(ImageReferences, GrammarAndLength) {
  struct Case {
    std::string reference;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"team/app:1.2", true},
      {"app", true},
      {"127.0.0.1:15002/library/varnex/sandbox:test", true},
      {"localhost:5000/a/b__c-d.e", true},
      {"reg.example/team/app@sha256:" + std::string(64, 'a'), true},
      {"reg.example/team/app:v1@sha256:" + std::string(64, 'b'), true},
      {"", false},
      {"team/app:1&fromSrc=http://evil.example&repo=x", false},
      {"team/app:1\n[ImageManager] forged line", false},
      {"Team/App:1", false},
      {"team/app:", false},
      {":1", false},
      {"team//app", false},
      {"team/app:" + std::string(129, 't'), false},
      {"team/" + std::string(251, 'a'), false},  // a name of 256 characters
      {"team/" + std::string(250, 'a'), true},
      {"-team/app", false},
      {"team/app:1 ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_image_reference(c.reference).ok(), c.ok) << text::debug_text(c.reference);
  // The text is shown escaped and shortened, never raw.
  auto refused = validate_image_reference("a\nb" + std::string(200, 'x'));
  ASSERT_FALSE(refused);
  // The line break is the second character, inside the 80 bytes that are shown, so only escaping
  // can remove it.
  EXPECT_EQ(refused.error().find('\n'), std::string::npos);
  // The input alone has 203 bytes, so a message that quoted it uncut would break this bound.
  EXPECT_LT(refused.error().size(), 200u);
}

TEST(ImageReferences, RegistryNames) {
  struct Case {
    std::string registry;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"docker.io", true},
      {"127.0.0.1:15002/library", true},
      {"reg.example/", true},
      {"reg.example/a/b", true},
      {"http://reg.example", false},
      {"reg.example?x=1", false},
      {"reg example", false},
      {"reg.example/Lib", false},
      {std::string(256, 'r'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_registry_name(c.registry).ok(), c.ok) << text::debug_text(c.registry);
}

// Gives each test an empty store in a temporary folder. The two aliases below reuse it under
// separate suite names.
class StoreFixture : public ::testing::Test {
 protected:
  // The members are built before this body runs, so LOCALAPPDATA already points at the temporary
  // folder when the stores are reset. The destructor's body likewise runs while the redirection is
  // still in place.
  StoreFixture() { utils::reset_stores_for_testing(); }
  ~StoreFixture() override { utils::reset_stores_for_testing(); }
  // ASSERT_TRUE leaves only this helper when it fails; the test that called it is marked failed
  // but carries on.
  void store(const std::string& key, json value) { ASSERT_TRUE(utils::store_set(rec_.app, key, std::move(value)).ok()); }

  // Declared before lad_, which takes its path, and therefore destroyed after it.
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  utils::testing::RecordingApp rec_;
  log::ScopedCapture cap_;
};

using StoredFigures = StoreFixture;

// The sums behind the table: 12 + 3.5 + 1 = 16.5 and 3.5 × 2^30 = 3758096384. A compressed size
// stored as text counts as 0 in the required space, 12.5 + 0 + 1 = 13.5, yet gives no expected
// download. At 1e300 the added 2 vanishes in a double's precision, and the byte count stops at the
// largest int64.
TEST_F(StoredFigures, RequiredSpaceAndExpectedDownloadSize) {
  struct Case {
    const char* what;
    std::optional<json> size, compressed;
    std::optional<double> required;
    std::optional<std::int64_t> expected_bytes;
  };
  const std::vector<Case> cases = {
      {"both numbers", json(12), json(3.5), 16.5, 3758096384},
      {"compressed missing", json(12), std::nullopt, 13.0, std::nullopt},
      {"size as text", json("12"), json(1), std::nullopt, 1073741824},
      {"compressed as text", json(12.5), json("1"), 13.5, std::nullopt},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"huge compressed size", json(1), json(1e300), 1e300 + 2, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    // Without this, a case that stores only one figure, or none, would read what the case before
    // it left.
    ASSERT_TRUE(utils::store_clear(rec_.app).ok());
    if (c.size) store("selected_image_size_gb", *c.size);
    if (c.compressed) store("selected_image_compressed_size_gb", *c.compressed);
    EXPECT_EQ(required_disk_space_gb(rec_.app), c.required) << c.what;
    EXPECT_EQ(expected_download_size_bytes(rec_.app), c.expected_bytes) << c.what;
  }
}

using PullEntry = StoreFixture;

// Runs pull_image as far as the disk rule lets it go. The 19.96 case shows that the comparison
// uses unrounded figures, as its message prints 20.0 twice, and the last case shows that no
// required size means no query.
TEST_F(PullEntry, DiskRuleBeforeAnyPull) {
  struct Case {
    const char* what;
    std::optional<double> required, available;
    std::string error;  // empty: started
    int queries;
  };
  const std::vector<Case> cases = {
      {"equal figures pass", 20.0, 20.0, "", 1},
      {"just below, both shown as 20.0", 20.0, 19.96,
       "Insufficient disk space to pull image 'team/app:1'. Total required: 20.0 GB. Available: 20.0 GB. Please "
       "free up disk space and try again.",
       1},
      {"unknown free space", 20.0, std::nullopt, "Could not determine available disk space", 1},
      {"no required size, no query", std::nullopt, std::nullopt, "", 0},
  };
  auto backend = std::make_shared<power::testing::CountingFacility>();
  auto actor = std::make_shared<power::PowerActorHandle>(power::testing::spawn_counting_actor(backend));
  // pull_image looks the power actor up in the application state, so it has to be there before the
  // first call.
  rec_.app.state().manage(actor);
  for (const auto& c : cases) {
    // Empties the record so that the counts belong to one case. The wait for the task's error
    // further down is the other half: it keeps a late event from landing in the next case.
    rec_.webview->clear();
    int queries = 0;
    ImagePullOptions options;
    // Answers absent, since an image already present would end the call before the disk rule.
    options.image_present = [](const std::string&) { return false; };
    options.available_disk_gb = [&] {
      ++queries;
      return c.available;
    };
    options.tiers = [](const std::optional<std::string>&) { return std::vector<std::string>{}; };
    const Status started = pull_image(rec_.app, "team/app:1", "", "env", c.required, options);
    EXPECT_EQ(queries, c.queries) << c.what;
    // Holds even for a started pull whose task may still be running, because the guard is a local
    // of pull_image.
    EXPECT_EQ(power::testing::settled_held(*actor, *backend), 0) << c.what << ": the keep-awake ends with the call";
    if (c.error.empty()) {
      ASSERT_TRUE(started) << c.what << ": " << started.error();
      EXPECT_EQ(rec_.webview->payloads_of("pull-progress").at(0)["status"], "preparing") << c.what;
      // The empty tier list fails the task at once, without a retry.
      ASSERT_TRUE(testing_support::eventually([&] { return rec_.webview->count("image-pull-error") == 1; }, 10s));
      EXPECT_EQ(rec_.webview->last_payload("image-pull-error")->at("error_message"),
                "No registries configured for pull");
    } else {
      ASSERT_FALSE(started) << c.what;
      EXPECT_EQ(started.error(), c.error) << c.what;
      // The first progress event is sent after the disk check, so a refused pull must not have
      // sent one.
      EXPECT_EQ(rec_.webview->count("pull-progress"), 0u) << c.what;
    }
  }
  // The first case's text is enough: the guard is taken before the presence and disk checks, with
  // the trigger and the image in its description.
  EXPECT_EQ(backend->texts().front(), "Varnex: Pulling Docker image: trigger=env image=team/app:1");
}

TEST_F(PullEntry, HostileReferencesAreRefusedBeforeTheEngineAndTheLog) {
  bool asked = false;
  ImagePullOptions options;
  // Notes that it was asked and answers present in one expression. Both names must be checked
  // before this is reached, which the flag being false at the end proves.
  options.image_present = [&](const std::string&) { return asked = true; };
  auto refused = pull_image(rec_.app, "team/app&fromSrc=x\nforged", "", "env", std::nullopt, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Invalid image reference \"team/app&fromSrc=x\\nforged\"", 0), 0u) << refused.error();
  // The image is valid this time, so the refusal can only come from the registry check.
  refused = pull_image(rec_.app, "team/app:1", "reg.example?fromSrc=x", "env", std::nullopt, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Invalid image registry", 0), 0u) << refused.error();
  EXPECT_FALSE(asked);
  // This line quotes both names unescaped, so it may only be written after both have passed.
  EXPECT_FALSE(cap_.sink().contains("pull_image() called"));
  // The refusal itself is logged, but with the line break escaped, so no log line can begin with
  // the forged text.
  EXPECT_FALSE(cap_.sink().contains("\nforged"));
}

TEST(ImageServiceHandle, FirstHandleStays) {
  log::ScopedCapture cap;
  // The slot belongs to the process, so a handle left by another test would make the first call
  // below a duplicate. The reset at the end keeps this test's application from outliving it there.
  reset_image_service_app_handle_for_tests();
  utils::testing::RecordingApp first, second;
  init_app_handle(first.app);
  init_app_handle(second.app);
  auto kept = image_service_app_handle();
  ASSERT_TRUE(kept);
  // The slot returns a copy of the handle, so identity is checked by the address of the state
  // behind it.
  EXPECT_EQ(&kept->state(), &first.app.state());
  EXPECT_TRUE(cap.sink().contains("[ImageManager] init_app_handle called more than once — ignoring duplicate"));
  reset_image_service_app_handle_for_tests();
}

// ---- the background task against the scripted engine ----

json engine_error(const std::string& message) { return {{"status", 500}, {"json", {{"message", message}}}}; }

// Runs the task's body against a scripted engine, with delays of milliseconds and a presence check
// that the test controls and records.
class BackgroundPullTest : public testing_support::ServiceSuite {
 protected:
  void SetUp() override {
    service_->reset();
    engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
    options_.pull.connect = [this]() -> Result<docker::DockerClient> { return engine_->client(); };
    options_.pull.available_disk_gb = []() -> std::optional<double> { return 12.5; };
    options_.pull.emit_interval = 0ms;
    // Two delays, as in the defaults, so the limit of three attempts is the same as outside the
    // tests.
    options_.retry_delays = {10ms, 20ms};
    // Records every name asked for, so a test can check both how often the task looked and that it
    // used the full name.
    options_.image_present = [this](const std::string& name) {
      presence_asked_.push_back(name);
      return present_after_wait_;
    };
  }
  // Scripts the engine's replies to the image create request, one for each attempt in turn.
  void create_answers(const std::vector<json>& answers) const {
    service_->script({{"method", "POST"}, {"path", "/v1.41/images/create"}, {"responses", answers}});
  }
  std::size_t creates() const { return engine_->requests("/v1.41/images/create").size(); }
  // Calls the body directly on the test's thread instead of through pull_image, so everything has
  // been reported when it returns. The tier and the gateway have different names, so a test can
  // tell which of them a result is credited to.
  void run(const std::string& trigger) {
    background_pull_task({rec_.app, "team/app:1", {"reg.example"}, std::nullopt, "gw.example", trigger},
                         telemetry::EventTimer::start("image_pull", {}), options_);
  }
  std::size_t lines_with(const std::string& text) {
    std::size_t n = 0;
    // Each message adds 1 when it contains the text, however often the text occurs in it.
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<engine_script::ScriptedEngine> engine_;
  utils::testing::RecordingApp rec_;
  ImagePullOptions options_;
  bool present_after_wait_ = false;
  std::vector<std::string> presence_asked_;
  log::ScopedCapture cap_;
};

const std::string kRefused = "Get \"http://reg.example/v2/\": dial tcp 127.0.0.1:1: connect: connection refused";

// The numbers at the end of the three errors tell the attempts apart, so the report can be shown
// to carry the last error and not the first.
TEST_F(BackgroundPullTest, ThreeNetworkFailuresRetryTwiceThenReportTheLastError) {
  create_answers({engine_error(kRefused + " (1)"), engine_error(kRefused + " (2)"), engine_error(kRefused + " (3)")});
  run("env");
  EXPECT_EQ(creates(), 3u);
  EXPECT_EQ(lines_with("[ImageManager] sequential_pull attempt 1/3 failed with reason='network'"), 1u);
  EXPECT_EQ(lines_with("[ImageManager] sequential_pull attempt 2/3 failed with reason='network'"), 1u);
  // The retry line is written only when a wait follows, and after the third failure there is none.
  EXPECT_EQ(lines_with("attempt 3/3"), 0u);
  // Asked once after each of the two waits. There is no question before the first attempt because
  // the lane was free and the task didn't have to wait for it.
  EXPECT_EQ(presence_asked_, (std::vector<std::string>{"gw.example/team/app:1", "gw.example/team/app:1"}));
  const auto error = rec_.webview->last_payload("image-pull-error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["exit_code"], 1);
  EXPECT_NE((*error)["error_message"].get<std::string>().find("(3)"), std::string::npos) << error->dump();
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] Classified failure reason='network'"));
}

// The first attempt fails, and the check after the 10 ms wait then finds the image, so no second
// create request goes out. The completion line names the gateway although the tier list holds only
// "reg.example".
TEST_F(BackgroundPullTest, AnImageThatTurnsUpDuringTheWaitCountsAsServedByTheGateway) {
  create_answers({engine_error(kRefused)});
  present_after_wait_ = true;
  run("env");
  EXPECT_EQ(creates(), 1u);
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] Image 'gw.example/team/app:1' became present during retry backoff"));
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] Pull COMPLETE for 'team/app:1' via 'gw.example'"));
  EXPECT_EQ(rec_.webview->count("image-pull-error"), 0u);
}

// One failing answer for each kind of error. None is classified as network, so the loop ends
// before its first wait and exactly one request is made.
TEST_F(BackgroundPullTest, FailuresThatAreNotNetworkAreReportedAtOnce) {
  struct Case {
    const char* what;
    std::string engine_text;
    std::string reason;
    std::string message_prefix;
    std::string snapshot;
  };
  const std::vector<Case> cases = {
      {"full disk", "write /var/lib/docker/tmp: no space left on device", "disk_full",
       "Insufficient disk space to extract image layers. The filesystem is full or has been remounted read-only. "
       "Free up disk space and try again. Original error: ",
       "image_pull_disk_full"},
      {"refused credentials", "unauthorized: authentication required", "auth", "", "image_pull_other_failure"},
      {"unknown image", "manifest for reg.example/team/app:1 not found", "other", "", "image_pull_other_failure"},
  };
  for (const auto& c : cases) {
    // A new script and engine for every case, so creates() counts that case's requests alone.
    service_->reset();
    engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
    rec_.webview->clear();
    create_answers({engine_error(c.engine_text)});
    run("env");
    EXPECT_EQ(creates(), 1u) << c.what;
    const auto error = rec_.webview->last_payload("image-pull-error");
    ASSERT_TRUE(error) << c.what;
    const std::string message = (*error)["error_message"];
    // An empty prefix matches at position 0 of any text, so this check bites only for the full
    // disk; the next one makes sure that the engine's own words are kept in every case.
    EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << c.what << ": " << message;
    EXPECT_NE(message.find(c.engine_text), std::string::npos) << c.what;
    EXPECT_TRUE(cap_.sink().contains("[ImageManager] Classified failure reason='" + c.reason + "'")) << c.what;
    EXPECT_TRUE(cap_.sink().contains("[DiskSnapshot] reason=" + c.snapshot)) << c.what;
  }
  // The log capture spans the whole test, so this one check covers all the cases.
  EXPECT_EQ(lines_with("retrying after"), 0u);
}

// Both runs fail with an error that isn't retried, which shows that the latch goes by the trigger
// and that a failed setup pull clears it too.
TEST_F(BackgroundPullTest, OnlyASetupPullEndsTheReprovisionLatch) {
  auto pipeline = std::make_shared<SetupPipeline>([](const AppHandle&, std::stop_token) -> Status { return {}; });
  rec_.app.state().manage(pipeline);
  for (const std::string trigger : {"env", "setup"}) {
    service_->reset();
    engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
    create_answers({engine_error("unauthorized: authentication required")});
    // Set again before each run, so both triggers start from an active latch.
    pipeline->set_reprovision_latch();
    run(trigger);
    EXPECT_EQ(pipeline->reprovision_active(), trigger != "setup") << trigger;
  }
  // The webview isn't cleared between the runs: one error from each, so clearing the latch doesn't
  // silence the report.
  EXPECT_EQ(rec_.webview->count("image-pull-error"), 2u);
}

// Two conditions meet here: an error recognised as an engine disconnect and a VM phase other than
// Idle. The phase stops the retry loop, and the two together suppress the error event.
TEST_F(BackgroundPullTest, AnEngineDisconnectDuringAVmOperationIsNotRetriedNorAnnounced) {
  create_answers({engine_error("client error (Connect): connection refused")});
  auto guard = services::vm_lifecycle(rec_.app)->begin_operation(services::VmPhase::Recovery);
  ASSERT_TRUE(guard);
  run("setup");
  // Released only after the run, because the task reads the phase while it works; ending the
  // operation earlier would turn this into an ordinary failure with an event.
  guard.reset();
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(rec_.webview->count("image-pull-error"), 0u);
  EXPECT_TRUE(cap_.sink().contains("(expected: concurrent vm_lifecycle phase=Recovery)"));
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] Suppressing image-pull-error event for trigger='setup'"));
}

}  // namespace
}  // namespace varnex::desktop::services
