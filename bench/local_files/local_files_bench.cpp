// The project's file tree (`get_local_file_tree`, serialized as the page receives it) and name search
// (`search_local_files` without a limit) on a generated project of 100,000 files, each beside `find` and
// `rg --files` (ripgrep, hidden and ignored files included) listing or matching the same tree, given as ratios
// (ours / theirs). Every figure is the median of several warm runs; the other programs write to /dev/null.
//
//   varnex-bench-local-files [files=100000] [runs=5] [folder=<temp>/varnex-bench-local-files]
#include "desktop/src/commands/get_local_file_tree.h"
#include "desktop/src/commands/search_local_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/timing.h"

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

using varnex::bench::median_ms;

void run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const stdfs::path drive = argc > 3 ? stdfs::path(argv[3]) : stdfs::temp_directory_path() / "varnex-bench-local-files";
  const stdfs::path project = drive / "Project";
  std::printf("generating %d files under %s\n", files, project.c_str());
  make_tree(project, files);
  ::setenv("VARNEX_DRIVE_C", drive.c_str(), 1);
  CurrentProjectInfo info;
  info.set("C:\\Project", "Project");
  const std::string root = project.string();
  const std::string query = "f7";  // about one name in nine

  std::size_t tree_bytes = 0, hits = 0;
  const double ours_tree = median_ms(runs, [&] {
    auto tree = varnex::desktop::commands::get_local_file_tree(info, std::nullopt);
    if (!tree) std::exit(3);
    tree_bytes = tree->dump().size();
  });
  const double find_tree = median_ms(runs, [&] { run_quietly({"find", root}); });
  const double rg_tree = median_ms(runs, [&] { run_quietly({"rg", "--files", "--hidden", "--no-ignore", root}); });

  const double ours_search = median_ms(runs, [&] {
    auto found = varnex::desktop::commands::search_local_files(info, query, 0xFFFFFFFFu);
    if (!found) std::exit(3);
    hits = found->size();
  });
  const double find_search = median_ms(runs, [&] { run_quietly({"find", root, "-iname", "*" + query + "*"}); });
  const double rg_search = median_ms(runs, [&] {
    run_quietly({"rg", "--files", "--hidden", "--no-ignore", "--iglob", "*" + query + "*", root});
  });

  std::printf("tree listing (%zu bytes of JSON): ours %.1f ms, find %.1f ms, rg --files %.1f ms; "
              "ratio ours/find %.2f, ours/rg %.2f\n",
              tree_bytes, ours_tree, find_tree, rg_tree, ours_tree / find_tree, ours_tree / rg_tree);
  std::printf("name search '%s' (%zu hits): ours %.1f ms, find -iname %.1f ms, rg --files --iglob %.1f ms; "
              "ratio ours/find %.2f, ours/rg %.2f\n",
              query.c_str(), hits, ours_search, find_search, rg_search, ours_search / find_search,
              ours_search / rg_search);
  stdfs::remove_all(drive);
  return 0;
}
