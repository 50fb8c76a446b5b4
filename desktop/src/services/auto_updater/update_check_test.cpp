#include "desktop/src/services/auto_updater/update_check.h"

#include "common/log/log.h"
#include "common/telemetry/otlp.h"
#include "common/testing/eventually.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"
#include "desktop/src/services/auto_updater/status.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace varnex::desktop::services::auto_updater {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace ts = varnex::testing_support;

// The framework's updater as the service sees it: notes the release it is handed and feeds the chunks it is given.
struct FakeUpdater {
  std::mutex mutex;
  int builds = 0;
  std::optional<ApprovedUpdate> approved;  // the last release handed to it
  std::vector<std::size_t> chunks;  // lengths fed to the callback
  // Passed along with each chunk; nullopt plays a download whose length was not announced.
  std::optional<std::uint64_t> content_length;
  // Default-constructed it counts as success, so a test sets it just to make the install fail.
  Status install_result;
  int installs = 0;
};

class FakeClient : public UpdaterClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeUpdater> fake) : fake_(std::move(fake)) {}
  // Runs on the caller's thread and feeds all chunks before it returns the result, so a failing
  // install has been through its chunks too. The stop token is ignored: once called, this runs to
  // its end.
  Status download_and_install(const ApprovedUpdate& update, const ChunkCallback& on_chunk, std::stop_token) override {
    ++fake_->installs;
    fake_->approved = update;
    for (auto n : fake_->chunks) on_chunk(n, fake_->content_length);
    return fake_->install_result;
  }

 private:
  // Shared by the clients of one test, so the counts and the approved release outlive a client,
  // which is built anew for each install.
  std::shared_ptr<FakeUpdater> fake_;
};

// The program's log export for one test, with the service stand-in as the collector; finish() (or the end)
// sends what is pending and stops it.
class LogExport {
 public:
  // The three environment members are initialised before this body runs, so init_otlp_logs()
  // already sees them. With a null forwarder no sink is added.
  explicit LogExport(const std::string& collector) : endpoint_("OTLP_ENDPOINT", collector) {
    forwarder_ = telemetry::init_otlp_logs();
    if (forwarder_) log::add_sink(forwarder_);
  }
  ~LogExport() { finish(); }
  LogExport(const LogExport&) = delete;
  LogExport& operator=(const LogExport&) = delete;
  // May run twice, by an explicit call and again from the destructor; the second time the
  // forwarder is null and no sink is removed. The sink leaves the log first, so no new record goes
  // to an export that is shutting down.
  void finish() {
    if (forwarder_) log::remove_sink(forwarder_);
    forwarder_.reset();
    telemetry::shutdown_otlp_logs();
  }

 private:
  // The destructor's body runs before the members are destroyed, so the export is shut down while
  // these variables still hold.
  ts::ScopedEnv endpoint_;
  // Both switches are pinned, so the environment the tests run in does not decide whether the
  // export works.
  ts::ScopedEnv enable_{"ENABLE_OTLP", "1"};
  ts::ScopedEnv disable_{"DISABLE_OTLP", std::nullopt};
  std::shared_ptr<log::Sink> forwarder_;
};

