// The registry tier order, image names, failure classes and progress arithmetic as tables, and the sequential
// pull against the service stand-in playing the container engine (dead, garbled, stalled and serving tiers).
#include "desktop/src/services/image_manager.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/testing/service_process.h"
#include "desktop/src/services/scripted_engine_testing.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::services {
namespace {

using json = nlohmann::json;
using Tiers = std::vector<std::string>;

// Builds inputs whose eight host names all differ, so an expected list shows both which host set
// was used and in what order. `mirrors` stays absent, which selects the built-in tiers until a
// test sets it.
RegistryListInputs inputs_with(std::string ns, std::optional<std::string> region) {
  RegistryListInputs in;
  in.namespace_setting = std::move(ns);
  in.production = {"reg.example", "asia-reg.example", "cr.example", "asia-cr.example"};
  in.development = {"dev-reg.example", "dev-asia-reg.example", "dev-cr.example", "dev-asia-cr.example"};
  // The region is captured by value because the function is stored in the returned inputs and runs
  // after the parameter is gone. An empty optional stands for a store without a region.
  in.read_region = [region]() -> Result<std::optional<std::string>> { return region; };
  return in;
}

// Expected order outside Asia: primary, Asia, then the two container hosts with "/library"
// appended. It differs from `catalogue()`, which puts the container host first.
const Tiers kUsOrder{"reg.example", "asia-reg.example", "cr.example/library", "asia-cr.example/library"};
// An Asian region swaps the hosts within each pair, but both plain registries still come before
// the container ones.
const Tiers kAsiaOrder{"asia-reg.example", "reg.example", "asia-cr.example/library", "cr.example/library"};

// Varies namespace, stored region and gateway against the built-in tiers. The gateway can only add
// a tier at the end; it never moves a built-in one.
TEST(RegistryTiers, BuiltInOrderByRegionAndNamespace) {
  struct Case {
    const char* name;
    std::string ns;
    std::optional<std::string> region;
    std::optional<std::string> gateway;
    Tiers want;
  };
  // Takes the list by value, so the shared expected orders are not changed by the added gateway.
  auto with = [](Tiers t, std::string extra) { t.push_back(std::move(extra)); return t; };
  // Cleaning differs by input. The gateway "  REG.EXAMPLE/ " reduces to the key "reg.example" and
  // drops out as a duplicate of the primary. The namespace is trimmed but keeps its case, so "
  // prod " selects production and "Prod" development. The region ignores case but is not trimmed,
  // so "ASIA" counts as Asian and " asia-east1" does not.
  const std::vector<Case> cases = {
      {"no region, gateway duplicates primary", "prod", std::nullopt, "  REG.EXAMPLE/ ", kUsOrder},
      {"asia region, gateway last", "prod", "asia-northeast1", "gw.example:5000", with(kAsiaOrder, "gw.example:5000")},
      {"region in capitals is asia", "prod", "ASIA", std::nullopt, kAsiaOrder},
      {"stored region is not trimmed", "prod", " asia-east1", std::nullopt, kUsOrder},
      {"blank region falls back", "prod", "   ", std::nullopt, kUsOrder},
      {"namespace trimmed", " prod ", std::nullopt, std::nullopt, kUsOrder},
      {"gateway Docker Hub never a tier", "prod", std::nullopt, "docker.io/", kUsOrder},
      {"empty gateway", "prod", std::nullopt, "", kUsOrder},
      {"Prod is development", "Prod", std::nullopt, std::nullopt,
       {"dev-reg.example", "dev-asia-reg.example", "dev-cr.example/library", "dev-asia-cr.example/library"}},
      {"test namespace, asia", "test", "asia-south1", std::nullopt,
       {"dev-asia-reg.example", "dev-reg.example", "dev-asia-cr.example/library", "dev-cr.example/library"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_ordered_registry_list(inputs_with(c.ns, c.region), c.gateway), c.want) << c.name;
}

// A failed read of the region is handled like a missing one: the error is not passed on and the
// full non-Asian order is still returned, so a locked store cannot stop a pull.
TEST(RegistryTiers, UnreadableRegionFallsBack) {
  auto in = inputs_with("prod", std::nullopt);
  in.read_region = []() -> Result<std::optional<std::string>> { return err(std::string("store locked")); };
  EXPECT_EQ(build_ordered_registry_list(in, std::nullopt), kUsOrder);
}

// A mirror list that is present replaces the built-in tiers even when it is empty, so only the
// gateway can follow it. With an empty gateway too, the result is an empty list, which
// `sequential_pull` turns into an error.
TEST(RegistryTiers, MirrorListReplacesBuiltInTiersAndSkipsRegion) {
  struct Case {
    const char* name;
    std::vector<std::string> mirrors;
    std::optional<std::string> gateway;
    Tiers want;
  };
  // In the first case "  mirror.example:5000// " is stored trimmed and without its slashes. The
  // capitalised copy and the gateway then share its key, and Docker Hub is never a tier, so one
  // entry remains of four.
  const std::vector<Case> cases = {
      {"duplicates, Docker Hub", {"  mirror.example:5000// ", "MIRROR.EXAMPLE:5000", "docker.io"},
       "mirror.example:5000", {"mirror.example:5000"}},
      {"order kept, gateway last", {"b.example", "a.example"}, "gw.example", {"b.example", "a.example", "gw.example"}},
      {"empty list, gateway only", {}, "gw.example/", {"gw.example"}},
      {"empty list, empty gateway", {}, "", {}},
  };
  for (const auto& c : cases) {
    // The Asian region would reorder built-in tiers, so using it by mistake would show in the list
    // as well as in the flag.
    auto in = inputs_with("prod", "asia-east1");
    bool region_read = false;
    // Replaces the reader with one that records being called. Capturing by reference works because
    // the flag outlives the call in the same loop pass.
    in.read_region = [&]() -> Result<std::optional<std::string>> {
      region_read = true;
      return std::optional<std::string>("asia-east1");
    };
    in.mirrors = c.mirrors;
    EXPECT_EQ(build_ordered_registry_list(in, c.gateway), c.want) << c.name;
    EXPECT_FALSE(region_read) << c.name;
  }
}

// The lookup matches by prefix and returns the entry as stored, so a bare host finds its
// "/library" form.
TEST(RegistryTiers, CatalogueLookupPassesOverAsiaEntries) {
  const RegistryHostSet set{"reg.example", "asia-reg.example", "cr.example", "asia-cr.example"};
  const auto cat = set.catalogue();
  EXPECT_EQ(set.asia_marker(), "asia-");
  // When the Asia host has its region in the middle of the name, the marker needs the leading dash
  // as well.
  EXPECT_EQ(RegistryHostSet({"r", "x-asia-r", "c", "x-asia-c"}).asia_marker(), "-asia-");
  // The spelling of the argument does not matter, and the result carries the catalogue's lower
  // case.
  EXPECT_EQ(find_catalogue_registry(cat, "CR.example", set.asia_marker(), true), "cr.example/library");
  // The only entry with this prefix holds the marker, so skipping Asia entries leaves no result;
  // no other registry is offered in its place. The next check finds the same entry once skipping
  // is off.
  EXPECT_EQ(find_catalogue_registry(cat, "asia-cr.example", set.asia_marker(), true), std::nullopt);
  EXPECT_EQ(find_catalogue_registry(cat, "asia-cr.example", set.asia_marker(), false), "asia-cr.example/library");
  EXPECT_EQ(find_catalogue_registry(cat, "nowhere.example", set.asia_marker(), false), std::nullopt);
}

// Duplicates are judged by a key that is trimmed, freed of trailing slashes and lower-cased, but
// the first spelling is what gets stored. So "A.EXAMPLE" is dropped after " a.example/ ", " / "
// counts as empty, and "Docker.IO/" is still Docker Hub. Callers that need a clean name must clean
// it before pushing.
TEST(RegistryTiers, PushRegistryTierKeepsEntryUnchanged) {
  Tiers tiers;
  push_registry_tier(tiers, std::nullopt);
  push_registry_tier(tiers, " a.example/ ");
  push_registry_tier(tiers, "A.EXAMPLE");
  push_registry_tier(tiers, " / ");
  push_registry_tier(tiers, "Docker.IO/");
  EXPECT_EQ(tiers, Tiers{" a.example/ "});
}

// Trailing slashes are removed from the registry before joining, so "///" amounts to no registry
// at all. An image that already starts with its registry is not prefixed twice. Spaces are kept,
// which is why a registry has to be trimmed before it gets here.
TEST(ImageNames, FullImageName) {
  struct Case {
    std::string registry, image, want;
  };
  const std::vector<Case> cases = {
      {"", "team/app:1", "team/app:1"},
      {"docker.io", "team/app:1", "team/app:1"},
      {"docker.io/", "team/app:1", "docker.io/team/app:1"},
      {"reg.example//", "reg.example/team/app:1", "reg.example/team/app:1"},
      {"///", "team/app:1", "team/app:1"},
      {"reg.example", "reg.example.other/app", "reg.example.other/app"},
      {"reg.example/library/", "app:1", "reg.example/library/app:1"},
      {" reg.example", "app", " reg.example/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(full_image_name(c.registry, c.image), c.want) << c.registry << " " << c.image;
}

// A colon marks a tag only when it comes after the last slash. In "mirror:5000/team/image" it
// belongs to the port, so the tag falls back to "latest". A trailing colon gives an empty tag, not
// "latest".
TEST(ImageNames, SplitImageReference) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_image_reference("team/image:1.2"), P("team/image", "1.2"));
  EXPECT_EQ(split_image_reference("mirror:5000/team/image"), P("mirror:5000/team/image", "latest"));
  EXPECT_EQ(split_image_reference("team/image"), P("team/image", "latest"));
  EXPECT_EQ(split_image_reference("team/image:"), P("team/image", ""));
  EXPECT_EQ(split_image_reference("mirror:5000/team/image:2"), P("mirror:5000/team/image", "2"));
}

// The classes are tested in a fixed order, and a full disk wins: "no space left on device
// (connection reset)" is disk_full although it also reads like a network failure. The wording
// decides the rest, so "TLS handshake timeout" is a timeout while "connection timed out" counts as
// network.
TEST(PullFailureClasses, Classify) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"No Space Left on device", "disk_full"},
      {"open /var/lib/docker/tmp: read-only file system", "disk_full"},
      {"write: no space left on device (connection reset)", "disk_full"},
      {"unauthorized: authentication required", "auth"},
      {"layer sha256:ab401cd", "auth"},
      // The engine's own words when a registry asks for credentials it was not given (status 401).
      {"Docker responded with status code 500: Head \"http://127.0.0.1:5000/v2/a/manifests/1\": no basic auth "
       "credentials",
       "auth"},
      {"TLS handshake timeout", "timeout"},
      {"context deadline exceeded", "timeout"},
      {"connection timed out", "network"},
      {"dial tcp: lookup registry: no such host", "network"},
      {"error reading a body from connection", "network"},
      {"", "other"},
      {"image not found", "other"},
  };
  // `want` is a std::string, so the returned C string is compared by its text and not by its
  // address.
  for (const auto& c : cases) EXPECT_EQ(classify_pull_error(c.text), c.want) << c.text;
  EXPECT_TRUE(is_disk_full_error("NO SPACE LEFT"));
  EXPECT_FALSE(is_disk_full_error("disk is almost full"));
}

