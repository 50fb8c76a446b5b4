// One run of the setup pipeline with the real pipeline state, settings store, signed-in user and image choice
// commands; the runtime's own steps (health, the virtual machine, the gateway request) are scripted here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/eventually.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/setup/handle_image_selection.h"
#include "desktop/src/commands/setup/setup_run.h"
#include "desktop/src/commands/user_info.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/power/testing/counting_facility.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/otlp.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;

// The health that leads a run into branch A: the machine and the .env file are in order, and the
// two needs flags keep their defaults.
SetupHealth complete_health() {
  SetupHealth h;
  h.vm_runtime_installed = h.vm_exists = h.env_file_valid = h.setup_complete = true;
  return h;
}
// Leads into branch B: the runtime is installed but vm_exists keeps its default, so the run has to
// set the machine up before it can ask for a gateway.
SetupHealth needs_vm_health() {
  SetupHealth h;
  h.vm_runtime_installed = h.needs_vm_setup = true;
  return h;
}
// Leads into branch C: the machine exists, so the run brings it up with ensure_vm, skips vm_setup
// and goes on to the gateway request.
SetupHealth needs_gateway_health() {
  SetupHealth h;
  h.vm_runtime_installed = h.vm_exists = h.needs_gateway = true;
  return h;
}

// Fixture for whole runs. pipeline_ calls the real run_pipeline with ops_, and the scripted steps
// in ops_ answer from the fields below. A test therefore sets health_, the results or the store
// first, lets a run go, and then reads what reached the webview, the log, attempts_ and
// recreated_. Tests call pipeline_->run for a run that has ended when the call returns, or
// spawn_if_idle for one that goes on beside the test.
class SetupRunTest : public ::testing::Test {
 protected:
  SetupRunTest() {
    utils::reset_stores_for_testing();
    // The steps capture this and read the result fields when they are called, so a test can change
    // health_ or a result between two runs without installing the step again.
    ops_.health_check = [this](const AppHandle&) -> Result<SetupHealth> {
      ++health_checks_;
      return health_;
    };
    ops_.ensure_vm = [this](const AppHandle&) {
      ++ensures_;
      return ensure_result_;
    };
    ops_.vm_setup = [this](const AppHandle&) { return vm_setup_result_; };
    ops_.preload_images = [](const AppHandle&) { return local_runtime::PreloadOutcome{}; };
    // Records the request before choosing the result, so failed attempts count too. Results are
    // taken from the front of gateway_results_, and an empty queue means success: with {500, ok}
    // the first call fails, the second succeeds, and so would a third.
    ops_.gateway_and_pull = [this](const AppHandle&, const std::string& image, bool gpu, const std::string& name) {
      std::lock_guard lock(mutex_);
      attempts_.push_back({image, gpu, name});
      if (gateway_results_.empty()) return Status();
      Status next = gateway_results_.front();
      gateway_results_.pop_front();
      return next;
    };
    ops_.recreate_gateway = [this](const AppHandle&,
                                   const RuntimeInstanceRequest& r) -> Result<varnex_api::GatewayResponseData> {
      // Recorded before the failure check, so a re-creation that fails still shows up in
      // recreated_.
      recreated_.push_back(r);
      if (!recreate_ok_) return err(std::string("gateway down"));
      varnex_api::GatewayResponseData data;
      data.connection_id = "conn-7";
      return data;
    };
    // Each call yields a new name, "ana Desktop 100", then "ana Desktop 101", so two equal names
    // in a row would mean that a run had reused one.
    ops_.generate_instance_name = [this] { return "ana Desktop " + std::to_string(100 + names_++); };
    // Replaces the two-second pause between gateway attempts; three attempts contain two pauses,
    // about 40 ms here instead of four seconds.
    ops_.retry_pause = 20ms;
    rec_.app.state().manage(users_);
    rec_.app.state().manage(pipeline_);
    rec_.app.state().manage(power_);
  }
  // The run works with ops_ and the other members through this, so it has to be over before they
  // are destroyed.
  ~SetupRunTest() override {
    // Ended first, because a run that waits for a sign-in or an image would not finish by itself
    // and the wait below would use up its 20 seconds.
    pipeline_->end_current_run();
    EXPECT_TRUE(pipeline_->wait_until_idle(std::chrono::steady_clock::now() + 20s));
    utils::reset_stores_for_testing();
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
  }

