// The recursive watcher on real folders: a folder swapped for a link while the watches are added leads no watch
// out of the tree, the adds stop at the watcher's own bound, and notifications lost to a full queue are made up
// for by looking at the whole tree again.
#include "desktop/src/watch/fs_watcher.h"

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnex::desktop::watch {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// What the watcher handed on, with the callback able to hold the watcher's thread until released.
struct Seen {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool hold = false;
  bool released = false;
  std::vector<FsEvent> events;

  FsWatcher::Callback callback() {
    return [this](const FsEvent& e) {
      std::unique_lock lock(mutex);
      events.push_back(e);
      if (hold) released_cv.wait_for(lock, 60s, [this] { return released; });
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  bool any(const std::function<bool(const FsEvent&)>& match) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (match(e)) return true;
    return false;
  }
};

// A folder of the tree is swapped, atomically and over and over, with a link to a folder outside it that holds
// many folders of its own, while watchers are started on the tree: none of them ever watches more than the
// tree's own two folders.
TEST(FsWatcher, AFolderSwappedForALinkLeadsNoWatchOutOfTheTree) {
  testing_support::TempDir dir;
  const auto root = dir.path() / "project";
  const auto outside = dir.path() / "outside";
  stdfs::create_directories(root / "a");
  for (int i = 0; i < 30; ++i) stdfs::create_directories(outside / ("d" + std::to_string(i)));
  stdfs::create_directory_symlink(outside, root / "swapped");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const auto a = (root / "a").string();
    const auto b = (root / "swapped").string();
    while (!done.load()) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      std::this_thread::yield();
    }
  });
  std::size_t most = 0;
  for (int round = 0; round < 100 && most <= 2; ++round) {
    auto watcher = FsWatcher::create([](const FsEvent&) {});
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
    most = std::max(most, (*watcher)->stats().watched_folders);
  }
  done = true;
  swapper.join();
  EXPECT_LE(most, 2u);
}

// The watcher stops adding watches at its own bound, says so once, and keeps watching what it has; a folder
// made later is refused alike without a second report.
TEST(FsWatcher, AddsStopAtTheWatchersBoundAndAreReportedOnce) {
  testing_support::TempDir dir;
  const auto root = dir.path() / "project";
  for (int i = 0; i < 20; ++i) stdfs::create_directories(root / ("d" + std::to_string(i)) / "inner");
  log::ScopedCapture logs;
  Seen seen;
  auto watcher = FsWatcher::create(seen.callback(), 5);
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).ok());
  auto stats = (*watcher)->stats();
  EXPECT_EQ(stats.watched_folders, 5u);
  EXPECT_TRUE(stats.bound_reached);
  EXPECT_GT(stats.unwatched_folders, 0u);

  stdfs::create_directories(root / "later");
  std::ofstream(root / "top.txt") << "t";  // the root is watched: its changes still arrive
  EXPECT_TRUE(testing_support::eventually(
      [&] { return seen.any([&](const FsEvent& e) { return e.path == root / "top.txt"; }); }, 20s));
  EXPECT_EQ((*watcher)->stats().watched_folders, 5u);
  std::size_t reports = 0;
  for (const auto& m : logs.sink().messages())
    reports += m.rfind("[FileWatcher] Stopped adding watches at this watcher's bound of 5 folders: ", 0) == 0;
  EXPECT_EQ(reports, 1u);
}

std::size_t max_queued_events() {
  std::size_t n = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> n;
  return n;
}

// While the watcher's thread is held, more notifications come than the queue keeps, and a folder is made whose
// creation is lost with them. The watcher reports the overflow and watches the whole tree again, the new folder
// included.
TEST(FsWatcher, AFullQueueIsReportedAndFoldersMadeMeanwhileAreWatched) {
  testing_support::TempDir dir;
  const auto root = dir.path() / "project";
  stdfs::create_directories(root);
  const auto a = root / "a.txt";
  const auto b = root / "b.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  Seen seen;
  seen.hold = true;
  auto watcher = FsWatcher::create(seen.callback());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).ok());

  std::ofstream(root / "first.txt") << "1";  // the event the thread is held on
  ASSERT_TRUE(testing_support::eventually([&] { return seen.any([](const FsEvent&) { return true; }); }, 20s));
  // Alternating between two files, so the kernel merges none of the notifications.
  const std::size_t flood = max_queued_events() + 100;
  for (std::size_t i = 0; i < flood; ++i) ::utimensat(AT_FDCWD, (i % 2 ? a : b).c_str(), nullptr, 0);
  stdfs::create_directories(root / "late" / "deeper");
  seen.release();

  EXPECT_TRUE(testing_support::eventually(
      [&] { return seen.any([](const FsEvent& e) { return e.kind == FsEventKind::Overflow && e.path.empty(); }); },
      20s));
  // Looked at again: the folder whose creation was lost is watched now.
  ASSERT_TRUE(testing_support::eventually([&] { return (*watcher)->stats().watched_folders == 3; }, 20s))
      << (*watcher)->stats().watched_folders;
  std::ofstream(root / "late" / "deeper" / "new.txt") << "n";
  EXPECT_TRUE(testing_support::eventually(
      [&] { return seen.any([&](const FsEvent& e) { return e.path == root / "late" / "deeper" / "new.txt"; }); }, 20s));
}

}  // namespace
}  // namespace varnex::desktop::watch
