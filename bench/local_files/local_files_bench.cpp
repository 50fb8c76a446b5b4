// The project's file tree (`get_local_file_tree`, the answer's text as the page receives it) and name search
// (`search_local_files` without a limit) on a generated project of 100,000 files, beside `find` doing the same
// work: `find -printf '%B@ %y %p\n'` reads every entry's birth time and type as the tree must, `find -iname`
// matches names. Subject and baseline alternate within each round, each in a child process of its own: find is
// started, ours is a fork of this process that does the work and exits (as in the program, whose libraries are
// loaded already; starting this program again would add the loading of libraries the commands never use). Every
// round prints both times, both peak resident sizes and the ratios (ours / find); the medians of the ratios close.
//
// A child's peak resident size counts what it was given of this process's pages, so this process never does the
// measured work itself and stays small: its own peak is printed, and a figure no larger than it says nothing
// about the child.
//
//   build/bench/local_files/varnex-bench-local-files [files=100000] [rounds=5] [folder=<temp>/varnex-bench-local-files]
#include "desktop/src/commands/get_local_file_tree.h"
#include "desktop/src/commands/search_local_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnex::desktop::commands::file::CurrentProjectInfo;

constexpr const char* kQuery = "f7";  // about one name in nine

// The size of the last tree answer, written by the child into a page it shares with this process.
std::size_t* answer_bytes = nullptr;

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
  double cpu_ms = 0;    // user and system time: less swayed than the wall clock by others' load
};

Sample finish(pid_t pid, Clock::time_point start, const char* what) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
    std::fprintf(stderr, "%s failed (status %d)\n", what, status);
    std::exit(2);
  }
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), usage.ru_maxrss / 1024.0,
          ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// Another program, its output to /dev/null. Started by fork and exec rather than posix_spawn: a spawned child
// shares this process's memory until exec and so inherits its whole high-water mark, while a forked one counts
// only the private pages it was copied, which keeps the floor under find's own figure.
Sample run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  return finish(pid, start, args[0]);
}

int run_child(const std::string& mode, const stdfs::path& drive);

// Our work in a fork of this small process, which exits when it is done.
Sample run_ours(const char* mode, const stdfs::path& drive) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(run_child(mode, drive));
  if (pid < 0) {
    std::fprintf(stderr, "cannot fork\n");
    std::exit(2);
  }
  return finish(pid, start, mode);
}

// This process's peak resident size so far, from /proc (the floor of every child's figure).
double own_peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The measured work of one child. The answer is dropped as the child exits, as find's output goes to /dev/null.
int run_child(const std::string& mode, const stdfs::path& drive) {
  ::setenv("VARNEX_DRIVE_C", drive.c_str(), 1);
  CurrentProjectInfo info;
  info.set("C:\\Project", "Project");
  if (mode == "tree") {
    auto answer = varnex::desktop::commands::get_local_file_tree(info, std::nullopt);
    if (!answer) {
      std::fprintf(stderr, "tree failed: %s\n", answer.error().c_str());
      return 3;
    }
    *answer_bytes = answer->text.size();
    return answer->text.empty() ? 3 : 0;
  }
  auto found = varnex::desktop::commands::search_local_files(info, kQuery, 0xFFFFFFFFu);
  if (!found) {
    std::fprintf(stderr, "search failed: %s\n", found.error().c_str());
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const stdfs::path drive = argc > 3 ? stdfs::path(argv[3]) : stdfs::temp_directory_path() / "varnex-bench-local-files";
  const stdfs::path project = drive / "Project";
  std::printf("generating %d files under %s\n", files, project.c_str());
  make_tree(project, files);
  const std::string root = project.string();
  const std::string query = kQuery;

  const std::vector<std::string> find_tree = {"find", root, "-printf", "%B@ %y %p\n"};
  const std::vector<std::string> find_search = {"find", root, "-iname", "*" + query + "*"};

  answer_bytes = static_cast<std::size_t*>(
      ::mmap(nullptr, sizeof(std::size_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // The peak of a child whose answer is a project with nothing in it: what the process costs before the answer.
  const stdfs::path empty_drive = drive / "empty";
  stdfs::create_directories(empty_drive / "Project");
  const double floor_mib = run_ours("tree", empty_drive).peak_mib;
  (void)run_ours("tree", drive);  // warm the caches
  (void)run_program(find_tree);
  const double answer_mib = static_cast<double>(*answer_bytes) / (1024 * 1024);
  std::printf("tree answer: %zu bytes of JSON (%.1f MiB); ours on an empty project peaks at %.1f MiB\n", *answer_bytes,
              answer_mib, floor_mib);
  std::vector<double> tree_time, tree_cpu, tree_peak, tree_over, search_time, search_cpu;
  for (int r = 1; r <= rounds; ++r) {
    const Sample ours = run_ours("tree", drive);
    const Sample theirs = run_program(find_tree);
    const Sample ours_s = run_ours("search", drive);
    const Sample theirs_s = run_program(find_search);
    tree_time.push_back(ours.ms / theirs.ms);
    tree_cpu.push_back(ours.cpu_ms / theirs.cpu_ms);
    tree_peak.push_back(ours.peak_mib / theirs.peak_mib);
    tree_over.push_back((ours.peak_mib - floor_mib) / answer_mib);
    search_time.push_back(ours_s.ms / theirs_s.ms);
    search_cpu.push_back(ours_s.cpu_ms / theirs_s.cpu_ms);
    std::printf("round %d: tree ours %.1f ms (cpu %.1f) %.1f MiB, find -printf %.1f ms (cpu %.1f) %.1f MiB, ratio time "
                "%.2f cpu %.2f memory %.2f; search ours %.1f ms (cpu %.1f), find -iname %.1f ms (cpu %.1f), ratio time "
                "%.2f cpu %.2f\n",
                r, ours.ms, ours.cpu_ms, ours.peak_mib, theirs.ms, theirs.cpu_ms, theirs.peak_mib, tree_time.back(),
                tree_cpu.back(), tree_peak.back(), ours_s.ms, ours_s.cpu_ms, theirs_s.ms, theirs_s.cpu_ms,
                search_time.back(), search_cpu.back());
  }
  std::printf("this process's own peak: %.1f MiB\n", own_peak_mib());
  std::printf("median ratios: tree time %.2f (target <= 1.20), tree peak memory %.2f (target <= 3.00), "
              "search time %.2f (target < 1.00)\n",
              median(tree_time), median(tree_peak), median(search_time));
  std::printf("median cpu ratios: tree %.2f, search %.2f; tree peak beyond the empty project's, per byte of answer: "
              "%.2f\n",
              median(tree_cpu), median(search_cpu), median(tree_over));
  stdfs::remove_all(drive);
  return 0;
}
