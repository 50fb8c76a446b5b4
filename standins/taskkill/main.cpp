// `taskkill.exe` stand-in: `taskkill.exe [/F] /IM NAME [/T]` ends every process whose program image is named NAME
// (compared without regard to ASCII case, as Windows does) and, with /T, every process below it. Only programs
// that run from a folder of one of the caller's mapped drives (VARNEX_DRIVE_<LETTER>, never the host root) count,
// so a test never ends another test's processes or the host's own. /F kills (SIGKILL), else SIGTERM.
// Exit code 0 when something was ended, 128 when no process matched (Windows' "not found"), 1 for bad arguments.
// Each call appends one JSON line {"args", "matched", "ended", "exit_code"} to invocations.log in
// $VARNEX_TASKKILL_STATE (default ~/.local/state/varnex-taskkill).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs/atomic_file.h"
#include "common/winapi/paths.h"

namespace fsys = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A process's /proc file; "" once the process has ended, also when it ends while the file is read (a stream's
// iterator would throw there, and the scan of every process would end with it).
std::string read_all(const fsys::path& p) {
  std::string text;
  if (!varnex::fs::read_file(p, text)) return {};
  return text;
}

// The mapped drive folders, resolved; the host root is never one (it would cover every process).
std::vector<fsys::path> drive_roots() {
  std::vector<fsys::path> roots;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    auto folder = varnex::winapi::drive_folder(letter);
    if (!folder) continue;
    std::error_code ec;
    auto real = fsys::weakly_canonical(*folder, ec);
    if (ec || real == real.root_path()) continue;
    roots.push_back(real);
  }
  return roots;
}

bool under(const fsys::path& p, const fsys::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// The program images a process shows: its executable link when readable, and its argv[0] when absolute (a
// script's interpreter is the link; a program started through a loader keeps its own path in argv[0]).
std::vector<fsys::path> images_of(const std::string& pid) {
  std::vector<fsys::path> out;
  std::error_code ec;
  auto exe = fsys::read_symlink("/proc/" + pid + "/exe", ec);
  if (!ec) {
    std::string s = exe.string();
    if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
    out.emplace_back(s);
  }
  const std::string cmdline = read_all("/proc/" + pid + "/cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (!argv0.empty() && argv0.front() == '/') out.emplace_back(argv0);
  // A script run by an interpreter: its first argument is the script.
  if (const auto second = cmdline.find('\0'); second != std::string::npos && second + 1 < cmdline.size()) {
    const std::string argv1 = cmdline.substr(second + 1, cmdline.find('\0', second + 1) - second - 1);
    if (!argv1.empty() && argv1.front() == '/') out.emplace_back(argv1);
  }
  return out;
}

pid_t parent_of(const std::string& pid) {
  const std::string stat = read_all("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool force = false, tree = false;
  std::string image;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = lower(args[i]);
    if (a == "/f") force = true;
    else if (a == "/t") tree = true;
    else if (a == "/im" && i + 1 < args.size()) image = args[++i];
    else {
      std::fprintf(stderr, "ERROR: Invalid argument/option - '%s'.\n", args[i].c_str());
      return 1;
    }
  }
  if (image.empty()) {
    std::fprintf(stderr, "ERROR: Invalid syntax. /IM NAME is required.\n");
    return 1;
  }

  const auto roots = drive_roots();
  const std::string wanted = lower(image);
  const std::string self = std::to_string(::getpid());
  std::set<pid_t> matched;
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    const pid_t ppid = parent_of(pid);
    if (ppid < 0) continue;
    children[ppid].push_back(std::stoi(pid));
    for (const auto& img : images_of(pid)) {
      if (lower(img.filename().string()) != wanted) continue;
      const auto real = fsys::weakly_canonical(img, ec);
      if (std::any_of(roots.begin(), roots.end(), [&](const fsys::path& r) { return under(ec ? img : real, r); })) {
        matched.insert(std::stoi(pid));
        break;
      }
    }
  }

  std::vector<pid_t> ending(matched.begin(), matched.end());
  if (tree) {
    for (std::size_t i = 0; i < ending.size(); ++i)
      for (pid_t child : children[ending[i]])
        if (std::find(ending.begin(), ending.end(), child) == ending.end()) ending.push_back(child);
  }
  std::vector<pid_t> ended;
  for (pid_t pid : ending) {
    if (::kill(pid, force ? SIGKILL : SIGTERM) == 0) {
      ended.push_back(pid);
      std::printf("SUCCESS: The process with PID %d has been terminated.\n", pid);
    }
  }
  const int code = matched.empty() ? 128 : 0;
  if (matched.empty()) std::fprintf(stderr, "ERROR: The process \"%s\" not found.\n", image.c_str());

  fsys::path state;
  if (const char* s = std::getenv("VARNEX_TASKKILL_STATE"); s && *s) state = s;
  else if (const char* home = std::getenv("HOME"); home && *home) state = fsys::path(home) / ".local/state/varnex-taskkill";
  if (!state.empty()) {
    fsys::create_directories(state, ec);
    nlohmann::json line = {{"args", args},
                           {"matched", std::vector<pid_t>(matched.begin(), matched.end())},
                           {"ended", ended},
                           {"exit_code", code}};
    std::ofstream(state / "invocations.log", std::ios::app) << line.dump() << "\n";
  }
  return code;
}