class UpdateCheckTest : public ts::ServiceSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_->running());
    service_->reset();
    key_ = ts::build_update_key();
    UpdateSettings settings;
    settings.manifest_url = service_->url("/windows/v3/latest.json");
    settings.current_version = "3.0.17";
    // The public half of the key that signed_for() signs with.
    settings.public_key_base64 = ts::base64(key_.public_text());
    settings.timings.initial_delay = 0ms;
    // Far longer than a test runs, so a loop makes one cycle and then sits in its interval wait.
    // The exact fetch counts rest on this.
    settings.timings.interval = 1h;
    // By the doubling rule the waits after attempts 1 and 2 are 50 ms and 100 ms.
    settings.timings.retry_base = 50ms;
    settings.timings.flag_poll = 20ms;
    settings.timings.prompt_poll = 20ms;
    settings.timings.prompt_limit = 30s;
    settings.timings.manifest_timeout = 10s;
    // The service keeps its own copy of the settings, so every value must be set before this line.
    update_service_ = std::make_shared<UpdateService>(settings);
    rec_.app.state().manage(update_service_);
    rec_.app.state().manage(std::make_shared<AutoUpdaterState>());
    // The build function holds its own share of the fake, and each call wraps it in a new client;
    // that is how a test can tell builds from installs.
    rec_.app.state().manage(std::make_shared<UpdaterFacility>(UpdaterFacility{[fake = fake_]() {
      std::lock_guard lock(fake->mutex);
      ++fake->builds;
      return Result<std::shared_ptr<UpdaterClient>>(std::shared_ptr<UpdaterClient>(std::make_shared<FakeClient>(fake)));
    }}));
  }
  void TearDown() override {
    update_service_->stop();
  }

  // base64 of a signature over some bytes whose trusted comment names `version`.
  std::string signed_for(const std::string& version) {
    const auto file = dir_.path() / ("package-" + version);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // minisign_sign() reads it.
    std::ofstream(file) << "MZ " << version;
    return ts::base64(ts::minisign_sign(key_.secret_key, file, {.trusted_comment = "version:" + version}));
  }
  // `signed_version` makes a manifest that claims one version while its signature names another;
  // left out, the two agree. A `min_version` above the running 3.0.17 makes the offer a blocking
  // one.
  json manifest(const std::string& version, std::optional<std::string> min_version = std::nullopt,
                std::optional<std::string> signed_version = std::nullopt) {
    json m = {{"version", version},
              {"notes", "## Notes"},
              {"pubDate", "2026-12-01T00:00:00Z"},
              {"platforms",
               {{"windows-x86_64",
                 {{"url", service_->url("/windows/v3/packages/setup.exe")},
                  {"signature", signed_for(signed_version.value_or(version))}}}}}};
    if (min_version) m["minVersion"] = *min_version;
    return m;
  }
  void publish(const json& m) { service_->post("update/manifest", {{"manifest", m}}); }
  std::vector<json> statuses() { return rec_.webview->payloads_of("app-update-status"); }
  std::size_t manifest_gets() { return service_->get("requests?path=/windows/v3/latest.json").size(); }

  ts::TempDir dir_;
  ts::MinisignKeyPair key_;
  utils::testing::RecordingApp rec_;
  std::shared_ptr<FakeUpdater> fake_ = std::make_shared<FakeUpdater>();
  std::shared_ptr<UpdateService> update_service_;
};

TEST_F(UpdateCheckTest, APromptIsOfferedOnceAndItsAcceptanceInstallsWithProgressThatNeverFalls) {
  log::ScopedCapture capture;
  publish(manifest("3.1.0", "3.1.0"));
  fake_->content_length = 1000;
  // 100 chunks of 10 bytes make up the announced 1000, so each adds one percent and the last lands
  // exactly on 100.
  fake_->chunks.assign(100, 10);
  // Needs its own thread: the call does not return until the prompt wait and the install are over.
  std::thread manual([&] { check_for_update_now(rec_.app); });
  ASSERT_TRUE(rec_.webview->wait_for("app-update-status", 10s));
  // A second check while the first waits on the prompt does nothing but say so.
  check_for_update_now(rec_.app);
  EXPECT_TRUE(capture.sink().contains("[auto-updater] check_for_update_now: a check is already in progress, skipping"));
  const auto offered = statuses().at(0);
  EXPECT_EQ(offered, (json{{"phase", "available"}, {"currentVersion", "3.0.17"}, {"newVersion", "3.1.0"},
                           {"updateMode", "prompt"}, {"notes", "## Notes"}, {"blocking", true}}));
  // The waiting check polls for this every 20 ms (`prompt_poll`). The join below then guarantees
  // that the list of statuses is final.
  updater_state(rec_.app)->set_prompt_accepted(true);
  manual.join();

  const auto all = statuses();
  // The offer, at least two download reports and the completion; `reported` is therefore not empty
  // when its ends are read.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const json& s) { return s["phase"] == "available"; }), 1);
  EXPECT_EQ(all.back()["phase"], "complete") << "the terminal snapshot is the last one sent";
  std::uint32_t last = 0;
  std::vector<std::uint32_t> reported;
  // Leaves out the first status, the offer, and the last, the completion; everything between must
  // be a download report.
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    ASSERT_EQ(all[i]["phase"], "downloading") << all[i];
    const std::uint32_t p = all[i]["progress"]["percentage"];
    EXPECT_GE(p, last) << "percentages never fall";
    last = p;
    reported.push_back(p);
  }
  EXPECT_EQ(reported.front(), 0u);
  EXPECT_EQ(reported.back(), 100u);
  EXPECT_EQ(updater_state(rec_.app)->last_status()->phase, "complete");
  // The acceptance is used up by the check, so it does not carry over to a later offer.
  EXPECT_FALSE(updater_state(rec_.app)->prompt_accepted());
  EXPECT_EQ(fake_->installs, 1);
  ASSERT_TRUE(fake_->approved);
  EXPECT_EQ(fake_->approved->version, "3.1.0");
  EXPECT_EQ(fake_->approved->url, service_->url("/windows/v3/packages/setup.exe"));
  EXPECT_FALSE(update_service_->check_slot().taken());
  EXPECT_TRUE(capture.sink().contains("[update-telemetry] {\"event\":\"update_prompt_accepted\",\"platform\":"
                                      "\"windows-x86_64\",\"version\":\"3.1.0\"}"));
}