  // A sign-in starts a run of its own when none is claimed; the tests that sign in before they run one let it
  // end first and start from a clean record.
  void sign_in_before_runs() {
    // An ASSERT in a helper leaves just the helper, so the calling test goes on after a failure
    // here, with the failure recorded.
    ASSERT_TRUE(store_user_info(rec_.app, *users_, UserInfo{"tok-secret", "ana@example.com", "user-1", {}, {}, {}}).ok());
    // The records may be cleared only after the run has ended; a run still going would add its
    // events to the lists just emptied.
    ASSERT_TRUE(pipeline_->wait_until_idle(std::chrono::steady_clock::now() + 20s));
    rec_.webview->clear();
    cap_.sink().clear();
    attempts_.clear();
    recreated_.clear();
    // ensures_ and names_ are not reset, so instance names go on counting from the sign-in run and
    // tests compare names with each other instead of with a fixed number.
    health_checks_ = 0;
  }
  // The same sign-in without the wait and the clearing, for tests in which a run is already
  // waiting for the user or in which the run started by the sign-in is the one looked at.
  void sign_in() {
    ASSERT_TRUE(store_user_info(rec_.app, *users_, UserInfo{"tok-secret", "ana@example.com", "user-1", {}, {}, {}}).ok());
  }
  void store(const std::string& key, json value) { ASSERT_TRUE(utils::store_set(rec_.app, key, std::move(value))); }
  // The phase names in the order the page received them since the webview was last cleared.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : rec_.webview->payloads_of("setup-phase")) out.push_back(p.at("phase"));
    return out;
  }
  // Counts messages that contain the text since the sink was last cleared; a message with the text
  // in it twice counts once.
  std::size_t logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }
  // Polls for up to 20 seconds until the text has been logged at least so many times. More matches
  // also pass, so tests that need an exact number compare logged() afterwards.
  bool wait_logged(std::string_view text, std::size_t times = 1) {
    return eventually([&] { return logged(text) >= times; }, 20s);
  }

  // What one call of gateway_and_pull was given.
  struct Attempt {
    std::string image;
    bool gpu;
    std::string name;
  };

  // Members are built in this order and destroyed in reverse. The directory must exist before
  // LOCALAPPDATA can point to it, and both come before the application, so that the store is
  // opened inside the temporary directory.
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  log::ScopedCapture cap_;
  utils::testing::RecordingApp rec_;
  // Declared before pipeline_, whose callback reads it, and therefore destroyed after it.
  SetupRunOps ops_;
  std::shared_ptr<UserInfoState> users_ = std::make_shared<UserInfoState>();
  // The callback reads ops_ when a run starts, so a step replaced in a test body, as in
  // ChoiceGoneBeforeTheAttempt, takes effect in the next run.
  std::shared_ptr<services::SetupPipeline> pipeline_ = std::make_shared<services::SetupPipeline>(
      [this](const AppHandle& app, std::stop_token stop) { return run_pipeline(app, stop, ops_); });
  std::shared_ptr<power::testing::CountingFacility> keep_awake_ =
      std::make_shared<power::testing::CountingFacility>();
  std::shared_ptr<power::PowerActorHandle> power_ =
      std::make_shared<power::PowerActorHandle>(power::testing::spawn_counting_actor(keep_awake_));
  // The number of keep-awake assertions held at the moment; zero means that the computer may
  // sleep. It takes the actor as well as the facility, since requests pass through the actor
  // before they reach the facility.
  int held() const { return power::testing::settled_held(*power_, *keep_awake_); }
  // This and the two results below are what the scripted steps return. A default Status is a
  // success, so a test sets just the failures it wants.
  SetupHealth health_;
  Status ensure_result_;
  Status vm_setup_result_;
  std::mutex mutex_;
  std::deque<Status> gateway_results_;
  std::vector<Attempt> attempts_;
  std::vector<RuntimeInstanceRequest> recreated_;
  bool recreate_ok_ = true;
  // Atomic because a spawned run counts on its own thread while the test reads.
  std::atomic<int> health_checks_{0}, ensures_{0}, names_{0};
};

