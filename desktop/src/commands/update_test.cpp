// The update commands through the real command dispatcher: the shared status as the web interface reads and
// writes it, prompt acceptance, and the interface's update log lines.
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/update.h"

#include "common/log/log.h"
#include "desktop/src/services/auto_updater/status.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include <gtest/gtest.h>

namespace varnex::desktop::commands {
namespace {

using nlohmann::json;
namespace au = services::auto_updater;

// The fixture keeps its own shared pointer to the state that the commands work on, so a test can
// compare what a command answers with what the state really holds. `rec_` supplies both the app
// handle the commands run against and the webview that records the events sent to the page.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  // Has to run before the first call: the commands find the update status through the app's
  // managed state, and this puts the test's own object there.
  void SetUp() override { rec_.app.state().manage(state_); }
  Answer call(const char* name, json args = json::object()) { return testing::call_command(rec_.app, name, std::move(args)); }
  utils::testing::RecordingApp rec_;
  std::shared_ptr<au::AutoUpdaterState> state_ = std::make_shared<au::AutoUpdaterState>();
};

TEST_F(UpdateCommandsTest, StatusIsNullUntilStoredThenExactlyWhatWasStoredAndSent) {
  auto first = call("get_update_status");
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(first.value.is_null());

  // The record differs from the expected text in two ways. `extra` is no member of the status and
  // is dropped, while the missing `totalBytes` comes back as an explicit null inside `progress`.
  // Absent top-level members such as `notes` are left out instead of being written as null.
  const json status = json::parse(R"({"phase":"downloading","currentVersion":"3.0.17","newVersion":"3.1.0",)"
                                  R"("progress":{"percentage":5,"downloadedBytes":10},"extra":true})");
  const std::string stored = R"({"phase":"downloading","currentVersion":"3.0.17","newVersion":"3.1.0",)"
                             R"("progress":{"percentage":5,"downloadedBytes":10,"totalBytes":null}})";
  auto set = call("set_update_status", {{"status", status}});
  ASSERT_TRUE(set.ok) << set.error_text();
  EXPECT_TRUE(set.value.is_null());
  auto got = call("get_update_status");
  ASSERT_TRUE(got.ok);
  // Comparing the dumped text, not the parsed value, also pins the member order: `phase` comes
  // before `currentVersion`, which a sorted object would turn round.
  EXPECT_EQ(got.value.dump(), stored);
  auto sent = rec_.webview->deliveries();
  // Exactly one event for one write. Its text is the stored form, so a page that listens and a
  // page that asks see the same bytes.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "app-update-status");
  EXPECT_EQ(sent[0].text, stored);

  // Refused records change nothing and send nothing.
  struct Case {
    const char* what;
    // Each set of arguments breaks one rule. In the oversized case the keys, quotes, braces and
    // short values take 53 bytes, and with the 70000 letters of `notes` that gives the 70053 bytes
    // named in the error, above the limit of 65536.
    json args;
    std::string error;
  } cases[] = {
      {"no currentVersion", {{"status", {{"phase", "idle"}}}},
       "invalid args `status` for command `set_update_status`: missing field `currentVersion`"},
      {"fractional percentage",
       {{"status", json::parse(R"({"phase":"d","currentVersion":"1","progress":{"percentage":12.5,"downloadedBytes":0}})")}},
       "invalid args `status` for command `set_update_status`: invalid type: floating point `12.5`, expected u32"},
      {"no status", json::object(), "invalid args `status` for command `set_update_status`: command set_update_status "
                                    "missing required key status"},
      {"oversized", {{"status", {{"phase", "available"}, {"currentVersion", "1"}, {"notes", std::string(70000, 'n')}}}},
       "invalid args `status` for command `set_update_status`: the update status record is 70053 bytes long, over the "
       "limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto a = call("set_update_status", c.args);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.error_text(), c.error) << c.what;
  }
  // Checked once after all the refusals: the status is still the first one, and the event count is
  // still the 1 from the successful write, so no refused record got as far as the store or the
  // page.
  EXPECT_EQ(call("get_update_status").value.dump(), stored);
  EXPECT_EQ(rec_.webview->count("app-update-status"), 1u);
}

// Every member of the record, in its declared order, as the page receives it from the event, from
// get_update_status and in the event's log line.
TEST_F(UpdateCommandsTest, AFullStatusTravelsInItsMemberOrder) {
  // Capturing starts before the call because the last check looks for the log line written while
  // the event is sent.
  log::ScopedCapture capture;
  const std::string text =
      R"({"phase":"downloading","currentVersion":"3.0.17","newVersion":"4.0.0","updateMode":"force-reinstall",)"
      R"("notes":"n","progress":{"percentage":40,"downloadedBytes":400,"totalBytes":1000},"error":"e",)"
      R"("installPackageUrl":"http://127.0.0.1/full.exe","installPackageSignature":"c2ln","blocking":true})";
  // The page's own member order is its business: the record is written in the declared one.
  const json reversed = json::parse(R"({"blocking":true,"installPackageSignature":"c2ln",)"
                                    R"("installPackageUrl":"http://127.0.0.1/full.exe","error":"e",)"
                                    R"("progress":{"totalBytes":1000,"downloadedBytes":400,"percentage":40},)"
                                    R"("notes":"n","updateMode":"force-reinstall","newVersion":"4.0.0",)"
                                    R"("currentVersion":"3.0.17","phase":"downloading"})");
  // `nlohmann::json` sorts object keys by name, so the command receives `blocking` first and
  // `updateMode` last. That is not the declared order either, so the expected text can only come
  // from the writer's own ordering.
  ASSERT_TRUE(call("set_update_status", {{"status", reversed}}).ok);
  auto sent = rec_.webview->deliveries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, text);
  EXPECT_EQ(call("get_update_status").value.dump(), text);
  EXPECT_TRUE(capture.sink().contains("[ipc-emit] app-update-status " + text));
}

// A key the page repeated inside the record reaches the dispatcher as the bridge's note: refused like any
// record the reader refuses, and nothing is stored.
TEST_F(UpdateCommandsTest, ARepeatedFieldIsRefusedWithTheReadersText) {
  tasks::OneShot<Answer> answered;
  // The handler is called directly because a parsed JSON object cannot hold the same key twice;
  // the repetition can only be passed along as an argument fault. The record itself has both
  // `phase` and `currentVersion` and would be accepted without that fault, so the refusal must
  // come from the note.
  ASSERT_TRUE(invoke_handler(CommandCall{"set_update_status",
                                         json{{"status", {{"phase", "b"}, {"currentVersion", "1"}}}}, rec_.app,
                                         CallingWindow{"main"},
                                         AnswerChannel("set_update_status", [answered](Answer a) { answered.set(std::move(a)); }),
                                         ArgumentFaults{{"status", "duplicate field `phase`"}}}));
  // The answer arrives through a callback that may run on another thread. The wait is bounded, so
  // a lost answer fails the next assertion after 30 seconds instead of hanging the test.
  auto a = answered.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->error_text(), "invalid args `status` for command `set_update_status`: duplicate field `phase`");
  EXPECT_FALSE(state_->last_status().has_value());
  EXPECT_EQ(rec_.webview->count("app-update-status"), 0u);
}

