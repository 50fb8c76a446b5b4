// The desktop program's NSIS uninstaller stand-in: records each run, and with /S removes what the installation
// package laid (see README.md).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"

namespace fsys = std::filesystem;
namespace reg = varnex::winapi::registry;
namespace winapi = varnex::winapi;

namespace {

// The uninstall entry goes only when leave_registration is not set, while InstallDir under the
// other key is removed on each silent run that gets past the scripted exit code.
constexpr const char* kUninstallEntry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnex Desktop";
constexpr const char* kDesktopKey = "SOFTWARE\\Varnex\\Desktop";

// The match is exact and case-sensitive, so "/s" does not count as "/S".
bool has(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  fsys::path self = fsys::read_symlink("/proc/self/exe", ec);
  // Started through the program loader, the carried program's own path is argv[0].
  if (ec || self.string().starts_with("/memfd:")) self = fsys::absolute(argv[0], ec);

  nlohmann::json control = nlohmann::json::object();
  if (const char* d = std::getenv("VARNEX_UNINSTALL_STANDIN_DIR"); d != nullptr && *d != '\0') {
    const fsys::path state = d;
    std::ifstream in(state / "control.json");
    // Parsing runs with exceptions off, so malformed text gives a discarded value instead of a
    // throw; the is_object test below turns that into an empty object, the same as having no
    // control file.
    if (in) control = nlohmann::json::parse(in, nullptr, false);
    if (!control.is_object()) control = nlohmann::json::object();
    auto windows = winapi::to_windows_path(self);
    nlohmann::json line = {{"args", args},
                           {"path", self.string()},
                           {"windows_path", windows ? *windows : ""},
                           {"pid", ::getpid()},
                           {"uid", ::geteuid()}};
    // The line is written before the scripted delay and exit code take effect, so a run told to
    // fail is recorded too.
    std::ofstream(state / "invocations.log", std::ios::app) << line.dump() << "\n";
  }

  if (control.contains("delay_ms") && control["delay_ms"].is_number_unsigned())
    std::this_thread::sleep_for(std::chrono::milliseconds(control["delay_ms"].get<std::uint64_t>()));
  if (control.contains("exit_code") && control["exit_code"].is_number_integer()) {
    // A scripted code other than zero ends the run before anything is removed: with exit_code 5
    // and /S the result is 5 and all files and registry values stay. A scripted 0 falls through to
    // the normal removal.
    const int code = control["exit_code"].get<int>();
    if (code != 0) return code;
  }
  // Everything below needs /S, so /DELETEAPPDATA alone deletes nothing.
  if (!has(args, "/S")) return 0;

  const fsys::path folder = self.parent_path();
  fsys::remove(folder / "varnex-desktop.exe", ec);
  const reg::Registry store = reg::default_registry();
  if (!control.value("leave_registration", false)) {
    (void)store.delete_key_tree(reg::Hive::LocalMachine, kUninstallEntry);
  }
  if (auto key = store.open_key(reg::Hive::LocalMachine, kDesktopKey))
    (void)key->delete_value("InstallDir");
  if (has(args, "/DELETEAPPDATA")) {
    if (auto data = winapi::to_host_path(winapi::join_windows_path(winapi::local_app_data(), {"Varnex", "Data"})))
      fsys::remove_all(*data, ec);
  }
  // Linux lets a running program unlink its own file. It has to go before the folder, because
  // remove takes a directory only once it is empty.
  fsys::remove(self, ec);
  fsys::remove(folder, ec);  // only when nothing else is left in it
  return 0;
}
