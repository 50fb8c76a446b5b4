#include "framework/page_reload.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::framework {
namespace {

using namespace std::chrono_literals;

TEST(PageReload, AFewWithinTheWindowThenNoneUntilTheOldestHasLeftIt) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    std::chrono::seconds at;
    bool reloads;
  };
  const std::vector<Case> cases = {
      {0s, true}, {10s, true}, {20s, true},  // the limit
      {30s, false}, {59s, false},            // within a minute of the first
      {60s, true},                           // the first has left the window
      {61s, false},                          // the second and third are still in it
      {200s, true},
  };
  std::deque<std::chrono::steady_clock::time_point> reloads;
  for (const auto& c : cases) EXPECT_EQ(note_page_reload(reloads, t0 + c.at), c.reloads) << c.at.count();
}

}  // namespace
}  // namespace varnex::framework