// No prompt is offered beforehand, yet the command succeeds and sets the flag. Code that reads the
// flag therefore cannot take it as proof that a prompt was pending.
TEST_F(UpdateCommandsTest, AcceptingAPromptSetsTheFlagWhetherOrNotOneIsPending) {
  log::ScopedCapture capture;
  auto a = call("accept_prompt_update");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(state_->prompt_accepted());
  EXPECT_TRUE(capture.sink().contains("[auto-updater] User accepted prompt update"));
  EXPECT_FALSE(capture.sink().contains("Command [accept_prompt_update]")) << "no entry record";
}

TEST_F(UpdateCommandsTest, OneCallWritesOneLineAtItsLevel) {
  // With a higher threshold the "debug" case would be filtered out and its record count would be
  // 0, not 1.
  log::set_level(log::Level::Trace);
  struct Case {
    const char* level;
    std::string message;
    log::Level expected_level;
    // In the last case the message is 4095 letters, a two-byte character and "tail", 4101 bytes in
    // all. A cut at 4096 would split the character, so the text ends at 4095 and the mark counts 2
    // + 4 = 6 dropped bytes. The prefix does not count towards the limit. The "ERROR" case shows
    // that level names are matched with their case, and the telemetry case that quotes and
    // backslashes pass through unescaped.
    std::string expected_message;
  } cases[] = {
      {"warn", "slow", log::Level::Warn, "[update-check] slow"},
      {"error", "failed", log::Level::Error, "[update-check] failed"},
      {"debug", "detail", log::Level::Debug, "[update-check] detail"},
      {"ERROR", "loud", log::Level::Info, "[update-check] loud"},
      {"", "plain", log::Level::Info, "[update-check] plain"},
      {"info", "two\nlines\r\n2026-01-01 [ERROR] forged\x1b[0m", log::Level::Info,
       "[update-check] two\\nlines\\r\\n2026-01-01 [ERROR] forged\\u{1b}[0m"},
      {"info", R"([update-telemetry] {"event":"x","version":"3.1.0","note":"a\"b"})", log::Level::Info,
       R"([update-check] [update-telemetry] {"event":"x","version":"3.1.0","note":"a\"b"})"},
      {"info", std::string(kMaxUpdateLogMessage - 1, 'a') + "\xc3\xa9" + "tail", log::Level::Info,
       "[update-check] " + std::string(kMaxUpdateLogMessage - 1, 'a') + "…(truncated 6 bytes)"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case makes the count below mean one record per call, which also
    // rules out an extra entry record from the dispatcher.
    log::ScopedCapture capture;
    auto a = call("log_update_check", {{"level", c.level}, {"message", c.message}});
    ASSERT_TRUE(a.ok) << a.error_text();
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u) << c.level;
    EXPECT_EQ(records[0].level, c.expected_level) << c.level;
    EXPECT_EQ(records[0].target, kUpdateCommandsLogTarget);
    EXPECT_EQ(records[0].message, c.expected_message);
    // The formatted text is what ends up as a log line, so it is checked as well as the bare
    // message.
    EXPECT_EQ(records[0].formatted.find('\n'), std::string::npos) << "one line";
  }
  log::set_level(log::Level::Info);
}

}  // namespace
}  // namespace varnex::desktop::commands