// The three branches after the health check, with the user signed in and an image chosen beforehand.
TEST_F(SetupRunTest, BranchesAfterTheHealthCheck) {
  // One run and all that it should leave behind. An empty error means that no error is recorded
  // and no setup-pipeline-error event is sent; latch_after is the state of the reprovision latch
  // once the run has ended.
  struct Case {
    const char* what;
    SetupHealth health;
    Status ensure;
    Status vm_setup;
    std::vector<std::string> phases;
    std::vector<json> completes;
    std::optional<std::string> error;
    std::size_t attempts;
    bool latch_after;
  };
  // Branch A ends with "ready" and no gateway attempt. Branch B alone sends lima-setup-complete,
  // for success and for failure, and a successful set-up leaves the latch on after the gateway
  // request. Branch C makes the same request without that event or the latch. A failed ensure_vm
  // or vm_setup stops the run before the gateway stage, hence zero attempts.
  const std::vector<Case> cases = {
      {"A: complete", complete_health(), {}, {}, {"ensuring_vm", "ready"}, {}, std::nullopt, 0, false},
      {"A: the VM does not come up", complete_health(), err(std::string("Docker daemon did not become ready")), {},
       {"ensuring_vm"}, {}, "Docker daemon did not become ready", 0, false},
      {"B: set up", needs_vm_health(), {}, {}, {"vm_setup", "region_discovery"},
       {json{{"success", true}, {"code", nullptr}}}, std::nullopt, 1, true},
      {"B: the set-up fails", needs_vm_health(), {}, err(std::string("Failed to import WSL distro: disk full")),
       {"vm_setup"},
       {json{{"success", false}, {"code", nullptr}, {"error_message", "Failed to import WSL distro: disk full"}}},
       "Failed to import WSL distro: disk full", 0, false},
      {"C: only the gateway is missing", needs_gateway_health(), {}, {}, {"ensuring_vm", "region_discovery"}, {},
       std::nullopt, 1, false},
  };
  // Stored before the sign-in, so that the run which the sign-in starts cannot stop to wait for an
  // image.
  store("selected_docker_image_id", "team/ws:1");
  store("selected_is_gpu", true);
  sign_in_before_runs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The webview and the attempts start empty for each case, but the log does not: the counts
    // after the loop add up over all five runs.
    rec_.webview->clear();
    attempts_.clear();
    // The successful branch B case leaves the latch on and lima_setup stored. Without this reset
    // the failing case after it would see both and miss its expected false and absent values.
    pipeline_->clear_reprovision_latch();
    (void)utils::store_delete(rec_.app, "lima_setup");
    health_ = c.health;
    ensure_result_ = c.ensure;
    vm_setup_result_ = c.vm_setup;
    pipeline_->run(rec_.app);
    EXPECT_EQ(phases(), c.phases);
    EXPECT_EQ(rec_.webview->payloads_of("lima-setup-complete"), c.completes);
    EXPECT_EQ(pipeline_->last_setup_error(), c.error);
    EXPECT_EQ(rec_.webview->count("setup-pipeline-error"), c.error ? 1u : 0u);
    // An ASSERT, since the element reads below need at least the expected number of attempts.
    ASSERT_EQ(attempts_.size(), c.attempts);
    if (c.attempts) {
      EXPECT_EQ(attempts_[0].image, "team/ws:1");
      EXPECT_TRUE(attempts_[0].gpu);
      // The name sent to the gateway is the one the run has put in the store, so both sides know
      // the instance by the same name.
      EXPECT_EQ(attempts_[0].name, *utils::store_get_string(rec_.app, "instance_name").value());
    }
    EXPECT_EQ(pipeline_->reprovision_active(), c.latch_after);
    // lima_setup is written as true after a set-up that succeeded; in the other cases the key is
    // absent, not false.
    const bool set_up = c.health.needs_vm_setup && c.vm_setup;
    EXPECT_EQ(utils::store_get(rec_.app, "lima_setup").value(), set_up ? std::optional<json>(true) : std::nullopt);
  }
  // Branch A never waits for the user or asks for a gateway.
  EXPECT_EQ(logged("stage=wait_auth"), 2u);  // the two runs of branches B and C
  // One failure of each kind is in the table, so each reason is logged once, and neither is
  // reported under the other's name.
  EXPECT_EQ(logged("[event] setup_stage result=fail reason=docker"), 1u);    // ensure_vm
  EXPECT_EQ(logged("[event] setup_stage result=fail reason=vm_setup"), 1u);  // lima_setup
}