TEST_F(UpdateCheckTest, OutcomesOfOneCheck) {
  const std::string url = service_->url("/windows/v3/latest.json");
  // A major step from 3.0.17 leads to a forced reinstall, which hands the web interface the full
  // package's URL and signature from the two extra fields and installs nothing itself.
  auto force = manifest("4.0.0");
  force["platforms"]["windows-x86_64"]["installPackageUrl"] = service_->url("/windows/v3/packages/full.exe");
  force["platforms"]["windows-x86_64"]["installPackageSignature"] = signed_for("4.0.0");
  // Signed with the same key, but the trusted comment names 3.0.16, so the refusal comes from the
  // version and not from the key.
  auto force_old_package = force;
  force_old_package["platforms"]["windows-x86_64"]["installPackageSignature"] = signed_for("3.0.16");
  auto force_unsigned = force;
  force_unsigned["platforms"]["windows-x86_64"].erase("installPackageSignature");
  // The same entry under another platform's key: the manifest is valid and newer, yet the check
  // succeeds without a status.
  auto other_platform = manifest("3.1.0");
  other_platform["platforms"] = {{"linux-x86_64", other_platform["platforms"]["windows-x86_64"]}};
  // The padding alone is as long as the limit, so the text around it takes the body over.
  const std::string big = "{\"version\":\"3.1.0\",\"pad\":\"" + std::string(kMaxManifestBytes, 'x') + "\"}";

  struct Case {
    const char* what;
    // Exactly one of `published` and `raw` is set; the loop dereferences `raw` whenever
    // `published` is empty.
    std::optional<json> published;      // a manifest
    std::optional<std::string> raw;     // or a body text
    std::optional<json> stored;         // a status stored before the check
    // Compared as a prefix, so a parse error may go on with the parser's text and the quoted body.
    std::string error;                  // "" for success
    std::optional<json> broadcast;      // the one status sent, if any
  } cases[] = {
      {"up to date over a stored error", manifest("3.0.17"), {}, json{{"phase", "error"}, {"currentVersion", "3.0.17"}},
       "", json{{"phase", "idle"}, {"currentVersion", "3.0.17"}}},
      {"up to date over an offer", manifest("3.0.17"), {},
       json{{"phase", "available"}, {"currentVersion", "3.0.17"}, {"newVersion", "3.1.0"}}, "", std::nullopt},
      {"a hyphen suffix is not newer", manifest("3.0.17-hotfix"), {},
       json{{"phase", "dismissed"}, {"currentVersion", "3.0.17"}}, "",
       json{{"phase", "idle"}, {"currentVersion", "3.0.17"}}},
      {"force reinstall", force, {}, {}, "",
       json{{"phase", "available"}, {"currentVersion", "3.0.17"}, {"newVersion", "4.0.0"},
            {"updateMode", "force-reinstall"}, {"notes", "## Notes"},
            {"installPackageUrl", force["platforms"]["windows-x86_64"]["installPackageUrl"]},
            {"installPackageSignature", force["platforms"]["windows-x86_64"]["installPackageSignature"]},
            {"blocking", true}}},
      {"force reinstall without its signature", force_unsigned, {}, {},
       "No installPackageSignature in manifest for force-reinstall", std::nullopt},
      {"force reinstall signed for another version", force_old_package, {}, {},
       "The manifest's installPackageSignature does not hold for v4.0.0: the signature is for version 3.0.16 but the "
       "manifest offers 4.0.0",
       std::nullopt},
      {"claims 3.1.0, signed for 3.0.16", manifest("3.1.0", "3.1.0", "3.0.16"), {}, {},
       "The manifest's signature does not hold for v3.1.0: the signature is for version 3.0.16 but the manifest "
       "offers 3.1.0",
       std::nullopt},
      {"over 1 MiB", {}, big, {}, "Failed to read manifest response body: the body is over 1048576 bytes",
       std::nullopt},
      {"not a manifest", {}, std::string("<html>"), {}, "Failed to parse manifest JSON: ", std::nullopt},
      // Read by the version rule these would hide the update, or offer another one: refused, so it shows.
      {"a version with a leading letter", manifest("v3.0.18"), {}, {},
       "Failed to parse manifest JSON: the update manifest's version \"v3.0.18\" is not of the form X.Y.Z",
       std::nullopt},
      {"a version number over 32 bits", manifest("99999999999999999999.4.0"), {}, {},
       "Failed to parse manifest JSON: the update manifest's version \"99999999999999999999.4.0\" is not of the "
       "form X.Y.Z",
       std::nullopt},
      {"no entry for this platform", other_platform, {}, {}, "", std::nullopt},
  };
  // The cases share one application state, so a case whose outcome depends on the stored status
  // sets its own. An up-to-date result replaces a stored error or dismissal with idle but leaves
  // an offer standing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.webview->clear();
    if (c.stored) {
      updater_state(rec_.app)->publish(rec_.app, *read_update_status_argument(*c.stored));
      // Storing the status broadcast it as well; without this second clear it would be counted as
      // sent by the check.
      rec_.webview->clear();
    }
    if (c.published) publish(*c.published);
    else service_->post("update/manifest", {{"body", *c.raw}});
    // An empty stop token can never ask for a stop. No case here leads to a prompt wait, so the
    // check ends by itself on this thread.
    auto checked = check_for_update(rec_.app, {});
    if (c.error.empty()) {
      // googletest evaluates the streamed text just on failure, so a successful result is not
      // asked for its error.
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().substr(0, c.error.size()), c.error);
      // Leaves room for the 2048 quoted bytes of `kQuotedBodyBytes` and the message around them.
      EXPECT_LT(checked.error().size(), 3000u) << "a quoted body is cut";
    }
    const auto sent = statuses();
    if (c.broadcast) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], *c.broadcast);
    } else {
      EXPECT_EQ(sent.size(), 0u);
    }
  }
  // Stricter than counting installs: not even a client was built.
  EXPECT_EQ(fake_->builds, 0) << "no offer of these installs anything";

  // The scripted answer takes precedence over the manifest published last.
  service_->script({{"method", "GET"}, {"path", "/windows/v3/latest.json"}, {"status", 503}});
  auto failed = check_for_update(rec_.app, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Manifest fetch returned HTTP 503 Service Unavailable: " + url);
}

