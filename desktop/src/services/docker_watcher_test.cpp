/*
 * Pins the watcher's pure decisions and its start guard, without a real engine or a real wait. The
 * back-off, grace and clock-skew tests feed fixed numbers, so no result depends on the machine's
 * clock. The spawn test takes the run state's claim itself and reads the captured log to see that
 * both starts were refused.
 */
#include "desktop/src/services/docker_watcher.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_app.h"

namespace varnex::desktop::services {
namespace {

using namespace std::chrono_literals;

TEST(WatcherBackoff, DoublesFromOneSecondUpToThirtySeconds) {
  std::vector<std::uint64_t> waits;
  std::uint64_t backoff = 1000;
  for (int i = 0; i < 8; ++i) {
    // The wait is recorded before it is advanced, so the list starts with the initial 1000; 16000
    // doubled would be 32000 and is cut to 30000.
    waits.push_back(backoff);
    backoff = next_backoff_ms(backoff);
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

// The limit itself is already outside: attempt 29 is the last one within the grace period.
TEST(WatcherBackoff, GraceEndsWithTheThirtiethConsecutiveFailure) {
  EXPECT_TRUE(in_grace_period(1));
  EXPECT_TRUE(in_grace_period(29));
  EXPECT_FALSE(in_grace_period(30));
  EXPECT_FALSE(in_grace_period(31));
}

TEST(WatcherClockSkew, WallClockAheadByMoreThanTenSecondsMeansSleep) {
  const auto wall0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* what;
    std::chrono::milliseconds mono;
    std::chrono::milliseconds wall;  // may be negative: the clock was set back
    std::optional<std::uint64_t> suspended_ms;
  };
  const Case cases[] = {
      {"slept ten minutes", 30s, 30s + 10min, 600000},
      {"exactly ten seconds ahead", 30s, 40s, std::nullopt},
      {"one millisecond past the threshold", 30s, 40001ms, 10001},
      {"wall clock set back", 30s, -5min, std::nullopt},
      {"clocks agree", 30s, 30s, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the lead of the wall clock counts: 40001 ms of wall time less 30000 ms of monotonic
    // time gives 10001, just over the limit, while 40 s less 30 s is exactly 10 s and gives
    // nothing.
    const auto skew = detect_clock_skew(c.mono, wall0, wall0 + c.wall);
    ASSERT_EQ(skew.has_value(), c.suspended_ms.has_value()) << c.what;
    if (!skew) continue;
    EXPECT_EQ(skew->suspended_ms, *c.suspended_ms) << c.what;
    EXPECT_EQ(skew->mono_ms, static_cast<std::uint64_t>(c.mono.count())) << c.what;
    // The cast cannot meet a negative value, since the set-back case has left the loop by now.
    EXPECT_EQ(skew->wall_ms, static_cast<std::uint64_t>(c.wall.count())) << c.what;
  }
}

TEST(WatcherEvents, OnlyTheWorkloadContainersAreRelevant) {
  auto event_named = [](std::optional<std::string> name) {
    docker::EventMessage e;
    if (name) {
      e.actor = docker::EventActor{};
      e.actor->attributes["name"] = *name;
    }
    return e;
  };
  EXPECT_EQ(event_container_name(docker::EventMessage{}), "");  // no actor
  EXPECT_EQ(event_container_name(event_named(std::nullopt)), "");
  const std::pair<std::string, bool> cases[] = {
      {"orchestrator", true}, {"varnex_sandbox_workspace", true}, {"my-orchestrator-2", true},
      {"varnex_sandbo", false}, {"redis", false}, {"", false}};
  for (const auto& [name, relevant] : cases) {
    EXPECT_EQ(event_container_name(event_named(name)), name);
    EXPECT_EQ(is_relevant_container(name), relevant) << name;
  }
}

TEST(WatcherSpawn, ASecondStartWhileOneRunsIsDropped) {
  log::ScopedCapture cap;
  const auto level = log::level();
  log::set_level(log::Level::Debug);
  platform::testing::RuntimeApp rec;
  {
    // The claim must live to the end of this block, or the first spawn would start a real watcher.
    auto running = rec.runtime->claim_docker_watcher();  // as if a watcher were running
    ASSERT_TRUE(running);
    spawn_docker_watcher(rec.app);
    spawn_docker_watcher(rec.app);
  }
  log::set_level(level);
  const auto messages = cap.sink().messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[DockerWatcher] Already spawned, skipping"), 2);
  EXPECT_FALSE(cap.sink().contains("Spawning"));
  EXPECT_TRUE(stop_docker_watcher(*rec.runtime, 1s));  // nothing was started
}

}  // namespace
}  // namespace varnex::desktop::services