// Branch A's gateway-owner check: the gateway is re-created only for another owner, with the stored parameters.
TEST_F(SetupRunTest, GatewayOwnerCheck) {
  health_ = complete_health();
  // Nobody is signed in yet. The check needs a user to compare with the owner, so it is skipped
  // and the run still completes.
  pipeline_->run(rec_.app);
  EXPECT_EQ(logged("[SetupPipeline] No auth info — skipping gateway ownership check"), 1u);
  sign_in_before_runs();  // its run: branch A, not complete
  // The webview was cleared after the sign-in run, so the phase count at the end of the test
  // starts from here.
  EXPECT_EQ(rec_.webview->count("setup-phase"), 0u);
  pipeline_->run(rec_.app);
  EXPECT_EQ(logged("[SetupPipeline] Setup not completed — skipping gateway ownership check"), 1u);
  // The check goes past its second condition only with this flag; after that the stored owner
  // decides.
  store("local_runtime_setup_complete", true);
  store("gateway_owner_user_id", "user-1");
  pipeline_->run(rec_.app);
  EXPECT_EQ(logged("[SetupPipeline] Gateway owner matches current user — no action needed"), 1u);
  EXPECT_TRUE(recreated_.empty());

  store("gateway_owner_user_id", "user-2");
  // The owner differs and no gateway_params are stored, so this run asks with the defaults: the
  // base image without a GPU.
  pipeline_->run(rec_.app);
  // Stored parameters replace the defaults in the next run. The scripted re-creation does not
  // update the stored owner, so user-2 still differs from the current user and the gateway is
  // asked for again.
  store("gateway_params", json{{"docker_image_id", "team/gpu:2"}, {"is_gpu", true}});
  recreate_ok_ = false;
  pipeline_->run(rec_.app);
  ASSERT_EQ(recreated_.size(), 2u);
  EXPECT_EQ(recreated_[0].docker_image_id, "varnex/sandbox:base");
  EXPECT_FALSE(recreated_[0].is_gpu);
  // The request names the user who is signed in, not the stored owner user-2.
  EXPECT_EQ(recreated_[0].owner_user_id, "user-1");
  EXPECT_EQ(recreated_[1].docker_image_id, "team/gpu:2");
  EXPECT_TRUE(recreated_[1].is_gpu);
  EXPECT_NE(recreated_[0].instance_name, recreated_[1].instance_name);
  EXPECT_EQ(logged("[SetupPipeline] Gateway recreated for user user-1 (connection_id: conn-7)"), 1u);
  EXPECT_EQ(logged("[SetupPipeline] Failed to recreate gateway: gateway down"), 1u);
  // Every run of branch A ends ready, whatever the check did.
  EXPECT_EQ(rec_.webview->count("setup-phase"), 8u);
  // The last re-creation failed, but that is only logged: it does not count as an error of the
  // set-up.
  EXPECT_FALSE(pipeline_->last_setup_error());
}

