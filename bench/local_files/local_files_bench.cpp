// The project's file tree (`get_local_file_tree`, the answer's text as the page receives it) and name search
// (`search_local_files` without a limit) on a generated project of 100,000 files, beside `find` doing the same
// work: `find -printf '%B@ %y %p\n'` reads every entry's birth time and type as the tree must, `find -iname`
// matches names. Subject and baseline alternate within each round, each in its own process, and every round
// prints both times, both peak resident sizes and the ratios (ours / find); the medians of the ratios close.
//
//   build/bench/local_files/varnex-bench-local-files [files=100000] [rounds=5] [folder=<temp>/varnex-bench-local-files]
#include "desktop/src/commands/get_local_file_tree.h"
#include "desktop/src/commands/search_local_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnex::desktop::commands::file::CurrentProjectInfo;

// N files, 100 to a folder, folders grouped 20 to a parent: Project/g<k>/d<j>/f<i>.txt
void make_tree(const stdfs::path& root, int files) {
  stdfs::remove_all(root);
  for (int i = 0; i < files; ++i) {
    auto dir = root / ("g" + std::to_string(i / 2000)) / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) stdfs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << i;
  }
}

struct Sample {
  double ms = 0;
  double peak_mib = 0;  // the process's peak resident size
};

Sample finish(pid_t pid, Clock::time_point start, const char* what) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
    std::fprintf(stderr, "%s failed (status %d)\n", what, status);
    std::exit(2);
  }
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), usage.ru_maxrss / 1024.0};
}

// Another program, its output to /dev/null.
Sample run_program(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  return finish(pid, start, args[0]);
}

// Our work in a child of this small process, so its peak is measured the same way as the other program's.
Sample run_ours(const std::function<bool()>& work) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 3);
  return finish(pid, start, "ours");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const stdfs::path drive = argc > 3 ? stdfs::path(argv[3]) : stdfs::temp_directory_path() / "varnex-bench-local-files";
  const stdfs::path project = drive / "Project";
  std::printf("generating %d files under %s\n", files, project.c_str());
  make_tree(project, files);
  ::setenv("VARNEX_DRIVE_C", drive.c_str(), 1);
  CurrentProjectInfo info;
  info.set("C:\\Project", "Project");
  const std::string root = project.string();
  const std::string query = "f7";  // about one name in nine

  auto tree = [&] {
    auto answer = varnex::desktop::commands::get_local_file_tree(info, std::nullopt);
    return answer.ok() && !answer->text.empty();
  };
  auto search = [&] {
    auto found = varnex::desktop::commands::search_local_files(info, query, 0xFFFFFFFFu);
    return found.ok();
  };
  const std::vector<std::string> find_tree = {"find", root, "-printf", "%B@ %y %p\n"};
  const std::vector<std::string> find_search = {"find", root, "-iname", "*" + query + "*"};

  {
    auto answer = varnex::desktop::commands::get_local_file_tree(info, std::nullopt);
    if (!answer) {
      std::fprintf(stderr, "tree failed: %s\n", answer.error().c_str());
      return 3;
    }
    std::printf("tree answer: %zu bytes of JSON\n", answer->text.size());
  }
  (void)run_ours(tree);  // warm the caches
  (void)run_program(find_tree);
  std::vector<double> tree_time, tree_peak, search_time;
  for (int r = 1; r <= rounds; ++r) {
    const Sample ours = run_ours(tree);
    const Sample theirs = run_program(find_tree);
    const Sample ours_s = run_ours(search);
    const Sample theirs_s = run_program(find_search);
    tree_time.push_back(ours.ms / theirs.ms);
    tree_peak.push_back(ours.peak_mib / theirs.peak_mib);
    search_time.push_back(ours_s.ms / theirs_s.ms);
    std::printf("round %d: tree ours %.1f ms %.1f MiB, find -printf %.1f ms %.1f MiB, ratio time %.2f memory %.2f; "
                "search ours %.1f ms, find -iname %.1f ms, ratio %.2f\n",
                r, ours.ms, ours.peak_mib, theirs.ms, theirs.peak_mib, tree_time.back(), tree_peak.back(), ours_s.ms,
                theirs_s.ms, search_time.back());
  }
  std::printf("median ratios: tree time %.2f (target <= 1.20), tree peak memory %.2f (target <= 3.00), "
              "search time %.2f (target < 1.00)\n",
              median(tree_time), median(tree_peak), median(search_time));
  stdfs::remove_all(drive);
  return 0;
}