TEST_F(UpdateCheckTest, FailedInstallsReportOnlyWhenVisible) {
  fake_->install_result = err("signature: The signature verification failed");
  publish(manifest("3.0.18"));  // a patch step: silent
  auto silent = check_for_update(rec_.app, {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Update download/install failed: signature: The signature verification failed");
  EXPECT_EQ(statuses().size(), 0u) << "a silent run shows nothing";

  // A release that is not above the running version is nothing to install.
  const int installs = fake_->installs;
  // Called directly, because a check would end as up to date for 3.0.17 and never get this far.
  auto visible = perform_update(rec_.app, *read_update_manifest(manifest("3.0.17").dump()), false, std::nullopt, {});
  ASSERT_FALSE(visible);
  // `install_result` still holds the signature failure, so this different text shows that the
  // release was refused before the client ran.
  EXPECT_EQ(visible.error(), "Updater says no update available (manifest URL mismatch?)");
  EXPECT_EQ(fake_->installs, installs);
  const auto sent = statuses();
  // The silent run sent nothing, so both belong to the visible one. The first download report goes
  // out before the release is compared with the running version.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["phase"], "downloading");
  EXPECT_FALSE(sent[0].contains("blocking")) << "an absent blocking flag stays absent";
  // perform_update() is given no mode; a visible run reports itself as a prompt one.
  EXPECT_EQ(sent[1], (json{{"phase", "error"}, {"currentVersion", "3.0.17"}, {"newVersion", "3.0.17"},
                           {"updateMode", "prompt"}, {"notes", "## Notes"},
                           {"error", "Updater says no update available (manifest URL mismatch?)"}}));
}

TEST_F(UpdateCheckTest, ProgressIsReportedEveryFivePercentOrOnceWithoutALength) {
  publish(manifest("3.1.0"));
  auto m = *read_update_manifest(manifest("3.1.0").dump());
  auto percentages = [&] {
    std::vector<json> out;
    for (const auto& s : statuses())
      if (s["phase"] == "downloading") out.push_back(s["progress"]);
    return out;
  };
  // 3 %, 7 %, 9 %, then past the total.
  fake_->content_length = 100;
  fake_->chunks = {3, 4, 2, 95, 1};
  ASSERT_TRUE(perform_update(rec_.app, m, false, true, {}));
  // The totals run 3, 7, 9, 104, 105 of 100. The first chunk is reported although it adds just 3
  // percent; 7 is 4 above the last report and is dropped; 9 is 6 above and is sent. 104 is capped
  // at 100 percent while the byte count stays true, and 105 is sent again at 100. The opening
  // report has no total, since no chunk has announced one yet.
  EXPECT_EQ(percentages(), (std::vector<json>{{{"percentage", 0}, {"downloadedBytes", 0}, {"totalBytes", nullptr}},
                                              {{"percentage", 3}, {"downloadedBytes", 3}, {"totalBytes", 100}},
                                              {{"percentage", 9}, {"downloadedBytes", 9}, {"totalBytes", 100}},
                                              {{"percentage", 100}, {"downloadedBytes", 104}, {"totalBytes", 100}},
                                              {{"percentage", 100}, {"downloadedBytes", 105}, {"totalBytes", 100}}}));
  rec_.webview->clear();
  fake_->content_length = std::nullopt;
  fake_->chunks = {10, 10, 10};
  ASSERT_TRUE(perform_update(rec_.app, m, false, true, {}));
  // Without a total there is nothing to divide by, so the percentage stays 0; the first chunk is
  // reported and the next two, at 20 and 30 bytes, are not.
  EXPECT_EQ(percentages(), (std::vector<json>{{{"percentage", 0}, {"downloadedBytes", 0}, {"totalBytes", nullptr}},
                                              {{"percentage", 0}, {"downloadedBytes", 10}, {"totalBytes", nullptr}}}));
}

TEST_F(UpdateCheckTest, TheLoopRetriesAFailedCheckTwiceThenWaitsForTheNextCycle) {
  log::ScopedCapture capture;
  // Must exist before the loop starts, or the first events would miss the collector.
  LogExport otlp(service_->url());
  // Three failures use up `kCheckAttempts`, so the manifest published below is never served in
  // this cycle.
  service_->script({{"method", "GET"}, {"path", "/windows/v3/latest.json"}, {"status", 503}, {"times", 3}});
  publish(manifest("3.1.0", "3.1.0", "3.0.16"));
  auto loop = start_update_loop(rec_.app);
  ASSERT_TRUE(ts::eventually([&] { return capture.sink().contains("Check failed after 3 attempts"); }, 20s));
  std::vector<std::pair<log::Level, std::string>> events;
  for (const auto& r : capture.sink().records())
    if (r.message.starts_with("[event] update_check_result")) events.emplace_back(r.level, r.message);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, log::Level::Warn);
  EXPECT_EQ(events[1].first, log::Level::Warn);
  EXPECT_EQ(events[2].first, log::Level::Error);
  EXPECT_NE(events[2].second.find("attempt=3"), std::string::npos) << events[2].second;
  EXPECT_TRUE(capture.sink().contains("Check failed (attempt 1/3): Manifest fetch returned HTTP 503 Service Unavailable"));
  // The same three events reach the collector with their levels.
  otlp.finish();
  std::vector<std::string> exported;
  for (const auto& r : service_->get("otlp/logs"))
    if (r.value("body", "").find("[event] update_check_result") != std::string::npos)
      exported.push_back(r.value("severityText", ""));
  EXPECT_EQ(exported, (std::vector<std::string>{std::string(log::level_name(log::Level::Warn)),
                                                std::string(log::level_name(log::Level::Warn)),
                                                std::string(log::level_name(log::Level::Error))}));
  EXPECT_EQ(statuses().size(), 0u);
  // One fetch for each attempt, and none from a second cycle.
  EXPECT_EQ(manifest_gets(), 3u);
  // The loop waits out its interval and ends as soon as the program closes.
  EXPECT_FALSE(update_service_->check_slot().taken());
  // The interval is an hour, so a loop that ends within five seconds was woken by the stop.
  update_service_->stop();
  EXPECT_TRUE(loop.wait_for(5s));
}

TEST_F(UpdateCheckTest, TheLoopWaitsForAManualCheckAndStopsWhileWaiting) {
  publish(manifest("3.0.17"));
  auto manual_check = update_service_->check_slot().try_take();  // a manual check runs
  ASSERT_TRUE(manual_check);
  auto loop = start_update_loop(rec_.app);
  // About ten polls of 20 ms, enough for a loop that disregarded the slot to have fetched.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manifest_gets(), 0u) << "no check beside the running one";
  // Destroying the guard frees the slot, and the loop's next poll can take it.
  manual_check.reset();
  ASSERT_TRUE(ts::eventually([&] { return statuses().size() == 1; }, 10s));
  EXPECT_EQ(manifest_gets(), 1u);

  // A prompt wait ends when the program closes, and the flag is given back.
  rec_.webview->clear();
  // The loop is in its interval wait by now, so the slot is free for the manual check, and this
  // version leads to a prompt.
  publish(manifest("3.1.0", "3.1.0"));
  std::thread manual([&] { check_for_update_now(rec_.app); });
  ASSERT_TRUE(rec_.webview->wait_for("app-update-status", 10s));
  // One stop ends both waits: the prompt's on the other thread and the loop's interval.
  update_service_->stop();
  manual.join();
  EXPECT_TRUE(loop.wait_for(5s));
  EXPECT_FALSE(update_service_->check_slot().taken());
  // A prompt ended by the stop does not count as accepted.
  EXPECT_EQ(fake_->installs, 0);
}

TEST_F(UpdateCheckTest, EachApplicationHoldsItsOwnCheckSlot) {
  publish(manifest("3.0.17"));
  auto held_here = update_service_->check_slot().try_take();  // this application's check runs
  ASSERT_TRUE(held_here);
  utils::testing::RecordingApp other;
  // Copies the settings, so both applications fetch from the same address, but has a stop and a
  // slot of its own.
  auto other_service = std::make_shared<UpdateService>(update_service_->settings());
  other.app.state().manage(other_service);
  other.app.state().manage(std::make_shared<AutoUpdaterState>());
  // Returns when the whole check is done. 3.0.17 is up to date, so it needs neither a prompt wait
  // nor the updater facility, which this second application does not register.
  check_for_update_now(other.app);
  EXPECT_EQ(manifest_gets(), 1u) << "the other application's manual check is not held back by this one's";
  EXPECT_FALSE(other_service->check_slot().taken());
  EXPECT_TRUE(update_service_->check_slot().taken());
}

}  // namespace
}  // namespace varnex::desktop::services::auto_updater