// Only an error with "status 500" in it is tried again: three attempts at most, two seconds (here: short) apart.
TEST_F(SetupRunTest, GatewayAttemptsRetryOnlyStatus500) {
  // results are handed out one for each attempt. The two event counts add up to the failed
  // attempts, the last one included even though nothing follows it.
  struct Case {
    const char* what;
    std::vector<Status> results;
    std::size_t attempts;
    std::optional<std::string> error;
    std::size_t http_500_events, other_events;
  };
  const Status e500 = err(std::string("Gateway request failed with status 500: upstream"));
  // In the three-500s case the third message differs from the others, which shows that the error
  // of the last attempt is the one kept. A success after a 500 leaves no error. "Status 500" shows
  // that the search for the text respects case.
  const std::vector<Case> cases = {
      {"500 then success", {e500, {}}, 2, std::nullopt, 1, 0},
      {"three 500s", {e500, e500, err(std::string("third: status 500"))}, 3, "third: status 500", 3, 0},
      {"capital S is not retried", {err(std::string("Status 500"))}, 1, "Status 500", 0, 1},
      {"another error", {err(std::string("Missing auth token. Please login."))}, 1,
       "Missing auth token. Please login.", 0, 1},
  };
  health_ = needs_gateway_health();
  // Needed before the sign-in: with this health the run started by the sign-in reaches the wait
  // for an image and would otherwise stay there.
  store("selected_docker_image_id", "team/ws:1");
  sign_in_before_runs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cap_.sink().clear();
    rec_.webview->clear();
    attempts_.clear();
    // Replaces whatever is left in the queue, so one case cannot hand its results to the next.
    gateway_results_.assign(c.results.begin(), c.results.end());
    pipeline_->run(rec_.app);
    ASSERT_EQ(attempts_.size(), c.attempts);
    // Each retry must ask under a fresh instance name. With a single attempt there is no pair and
    // the loop does nothing.
    for (std::size_t i = 1; i < attempts_.size(); ++i) EXPECT_NE(attempts_[i].name, attempts_[i - 1].name);
    EXPECT_EQ(pipeline_->last_setup_error(), c.error);
    EXPECT_EQ(logged("[event] setup_gateway_retry result=fail reason=http_500"), c.http_500_events);
    EXPECT_EQ(logged("[event] setup_gateway_retry result=fail reason=other"), c.other_events);
    // region_discovery when the stage begins and again after each pause.
    const std::vector<std::string> expected_phases(1 + (c.attempts - 1), "region_discovery");
    // Three attempts give "ensuring_vm" and then "region_discovery" three times; the first entry
    // belongs to the machine and is dropped before the comparison.
    std::vector<std::string> seen = phases();
    seen.erase(seen.begin());  // ensuring_vm
    EXPECT_EQ(seen, expected_phases);
  }
  EXPECT_EQ(logged("[event] setup_pipeline result=fail reason=other"), 1u);  // the last case only
}

// The image choice removed after the wait: the attempt fails at once without a retry.
TEST_F(SetupRunTest, ChoiceGoneBeforeTheAttempt) {
  health_ = needs_gateway_health();
  store("selected_docker_image_id", "team/ws:1");
  sign_in_before_runs();
  // The name is generated after the wait for an image has passed and before the attempt reads the
  // choice. Deleting the key inside this step puts the removal exactly between the two.
  ops_.generate_instance_name = [this] {
    (void)utils::store_delete(rec_.app, "selected_docker_image_id");
    return std::string("ana Desktop 100");
  };
  pipeline_->run(rec_.app);
  // The choice is read before the gateway step is called, so nothing is sent.
  EXPECT_TRUE(attempts_.empty());
  EXPECT_EQ(pipeline_->last_setup_error(), "No image selection found. Please select an image first.");
  EXPECT_EQ(logged("[event] setup_gateway_retry result=fail reason=other attempt=1 retryable=false"), 1u);
}

// A run that finds nobody signed in waits for the sign-in and then for the choice, without a keep-awake
// assertion; the commands that end the waits start no second run.
TEST_F(SetupRunTest, WaitsForSignInAndImageWithoutKeepAwake) {
  health_ = needs_gateway_health();
  pipeline_->spawn_if_idle(rec_.app);
  // The run is on another thread; only after this line is in the log is it certain that the run
  // has reached the wait and that held() tells about the wait.
  ASSERT_TRUE(wait_logged("[SetupPipeline] Waiting for auth (user login)..."));
  EXPECT_GE(keep_awake_->texts().size(), 1u);  // held for the health check and the VM
  EXPECT_EQ(held(), 0);
  // A wake-up with nobody signed in is only a reason to look again.
  pipeline_->notify_auth_available();
  // Time for a wrongly ended wait to show itself in the log; the absence of a line cannot be
  // waited for in another way.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logged("[SetupPipeline] Auth signal received — continuing"), 0u);

  // The waiting run still holds the claim, so this sign-in wakes it and does not start another.
  sign_in();
  ASSERT_TRUE(wait_logged("[SetupPipeline] Waiting for image selection..."));
  EXPECT_EQ(held(), 0);
  // A choice saved by the command ends the wait.
  auto saved = save_image_selection(rec_.app, *users_, {"team/ws:1", true, 12, 4.5});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The choice was the last thing the run waited for, so it can now end by itself.
  ASSERT_TRUE(pipeline_->wait_until_idle(std::chrono::steady_clock::now() + 20s));
  ASSERT_EQ(attempts_.size(), 1u);
  EXPECT_EQ(attempts_[0].image, "team/ws:1");
  // One start and one wait for the sign-in in the log prove that neither the sign-in nor the saved
  // choice began a second run.
  EXPECT_EQ(logged("[SetupPipeline] ===== Starting setup pipeline ====="), 1u);
  EXPECT_EQ(logged("[SetupPipeline] Waiting for auth (user login)..."), 1u);
  // Held again for the gateway stage after the waits, released at the end.
  EXPECT_GE(keep_awake_->texts().size(), 2u);
  EXPECT_EQ(held(), 0);
  EXPECT_FALSE(pipeline_->last_setup_error());
}

