// Start-up time and memory of the project folder's file watcher on trees of 10,000 and 100,000 files, and the
// time from the end of a burst of changes to the announcement, each beside `inotifywait -r` on the same tree
// and given as a ratio (ours / inotifywait). Memory compares whole processes: each watcher runs in a process
// of its own (this program with --watch-only) and is measured once its watches are set.
//
// The announcement waits for a quiet period by design, so the burst's ratio is shown twice: as measured, and
// with the quiet period taken off (the watcher's own overhead beside inotifywait's report of the last change).
#include "desktop/src/utils/testing/recording_webview.h"
#include "desktop/src/watch/watcher_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using varnex::desktop::utils::testing::RecordingApp;
using varnex::desktop::watch::WatcherManager;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// N files, 100 to a folder, folders grouped 20 to a parent.
void make_tree(const stdfs::path& root, int files) {
  stdfs::remove_all(root);
  for (int i = 0; i < files; ++i) {
    auto dir = root / ("g" + std::to_string(i / 2000)) / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) stdfs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << i;
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout and stderr
};

Child spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads the child's output until a line contains `marker` or `count` lines have come since the call.
bool read_until(int fd, const std::string& marker, std::string& pending, std::size_t count = 0) {
  std::size_t lines = 0;
  char buf[65536];
  for (;;) {
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      ++lines;
      if ((!marker.empty() && line.find(marker) != std::string::npos) || (count && lines >= count)) return true;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

void stop(Child& c) {
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.out);
}

struct Startup {
  double ms = 0;
  long rss_kib = 0;
};

Startup start_ours(const std::string& self, const stdfs::path& root) {
  auto t0 = Clock::now();
  Child c = spawn({self, "--watch-only", root.string()});
  std::string pending;
  if (!read_until(c.out, "ready", pending)) std::exit(3);
  Startup s{ms(Clock::now() - t0), rss_kib(c.pid)};
  stop(c);
  return s;
}

Startup start_inotifywait(const stdfs::path& root) {
  auto t0 = Clock::now();
  Child c = spawn({"inotifywait", "-m", "-r", "-e", "create,modify,delete,move,attrib,close_write", root.string()});
  std::string pending;
  if (!read_until(c.out, "Watches established", pending)) std::exit(3);
  Startup s{ms(Clock::now() - t0), rss_kib(c.pid)};
  stop(c);
  return s;
}

// Time from the end of a burst of `n` writes to the announcement (ours) or to the report of the last write
// (inotifywait).
double burst_ours(const stdfs::path& root, int n) {
  RecordingApp rec;
  WatcherManager manager;
  manager.start(rec.app, root.string());
  for (int i = 0; i < n; ++i) std::ofstream(root / "g0" / "d0" / ("burst" + std::to_string(i % 100))) << i;
  auto end = Clock::now();
  rec.webview->wait_for("project-fs-changed", 30s);
  double d = ms(Clock::now() - end);
  manager.stop();
  return d;
}

double burst_inotifywait(const stdfs::path& root, int n) {
  Child c = spawn({"inotifywait", "-m", "-r", "-e", "close_write", root.string()});
  std::string pending;
  read_until(c.out, "Watches established", pending);
  for (int i = 0; i < n - 1; ++i) std::ofstream(root / "g0" / "d0" / ("burst" + std::to_string(i % 100))) << i;
  std::ofstream(root / "g0" / "d0" / "last") << n;
  auto end = Clock::now();
  read_until(c.out, " last", pending);
  double d = ms(Clock::now() - end);
  stop(c);
  return d;
}

int watch_only(const char* root) {
  RecordingApp rec;
  WatcherManager manager;
  manager.start(rec.app, root);
  std::printf("ready %zu folders\n", manager.stats().watched_folders);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--watch-only") == 0) return watch_only(argv[2]);
  const std::string self = stdfs::canonical("/proc/self/exe").string();
  const auto base = stdfs::temp_directory_path() / ("varnex-bench-watcher-" + std::to_string(::getpid()));
  std::printf("%-8s %-22s %12s %12s %8s\n", "files", "measure", "ours", "inotifywait", "ratio");
  for (int files : {10000, 100000}) {
    const auto root = base / std::to_string(files);
    make_tree(root, files);
    for (int run = 0; run < 3; ++run) {
      Startup ours = start_ours(self, root);
      Startup theirs = start_inotifywait(root);
      std::printf("%-8d %-22s %10.1fms %10.1fms %8.2f\n", files, "start-up", ours.ms, theirs.ms, ours.ms / theirs.ms);
      std::printf("%-8d %-22s %9ldKiB %9ldKiB %8.2f\n", files, "memory (VmRSS)", ours.rss_kib, theirs.rss_kib,
                  static_cast<double>(ours.rss_kib) / static_cast<double>(theirs.rss_kib));
    }
    for (int n : {100, 1000}) {
      double ours = burst_ours(root, n);
      double theirs = burst_inotifywait(root, n);
      const double quiet = ms(varnex::desktop::watch::kDebounceQuiet);
      std::printf("%-8d %-22s %10.1fms %10.1fms %8.2f\n", files, ("burst of " + std::to_string(n)).c_str(), ours,
                  theirs, ours / theirs);
      std::printf("%-8d %-22s %10.1fms %10.1fms %8.2f\n", files, "  less the quiet period", ours - quiet, theirs,
                  (ours - quiet) / theirs);
    }
    std::fflush(stdout);
  }
  stdfs::remove_all(base);
  return 0;
}
