/*
 * Checks the JSON form of the update status and the store-and-emit step behind it. The record
 * tests compare exact text, writing snapshots directly or reading a JSON value and writing it
 * back, so field order and error wording are both pinned. The state tests register a fresh
 * AutoUpdaterState in a recording app, broadcast through the public functions, and compare what
 * the web view received with what the state holds.
 */
#include "desktop/src/services/auto_updater/status.h"

#include "desktop/src/utils/testing/recording_webview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace varnex::desktop::services::auto_updater {
namespace {

using json = nlohmann::json;

UpdateStatusSnapshot snapshot(std::string phase, std::string current_version) {
  UpdateStatusSnapshot s;
  s.phase = std::move(phase);
  s.current_version = std::move(current_version);
  return s;
}

// Uses ordered_json because it keeps insertion order; plain json would sort the keys and hide a
// change in the order that to_json writes them.
std::string written(const UpdateStatusSnapshot& s) {
  nlohmann::ordered_json j;
  to_json(j, s);
  return j.dump();
}

TEST(UpdateStatusRecord, WritesPresentFieldsInTheirOrder) {
  EXPECT_EQ(written(snapshot("idle", "3.0.17")), R"({"phase":"idle","currentVersion":"3.0.17"})");
  UpdateStatusSnapshot full = snapshot("downloading", "3.0.17");
  full.new_version = "3.1.0";
  full.update_mode = "prompt";
  full.notes = "notes";
  // The missing total is deliberate: the expected text shows it as null inside progress, while
  // optionals missing from the status itself leave no key at all.
  full.progress = UpdateProgressSnapshot{5, 100, std::nullopt};
  full.error = "e";
  full.install_package_url = "https://u/setup.exe";
  full.install_package_signature = "c2ln";
  // A false value must still be written, since presence depends on the optional holding a value
  // and not on the value being true.
  full.blocking = false;
  EXPECT_EQ(written(full),
            R"({"phase":"downloading","currentVersion":"3.0.17","newVersion":"3.1.0","updateMode":"prompt","notes":"notes",)"
            R"("progress":{"percentage":5,"downloadedBytes":100,"totalBytes":null},"error":"e",)"
            R"("installPackageUrl":"https://u/setup.exe","installPackageSignature":"c2ln","blocking":false})");
}

TEST(UpdateStatusRecord, ReadsBothFormsWithTheReadersTexts) {
  struct Case {
    const char* what;
    json value;
    std::string result;  // the record written back, or the error
  } cases[] = {
      {"smallest", {{"phase", "idle"}, {"currentVersion", "3.0.17"}}, R"({"phase":"idle","currentVersion":"3.0.17"})"},
      {"null and unknown fields", json::parse(R"({"phase":"dismissed","currentVersion":"unknown","newVersion":null,"extra":1})"),
       R"({"phase":"dismissed","currentVersion":"unknown"})"},
      {"no currentVersion", {{"phase", "idle"}}, "missing field `currentVersion`"},
      {"no phase", {{"currentVersion", "1"}}, "missing field `phase`"},
      {"blocking as text", {{"phase", "a"}, {"currentVersion", "1"}, {"blocking", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {"fractional percentage",
       json::parse(R"({"phase":"downloading","currentVersion":"1","progress":{"percentage":12.5,"downloadedBytes":1}})"),
       "invalid type: floating point `12.5`, expected u32"},
      {"whole percentage",
       json::parse(R"({"phase":"downloading","currentVersion":"1","progress":{"percentage":100,"downloadedBytes":1}})"),
       R"({"phase":"downloading","currentVersion":"1","progress":{"percentage":100,"downloadedBytes":1,"totalBytes":null}})"},
      {"progress as an array", json::parse(R"({"phase":"d","currentVersion":"1","progress":[1,2,3]})"),
       R"({"phase":"d","currentVersion":"1","progress":{"percentage":1,"downloadedBytes":2,"totalBytes":3}})"},
      {"ten positions", json::parse(R"(["idle","3.0.17",null,null,null,null,null,null,null,null])"),
       R"({"phase":"idle","currentVersion":"3.0.17"})"},
      {"three positions", json::parse(R"(["idle","3.0.17",null])"),
       "invalid length 3, expected struct UpdateStatusSnapshot with 10 elements"},
      {"eleven positions", json::parse(R"(["idle","3.0.17",null,null,null,null,null,null,null,null,null])"),
       "invalid length 11, expected fewer elements in array"},
      {"a text", "idle", "invalid type: string \"idle\", expected struct UpdateStatusSnapshot"},
  };
  for (const auto& c : cases) {
    auto r = read_update_status_argument(c.value);
    // One string column serves both outcomes: a successful read is compared by its rewritten
    // record, a failed one by its error text, and the case's name is printed on a mismatch.
    EXPECT_EQ(r.ok() ? written(*r) : r.error(), c.result) << c.what;
  }
  // The notes alone fill the 65536 bytes allowed, so the keys, quotes and other fields push the
  // record over the limit.
  json big = {{"phase", "available"}, {"currentVersion", "1"}, {"notes", std::string(kMaxStatusRecordBytes, 'n')}};
  // rfind from position 0 can match only at the start, which makes this a prefix test and leaves
  // the exact byte count out of the expectation.
  EXPECT_EQ(read_update_status_argument(big).error().rfind("the update status record is ", 0), 0u);
}

class UpdateStateTest : public ::testing::Test {
 protected:
  // Runs once the members are constructed and before each test body, so the broadcast functions
  // find this same state object when they look it up in the app.
  void SetUp() override { rec_.app.state().manage(state_); }
  utils::testing::RecordingApp rec_;
  std::shared_ptr<AutoUpdaterState> state_ = std::make_shared<AutoUpdaterState>();
};

TEST_F(UpdateStateTest, StoreThenEmitAndSilentErrorsChangeNothing) {
  EXPECT_FALSE(state_->last_status().has_value());
  UpdateManifest m;
  m.version = "3.1.0";
  m.notes = "fixes";
  // The silent call comes first, while nothing is stored, so any store or event it caused would
  // show up directly in the two checks below.
  broadcast_update_error(rec_.app, "3.0.17", m, "prompt", "boom", true, /*silent=*/true);
  EXPECT_FALSE(state_->last_status().has_value());
  EXPECT_EQ(rec_.webview->count(kUpdateStatusEvent), 0u);

  broadcast_update_error(rec_.app, "3.0.17", m, "prompt", "boom", true, /*silent=*/false);
  const std::string expected =
      R"({"phase":"error","currentVersion":"3.0.17","newVersion":"3.1.0","updateMode":"prompt","notes":"fixes",)"
      R"("error":"boom","blocking":true})";
  ASSERT_TRUE(state_->last_status().has_value());
  // The stored snapshot and the delivered text are held to the same string, which shows that the
  // event carries what was stored.
  EXPECT_EQ(written(*state_->last_status()), expected);
  auto deliveries = rec_.webview->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].event, kUpdateStatusEvent);
  EXPECT_EQ(deliveries[0].text, expected);
}

// Writers race; whatever the interleaving, events leave in store order and the last event is the stored one.
TEST_F(UpdateStateTest, ConcurrentPublishersNeverLeaveAnOlderSnapshotShowing) {
  constexpr int kWriters = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        UpdateStatusSnapshot s = snapshot("downloading", "3.0.17");
        // Writer and step together make each of the 1600 snapshots distinct, so an older one in
        // last place cannot pass for the stored one.
        s.progress = UpdateProgressSnapshot{static_cast<std::uint32_t>(i), static_cast<std::uint64_t>(w), std::nullopt};
        broadcast_update_status(rec_.app, s);
      }
    });
  }
  for (auto& t : writers) t.join();
  auto payloads = rec_.webview->payloads_of(kUpdateStatusEvent);
  // The number of events is left open, because a snapshot overtaken by a later store is dropped
  // and the count varies with the interleaving.
  ASSERT_FALSE(payloads.empty());
  nlohmann::ordered_json stored;
  to_json(stored, *state_->last_status());
  // Parsing the dumped text turns the ordered_json into plain json, so the comparison is about
  // content and not about key order.
  EXPECT_EQ(payloads.back(), json::parse(stored.dump()));
}

}  // namespace
}  // namespace varnex::desktop::services::auto_updater