// A run ended from outside while it waits records nothing and takes no further step, even when the user signs
// in afterwards; the next run starts from its own health check.
TEST_F(SetupRunTest, AnEndedRunDoesNotResume) {
  health_ = needs_gateway_health();
  pipeline_->spawn_if_idle(rec_.app);
  ASSERT_TRUE(wait_logged("[SetupPipeline] Waiting for auth (user login)..."));
  // True because there was a run to end; the same call at the end of the test returns false
  // because there is none.
  EXPECT_TRUE(pipeline_->end_current_run());
  ASSERT_TRUE(pipeline_->wait_until_idle(std::chrono::steady_clock::now() + 20s));
  // Being ended from outside is not a failure, so no error is kept and the page is not told of
  // one.
  EXPECT_FALSE(pipeline_->last_setup_error());
  EXPECT_EQ(rec_.webview->count("setup-pipeline-error"), 0u);
  EXPECT_EQ(held(), 0);
  sign_in();  // starts a fresh run: the claim is free
  // Written straight to the store, past the command that would wake the run, so the notification
  // below has to do that in case the run is already waiting.
  store("selected_docker_image_id", "team/ws:1");
  pipeline_->notify_image_selected();
  // The attempt is recorded while the run is still going, so the claim must be free as well before
  // the checks below are made.
  ASSERT_TRUE(eventually([&] { return attempts_.size() == 1 && !pipeline_->pipeline_running(); }, 20s));
  // One check by the ended run and one by the fresh run: nothing was carried over.
  EXPECT_EQ(health_checks_.load(), 2);
  EXPECT_FALSE(pipeline_->end_current_run());
}

// Fixture for the image choice commands called through the dispatcher. The pipeline is real but
// its run merely counts, so these tests see whether a command starts a run and not what the run
// does.
class ImageSelectionTest : public ::testing::Test {
 protected:
  ImageSelectionTest() {
    utils::reset_stores_for_testing();
    rec_.app.state().manage(users_);
    rec_.app.state().manage(pipeline_);
  }
  ~ImageSelectionTest() override {
    // A run still going would increment runs_ after the member is gone.
    EXPECT_TRUE(pipeline_->wait_until_idle(std::chrono::steady_clock::now() + 20s));
    utils::reset_stores_for_testing();
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
  }
  // Sends one command as the main window would and blocks until it answers. After 30 seconds
  // without an answer the test fails, and the caller gets a failure "no answer" to go on with.
  Answer call(const std::string& name, json arguments = json::object()) {
    // The channel's callback holds a copy, and setting the copy wakes the wait on this one,
    // whichever thread the answer comes from.
    tasks::OneShot<Answer> answered;
    CommandCall c{name, std::move(arguments), rec_.app, CallingWindow{"main"},
                  AnswerChannel(name, [answered](Answer a) { answered.set(std::move(a)); })};
    EXPECT_TRUE(invoke_handler(table_, std::move(c))) << name;
    auto answer = answered.wait_for(30s);
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    return answer.value_or(Answer::failure("no answer"));
  }
  // The arguments under the names the page uses. The sizes are json values, so a test can send an
  // integer as well as a fraction.
  static json choice(const std::string& image, bool gpu, json size, json compressed) {
    return json{{"dockerImageId", image}, {"isGpu", gpu}, {"sizeGb", size}, {"compressedSizeGb", compressed}};
  }
  std::optional<json> stored(const char* key) { return utils::store_get(rec_.app, key).value(); }

  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  log::ScopedCapture cap_;
  utils::testing::RecordingApp rec_;
  std::shared_ptr<UserInfoState> users_ = std::make_shared<UserInfoState>();
  std::atomic<int> runs_{0};
  std::shared_ptr<services::SetupPipeline> pipeline_ =
      std::make_shared<services::SetupPipeline>([this](const AppHandle&, std::stop_token) {
        ++runs_;
        return Status();
      });
  CommandTable table_{image_selection_rows()};
};

