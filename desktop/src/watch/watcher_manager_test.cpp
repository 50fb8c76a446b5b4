#include "desktop/src/watch/watcher_manager.h"

#include "common/log/log.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace varnex::desktop::watch {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void touch(const stdfs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// A real folder tree watched for real; the web view records what the page would receive.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            ("varnex-watch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override {
    manager_.stop();
    stdfs::remove_all(root_);
  }
  std::size_t changes() const { return rec_.webview->count("project-fs-changed"); }
  // Waits for `n` events in all, then a little longer to see that no further one follows.
  std::size_t settle(std::size_t n) {
    rec_.webview->wait_for("project-fs-changed", 5s, n);
    std::this_thread::sleep_for(kDebounceQuiet * 3);
    return changes();
  }

  stdfs::path root_;
  utils::testing::RecordingApp rec_;
  WatcherManager manager_;
};

TEST_F(Watcher, OneTouchTwoLevelsDownGivesOneEventAfterTheQuietPeriod) {
  log::ScopedCapture logs;
  manager_.start(rec_.app, root_.string());
  ASSERT_TRUE(manager_.running());
  // The start's own lines, in order (a task of an earlier test may still write its last line meanwhile).
  std::vector<std::string> start_lines;
  for (const auto& m : logs.sink().messages()) {
    if (m.rfind("File watcher st", 0) == 0 || m.rfind("Starting file watcher", 0) == 0) start_lines.push_back(m);
  }
  EXPECT_EQ(start_lines, (std::vector<std::string>{"File watcher stopped", "Starting file watcher for: " + root_.string(),
                                                    "File watcher started successfully for: " + root_.string()}));

  const auto t0 = std::chrono::steady_clock::now();
  touch(root_ / "a" / "b" / "new.txt");
  ASSERT_TRUE(rec_.webview->wait_for("project-fs-changed", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kDebounceQuiet);
  EXPECT_EQ(settle(1), 1u);
  EXPECT_EQ(rec_.webview->last_payload("project-fs-changed")->dump(), R"({"changed":true})");
  EXPECT_TRUE(logs.sink().contains("Emitting project-fs-changed event"));
}

TEST_F(Watcher, ABurstOfAThousandChangesGivesFewEvents) {
  manager_.start(rec_.app, root_.string());
  // A busy machine can hold the writing thread back for longer than the quiet period; the burst then ends there
  // as far as anyone can see, and the next write begins another. Those pauses are counted, not assumed away.
  std::size_t pauses = 0;
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    touch(root_ / "a" / ("f" + std::to_string(i % 50)), std::to_string(i));
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kDebounceQuiet) ++pauses;
    last = now;
  }
  EXPECT_LE(settle(1), 2u + pauses) << pauses << " pauses of the writer as long as the quiet period";
  EXPECT_GE(changes(), 1u);
}

TEST_F(Watcher, FoldersCreatedAfterTheStartAreWatched) {
  manager_.start(rec_.app, root_.string());
  stdfs::create_directories(root_ / "later" / "deeper");
  ASSERT_EQ(settle(1), 1u);
  touch(root_ / "later" / "deeper" / "file.txt");
  EXPECT_EQ(settle(2), 2u);
  // A folder moved in from outside the tree is watched as well.
  const auto elsewhere = root_.string() + "-elsewhere";
  stdfs::create_directories(elsewhere + "/inner");
  stdfs::rename(elsewhere, root_ / "moved_in");
  ASSERT_EQ(settle(3), 3u);
  touch(root_ / "moved_in" / "inner" / "file.txt");
  EXPECT_EQ(settle(4), 4u);
}

TEST_F(Watcher, StartingTwiceOnOneFolderLeavesOneWatcher) {
  manager_.start(rec_.app, root_.string());
  manager_.start(rec_.app, root_.string());
  touch(root_ / "one.txt");
  EXPECT_EQ(settle(1), 1u);
}

TEST_F(Watcher, AMissingPathStopsTheEarlierWatcherAndWatchesNothing) {
  log::ScopedCapture logs;
  manager_.start(rec_.app, root_.string());
  const auto missing = (root_ / "does-not-exist").string();
  manager_.start(rec_.app, missing);
  EXPECT_FALSE(manager_.running());
  EXPECT_TRUE(logs.sink().contains("Cannot watch non-existent path: " + missing));
  touch(root_ / "after.txt");
  std::this_thread::sleep_for(kDebounceQuiet * 3);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(Watcher, StoppingTwiceLogsTwiceAndAPendingChangeIsNotAnnounced) {
  log::ScopedCapture logs;
  manager_.start(rec_.app, root_.string());
  touch(root_ / "pending.txt");
  std::this_thread::sleep_for(50ms);
  manager_.stop();
  manager_.stop();
  std::size_t stopped = 0;
  for (const auto& m : logs.sink().messages()) stopped += m == "File watcher stopped";
  EXPECT_EQ(stopped, 3u);  // the start's own stop, then the two
  std::this_thread::sleep_for(kDebounceQuiet * 3);
  EXPECT_EQ(changes(), 0u);
}

TEST(DebounceTask, EndsWithItsLineWhenTheLastSenderIsDropped) {
  log::ScopedCapture logs;
  utils::testing::RecordingApp rec;
  auto channel = std::make_shared<EventChannel>();
  std::optional<EventSender> a(std::in_place, channel);
  std::optional<EventSender> b = a;
  auto task = tasks::spawn("debounce-test", [&](std::stop_token stop) { debounce_fs_events(rec.app, channel, stop); });
  a->send(FsEvent{});
  a.reset();  // one sending end left: the channel stays open and the change is announced
  ASSERT_TRUE(rec.webview->wait_for("project-fs-changed", 5s));
  b->send(FsEvent{});
  b.reset();  // the last one: the pending change is dropped and the task ends
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(rec.webview->count("project-fs-changed"), 1u);
  EXPECT_TRUE(logs.sink().contains("File watcher channel closed, stopping debounce task"));
}

// The watch limit is per user namespace, so the test lowers it in a namespace of its own and leaves the
// machine's limit alone.
void watch_under_a_limit_of_five(const stdfs::path& root) {
  if (::unshare(CLONE_NEWUSER) != 0) {
    std::fprintf(stderr, "SKIP: no user namespace\n");
    std::exit(0);
  }
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 0 1";
  std::ofstream("/proc/self/gid_map") << "0 0 1";
  std::ofstream("/proc/sys/user/max_inotify_watches") << 5;
  log::ScopedCapture logs;
  utils::testing::RecordingApp rec;
  {
    WatcherManager manager;
    manager.start(rec.app, root.string());
    const auto stats = manager.stats();
    std::fprintf(stderr, "watched=%zu unwatched=%zu\n", stats.watched_folders, stats.unwatched_folders);
    touch(root / "top.txt");  // the root is watched: its change still arrives
    const bool arrived = rec.webview->wait_for("project-fs-changed", 5s);
    for (const auto& m : logs.sink().messages()) std::fprintf(stderr, "%s\n", m.c_str());
    std::exit(arrived && manager.running() && stats.watched_folders == 5 && stats.unwatched_folders > 0 ? 0 : 1);
  }
}

TEST_F(Watcher, AtTheWatchLimitItSaysSoAndKeepsWatchingWhatItHas) {
  for (int i = 0; i < 20; ++i) stdfs::create_directories(root_ / ("d" + std::to_string(i)));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(watch_under_a_limit_of_five(root_), ::testing::ExitedWithCode(0),
              "limit of inotify watches is reached \\(fs.inotify.max_user_watches");
}

}  // namespace
}  // namespace varnex::desktop::watch