// Builds one engine message. The progress detail is set only when a number is given, so
// status-only messages such as "Download complete" reach the table without one.
docker::CreateImageInfo msg(std::string id, std::string status, std::optional<std::int64_t> current = std::nullopt,
                            std::optional<std::int64_t> total = std::nullopt) {
  docker::CreateImageInfo m;
  m.id = std::move(id);
  m.status = std::move(status);
  if (current || total) m.progress_detail = docker::ProgressDetail{current, total};
  return m;
}

// Layers announce their sizes gradually, so the expected size keeps early percentages from running
// ahead. Here 400 MB of an expected 1000 MB is 40%, and downloading is worth 60 points, giving 24.
// Measured against the layer's own total it would already be 60. The status stays Downloading
// because no "Download complete" has arrived.
TEST(PullProgressArithmetic, ExpectedSizeIsALowerBoundOfTheTotal) {
  LayerTable t;
  update_layer_table(t, msg("a", "Downloading", 400'000'000, 400'000'000));
  const auto p = compute_pull_progress(t, 1'000'000'000);
  EXPECT_EQ(p.total_size_bytes, 1'000'000'000u);
  EXPECT_DOUBLE_EQ(p.downloaded_percent, 24.0);
  EXPECT_EQ(p.status, PullStatus::Downloading);
}

// Layers the engine already has count as complete but carry no byte sizes. Without an expected
// size the total is zero, so the result is 0 percent and Preparing and no division by zero occurs;
// an expected size alone moves the status on to Downloading.
TEST(PullProgressArithmetic, AlreadyExistsLayers) {
  LayerTable t;
  update_layer_table(t, msg("a", "Already exists"));
  update_layer_table(t, msg("b", "Already exists"));
  const auto bare = compute_pull_progress(t, std::nullopt);
  EXPECT_EQ(bare.status, PullStatus::Preparing);
  EXPECT_EQ(bare.downloaded_percent, 0);
  EXPECT_EQ(bare.layers_complete, 2u);
  EXPECT_EQ(compute_pull_progress(t, 1000).status, PullStatus::Downloading);
}

// The percentage is 60 points for downloaded bytes plus 40 for extracted bytes. "Download
// complete" raises layer a from 50 to its total of 100, which gives the full 60, and 25 of 100
// extracted adds 10.
TEST(PullProgressArithmetic, ExtractingNeedsEveryLayerDownloaded) {
  LayerTable t;
  // The announcement carries an id and so gets a row of its own, which never reports a finished
  // download. That row alone holds the status at Downloading until it is erased.
  update_layer_table(t, msg("tag", "Pulling from team/app"));  // never completes
  update_layer_table(t, msg("a", "Downloading", 50, 100));
  update_layer_table(t, msg("a", "Download complete"));
  update_layer_table(t, msg("a", "Extracting", 25, 100));
  auto p = compute_pull_progress(t, std::nullopt);
  EXPECT_EQ(p.status, PullStatus::Downloading);
  EXPECT_DOUBLE_EQ(p.downloaded_percent, 60.0 + 10.0);
  EXPECT_EQ(p.layer_count, 2u);
  EXPECT_EQ(p.layers_complete, 0u);
  t.erase("tag");
  EXPECT_EQ(compute_pull_progress(t, std::nullopt).status, PullStatus::Extracting);
  // A layer complete before any extraction message adds nothing to the extraction share.
  update_layer_table(t, msg("b", "Downloading", 10, 100));
  update_layer_table(t, msg("b", "Pull complete"));
  p = compute_pull_progress(t, std::nullopt);
  // "Pull complete" lifts the layer from 10 to its total of 100. The download share is then 200 of
  // 200, while extraction stays at 25 of 100 because b never reported an extraction size.
  EXPECT_EQ(t["b"].download_current, 100);
  EXPECT_DOUBLE_EQ(p.downloaded_percent, 60.0 + 10.0);
  EXPECT_EQ(p.layers_complete, 1u);
}

// ---- The sequential pull against the scripted engine ----

std::string lines(const std::vector<json>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.dump() + "\n";
  return out;
}

// A pull of two layers where the second layer's size becomes known late, so the computed percentage falls.
std::string serving_stream() {
  return lines({
      {{"status", "Pulling from team/app"}, {"id", "1.0"}},
      {{"status", "Downloading"}, {"id", "l1"}, {"progressDetail", {{"current", 90}, {"total", 100}}}},
      {{"status", "Downloading"}, {"id", "l2"}, {"progressDetail", {{"current", 0}, {"total", 900}}}},
      {{"status", "Download complete"}, {"id", "l1"}},
      {{"status", "Download complete"}, {"id", "l2"}},
      {{"status", "Extracting"}, {"id", "l1"}, {"progressDetail", {{"current", 100}, {"total", 100}}}},
      {{"status", "Pull complete"}, {"id", "l1"}},
      {{"status", "Pull complete"}, {"id", "l2"}},
      {{"status", "Digest: sha256:00"}},
  });
}

// Runs the real pull against a scripted engine. Tests queue the engine's answers, run the pull,
// then check the requests it received, the events the webview recorded and the captured log.
class SequentialPullTest : public testing_support::ServiceSuite {
 protected:
  void SetUp() override {
    service_->reset();
    engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
    // Looks up `engine_` when called, so the function still works after a test has replaced the
    // engine.
    options_.connect = [this]() -> Result<docker::DockerClient> { return engine_->client(); };
    options_.available_disk_gb = []() -> std::optional<double> { return 12.5; };
    // No throttling, so the falling percentage in the serving stream is not hidden by a skipped
    // event.
    options_.emit_interval = std::chrono::milliseconds(0);
    // Bounds the wait on a silent stream; the default would hold a failing test for two minutes.
    options_.idle_limit = std::chrono::seconds(5);
  }
  // Queues answers for the create request, handed out in order, so the first belongs to the first
  // tier tried.
  void create_answers(const std::vector<json>& answers) const {
    service_->script({{"method", "POST"}, {"path", "/v1.41/images/create"}, {"responses", answers}});
  }
  static json serving() { return {{"status", 200}, {"body", serving_stream()}, {"headers", {{"content-type", "application/json"}}}}; }
  json creates() const { return engine_->requests("/v1.41/images/create"); }
  std::vector<json> progress() const { return rec_.webview->payloads_of("pull-progress"); }

  // Every emitted percentage at least the one before it, and the last event `done`.
  void expect_monotone_ending_done() const {
    // Looks at the events of the whole pull, failed tiers included, so a new attempt must not make
    // the bar jump back either.
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    // Starts below zero so that a first event at 0 percent passes.
    double last = -1;
    for (const auto& e : events) {
      EXPECT_GE(e["downloaded_percent"].get<double>(), last) << e.dump();
      last = e["downloaded_percent"].get<double>();
    }
    EXPECT_EQ(events.back()["status"], "done");
    // Stops before the last event: `done` must appear once, at the very end, since a listener may
    // take it as final.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["status"], "done");
  }

  std::unique_ptr<engine_script::ScriptedEngine> engine_;
  utils::testing::RecordingApp rec_;
  SequentialPullOptions options_;
  log::ScopedCapture cap_;
};

// An empty list is refused before the engine is contacted and before an event is sent, so the
// caller learns of it only from the returned error.
TEST_F(SequentialPullTest, EmptyTierListFailsWithoutConnecting) {
  bool connected = false;
  options_.connect = [&]() -> Result<docker::DockerClient> {
    connected = true;
    return engine_->client();
  };
  auto r = sequential_pull(rec_.app, "team/app:1.0", {}, "sandbox", "", options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No registries configured for pull");
  EXPECT_FALSE(connected);
  EXPECT_TRUE(progress().empty());
}

TEST_F(SequentialPullTest, DeadTierThenServingTierRetagsToCanonicalName) {
  // What the engine answers for a registry that nobody serves.
  create_answers({{{"status", 500},
                   {"json", {{"message", "Get \"http://dead.example/v2/\": dial tcp 127.0.0.1:1: connect: connection refused"}}}},
                  serving()});
  // The tag request names the source image in its path, with the serving tier in front; the new
  // name travels in the query.
  service_->script({{"method", "POST"}, {"path", "/v1.41/images/live.example/team/app:1.0/tag"}, {"status", 201}});
  auto r = sequential_pull(rec_.app, "team/app:1.0", {"dead.example", "live.example"}, "sandbox", " canon.example/ ",
                           options_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "live.example");
  const auto sent = creates();
  ASSERT_EQ(sent.size(), 2u);
  // Name and tag are sent as separate parameters, so the tag must not appear in `fromImage`.
  EXPECT_EQ(sent[0]["query"]["fromImage"], "dead.example/team/app");
  EXPECT_EQ(sent[1]["query"]["fromImage"], "live.example/team/app");
  EXPECT_EQ(sent[1]["query"]["tag"], "1.0");
  const auto tags = engine_->requests("/v1.41/images/live.example/team/app:1.0/tag");
  ASSERT_EQ(tags.size(), 1u);
  // The canonical registry was passed as " canon.example/ " and is trimmed and freed of its slash
  // before the name is built.
  EXPECT_EQ(tags[0]["query"]["repo"], "canon.example/team/app");
  EXPECT_EQ(tags[0]["query"]["tag"], "1.0");
  expect_monotone_ending_done();
  const auto done = progress().back();
  EXPECT_EQ(done["layer_count"], 3);  // the announcement's id counts too
  // The announcement's row never completes by itself; the final event reports the full count, so
  // the display does not end at 2 of 3.
  EXPECT_EQ(done["layers_complete"], 3);
  // No expected size was given, so the total stays null even though the layers reported 100 and
  // 900 bytes.
  EXPECT_TRUE(done["total_size_bytes"].is_null());
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] Tier 1/2 FAILED registry='dead.example' kind='sandbox' reason='network'"));
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] Retagged 'live.example/team/app:1.0' as 'canon.example/team/app:1.0'"));
}

// The reference holds "&" and "=", which must reach the engine as part of one value. The tag is
// still split off at the last colon, leaving "1.0".
TEST_F(SequentialPullTest, ImageReferenceCannotAddQueryParameters) {
  create_answers({serving()});
  const std::string image = "team/app&fromSrc=http://127.0.0.1:1/evil.tar&repo=x:1.0";
  auto r = sequential_pull(rec_.app, image, {"reg.example"}, "sandbox", "", options_);
  ASSERT_TRUE(r) << r.error();
  const auto sent = creates();
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole query object, so an additional parameter would fail the test as surely as a
  // wrong value.
  EXPECT_EQ(sent[0]["query"], json({{"fromImage", "reg.example/team/app&fromSrc=http://127.0.0.1:1/evil.tar&repo=x"},
                                    {"tag", "1.0"}}));
}

// Two ways a tier can fail after the engine has accepted the request: a body that is not JSON, and
// a stream that sends one message and then stays open without another. Both must lead on to the
// next tier.
TEST_F(SequentialPullTest, GarbledAndStalledTiersAreClassifiedAndTheNextTierServes) {
  create_answers({{{"body", "<html>bad gateway</html>\n"}, {"headers", {{"content-type", "application/json"}}}},
                  {{"hold", true}, {"body", lines({{{"status", "Pulling fs layer"}, {"id", "l1"}}})},
                   {"headers", {{"content-type", "application/json"}}}},
                  serving()});
  // The stalled tier costs the full idle limit, so it is shortened here.
  options_.idle_limit = std::chrono::milliseconds(500);
  auto r = sequential_pull(rec_.app, "team/app:1.0", {"garbled.example", "stalled.example", "live.example"},
                           "orchestrator", "", options_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "live.example");
  // The check stops at the opening quote of the reason, leaving the class of a garbled body open.
  EXPECT_TRUE(cap_.sink().contains("Tier 1/3 FAILED registry='garbled.example' kind='orchestrator' reason='"));
  EXPECT_TRUE(cap_.sink().contains("Tier 2/3 FAILED registry='stalled.example' kind='orchestrator' reason='timeout'"));
  expect_monotone_ending_done();
}

// The first tier's error is returned, not the last, while the log line lists every tier with its
// own class.
TEST_F(SequentialPullTest, EveryTierFailingReturnsTheFirstError) {
  // The engine reports such failures as a line inside the stream, not through the HTTP status, so
  // the pull has to read the messages to notice them.
  const auto error_line = [](const std::string& text) {
    return json{{"body", lines({{{"errorDetail", {{"message", text}}}, {"error", text}}})},
                {"headers", {{"content-type", "application/json"}}}};
  };
  create_answers({error_line("write /var/lib/docker/tmp: no space left on device"),
                  error_line("unauthorized: authentication required")});
  auto r = sequential_pull(rec_.app, "team/app:1.0", {"one.example", "two.example"}, "sandbox", "", options_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no space left on device"), std::string::npos) << r.error();
  EXPECT_TRUE(cap_.sink().contains("[ImageManager] ALL 2 tier(s) FAILED for image='team/app:1.0' kind='sandbox'"));
  EXPECT_TRUE(cap_.sink().contains("| tier1=one.example (disk_full: "));
  EXPECT_TRUE(cap_.sink().contains(" | tier2=two.example (auth: "));
  for (const auto& e : progress()) EXPECT_NE(e["status"], "done");
}

// By the time of the retag the image is already present under the tier's name, so a refused tag is
// logged and the pull still succeeds and sends `done`.
TEST_F(SequentialPullTest, FailedRetagStillSucceeds) {
  create_answers({serving()});
  service_->script({{"method", "POST"}, {"path", "/v1.41/images/live.example/team/app:1.0/tag"}, {"status", 500},
                    {"json", {{"message", "tag refused"}}}});
  auto r = sequential_pull(rec_.app, "team/app:1.0", {"live.example"}, "sandbox", "canon.example", options_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(cap_.sink().contains("failed (continuing)"));
  expect_monotone_ending_done();
}

// A retag is needed only when the canonical name differs from the pulled one. No tag answer is
// scripted, which does no harm since a failed retag does not fail the pull.
TEST_F(SequentialPullTest, ServingTierIsTheCanonicalRegistryNoTag) {
  create_answers({serving()});
  auto r = sequential_pull(rec_.app, "team/app:1.0", {"canon.example"}, "sandbox", "CANON.example/", options_);
  ASSERT_TRUE(r) << r.error();
  // Equal only up to case: the names differ byte for byte, so the tag request is sent.
  EXPECT_EQ(engine_->requests("/v1.41/images/canon.example/team/app:1.0/tag").size(), 1u);
  // The second pull needs an empty request list; the tag request from the first half would
  // otherwise still be counted below.
  service_->reset();
  engine_ = std::make_unique<engine_script::ScriptedEngine>(*service_);
  create_answers({serving()});
  // Once the slash is removed the canonical name equals the pulled name exactly, so no tag request
  // follows.
  ASSERT_TRUE(sequential_pull(rec_.app, "team/app:1.0", {"canon.example"}, "sandbox", "canon.example/", options_));
  EXPECT_TRUE(engine_->requests("/v1.41/images/canon.example/team/app:1.0/tag").empty());
}

}  // namespace
}  // namespace varnex::desktop::services