TEST_F(ImageSelectionTest, SavingNeedsASignedInUserAndStartsARun) {
  // Nobody signed in: refused, nothing written, no run.
  Answer a = call("save_image_selection", choice("team/ws:1", false, 12, 4.5));
  EXPECT_EQ(a.error_text(), "Missing auth token. Please login.");
  // The refusal comes before the first write, so not even an instance name is left behind.
  EXPECT_FALSE(stored("instance_name"));
  EXPECT_FALSE(stored("selected_docker_image_id"));
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_TRUE(cap_.sink().contains("[event] auth_missing_token result=fail reason=missing surface=image_selection"));

  ASSERT_TRUE(store_user_info(rec_.app, *users_, UserInfo{"tok", "ana@example.com", "user-1", {}, {}, {}}).ok());
  // The sign-in starts a run of its own. It has to end first: while it holds the claim, saving
  // would not start the second run expected below.
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1 && !pipeline_->pipeline_running(); }, 20s));
  a = call("save_image_selection", choice("team/ws:1", true, 12, 4.5));
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value, "Image selection saved: team/ws:1");
  const auto first_name = stored("instance_name");
  ASSERT_TRUE(first_name && first_name->is_string());
  EXPECT_EQ(stored("selected_docker_image_id"), json("team/ws:1"));
  EXPECT_EQ(stored("selected_is_gpu"), json(true));
  ASSERT_TRUE(stored("selected_image_size_gb")->is_number_float());  // 12 is kept as 12.0
  EXPECT_EQ(stored("selected_image_size_gb")->get<double>(), 12.0);
  EXPECT_EQ(stored("selected_image_compressed_size_gb")->get<double>(), 4.5);
  ASSERT_TRUE(eventually([&] { return runs_.load() == 2 && !pipeline_->pipeline_running(); }, 20s));
  EXPECT_TRUE(cap_.sink().contains("Size: 12 GB (compressed: 4.5 GB)"));

  // Saving again writes everything again with a new instance name (the names carry a random number: retry
  // until it differs, at most a few times).
  bool renamed = false;
  // An equal random name is possible but rare, so up to five saves are tried before the test
  // fails.
  for (int i = 0; i < 5 && !renamed; ++i) {
    ASSERT_TRUE(call("save_image_selection", choice("", false, 1, 1)).ok);
    renamed = stored("instance_name") != first_name;
  }
  EXPECT_TRUE(renamed);
  // The empty reference is stored as it came, and reads as no choice.
  EXPECT_EQ(stored("selected_docker_image_id"), json(""));
  EXPECT_TRUE(call("get_stored_image_selection").value.is_null());
}

// Only a text that is not empty is a choice, and only the boolean true means GPU; other values are
// read as no choice or as false, without an error.
TEST_F(ImageSelectionTest, StoredChoiceAsTheScreenReadsIt) {
  struct Case {
    const char* what;
    // An empty optional leaves the key out of the store, which is a different case from a stored
    // null.
    std::optional<json> image;
    std::optional<json> gpu;
    std::string answer;  // as the page receives it, key order included
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, "null"},
      {"a number", json(7), json(true), "null"},
      {"empty", json(""), json(true), "null"},
      {"gpu missing", json("team/ws:1"), std::nullopt, R"({"docker_image_id":"team/ws:1","is_gpu":false})"},
      {"gpu null", json("team/ws:1"), json(nullptr), R"({"docker_image_id":"team/ws:1","is_gpu":false})"},
      {"gpu the text true", json("team/ws:1"), json("true"), R"({"docker_image_id":"team/ws:1","is_gpu":false})"},
      {"gpu true", json("team/ws:1"), json(true), R"({"docker_image_id":"team/ws:1","is_gpu":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both keys go first, or "gpu missing" would find the true that the case before it stored.
    for (const char* key : {"selected_docker_image_id", "selected_is_gpu"})
      ASSERT_TRUE(utils::store_delete(rec_.app, key));
    if (c.image) ASSERT_TRUE(utils::store_set(rec_.app, "selected_docker_image_id", *c.image));
    if (c.gpu) ASSERT_TRUE(utils::store_set(rec_.app, "selected_is_gpu", *c.gpu));
    const Answer a = call("get_stored_image_selection");
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.value.dump(), c.answer);
  }
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
