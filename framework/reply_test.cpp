#include "framework/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace varnex::framework {
namespace {

TEST(Reply, AnswersOnceFromAnyThread) {
  std::vector<std::pair<bool, std::string>> got;
  std::mutex m;
  {
    Reply reply("cmd", [&](bool ok, std::string payload) {
      std::lock_guard lock(m);
      got.emplace_back(ok, payload);
    });
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([reply, i, &delivered] {
        if (i % 2 ? reply.ok(i) : reply.error("e")) ++delivered;
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(reply.answered());
    // Exactly one caller is told its answer was the one delivered.
    EXPECT_EQ(delivered.load(), 1);
  }
  ASSERT_EQ(got.size(), 1u);
}

TEST(Reply, SuccessValueKeepsItsMemberOrder) {
  std::string payload;
  Reply reply("check_workspace_ready", [&](bool, std::string p) { payload = std::move(p); });
  reply.ok(nlohmann::ordered_json{{"timestamp", 1}, {"vm_running", true}, {"error", {{"z", 1}, {"a", 2}}}});
  EXPECT_EQ(payload, R"({"timestamp":1,"vm_running":true,"error":{"z":1,"a":2}})");
}

TEST(Reply, DroppedUnansweredCallStillGetsAnAnswer) {
  std::vector<std::pair<bool, std::string>> got;
  {
    Reply reply("slow_command", [&](bool ok, std::string payload) { got.emplace_back(ok, payload); });
    Reply copy = reply;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, "Command slow_command returned no answer");
}

TEST(EventName, LettersDigitsAndFiveMarksOnly) {
  for (const char* good : {"a", "setup-progress", "plugin:app/ready", "x_y.z", "A9"})
    EXPECT_TRUE(is_valid_event_name(good)) << good;
  for (const char* bad : {"", "with space", "ümlaut", "a*b", "a\nb"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace varnex::framework
