// The desktop program's installation package stand-in (the build carries it in a file that begins with "MZ",
// started through `varnex-pe-loader`). Run as `PACKAGE /S [/UPDATE]`, it records its arguments, its own path
// and the SHA-256 of that file, writes "PCT:" and status lines to the live log
// <ProgramData>\Varnex\Desktop\logs\master-install.live.log, lays out the installed program
// (<ProgramFiles>\Varnex\Desktop\varnex-desktop.exe and uninstall.exe), writes `InstallDir` under
// HKLM\SOFTWARE\Varnex\Desktop and its Uninstall entry, and exits 0. The laid varnex-desktop.exe is a copy of
// the package file itself, so it runs through the loader stand-in as the package does; started under that name it
// is the laid program: it records the start and ends.
//
// VARNEX_PACKAGE_STANDIN_DIR names its folder: `invocations.log` gets one JSON line per run, and `control.json`
// may script the run: {"exit_code": 1 | 3010 | ..., "hang": true, "split_lines": true, "lines": ["PCT:10", ...],
// "lay_out": false, "flood": 1000000, "program": "/host/folder"}. With split_lines each status line is written in
// two pieces with a pause between them; with lay_out false a run that succeeds lays out nothing (a broken package
// that still reports success); flood writes that many status lines as fast as it can; program names a built
// program laid in place of the placeholder.
#include "common/process/exit_code_channel.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fsys = std::filesystem;
namespace reg = varnex::winapi::registry;
namespace winapi = varnex::winapi;

namespace {

constexpr const char* kVersion = "3.0.17";

std::string sha256_of(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

std::optional<fsys::path> host(const std::string& windows) {
  auto h = winapi::to_host_path(windows);
  if (!h) return std::nullopt;
  return *h;
}

void set_sz(const reg::Key& key, const char* name, const std::string& value) {
  (void)key.set_value(name, reg::Value::string(value));
}

// The laid program: one JSON line in app-runs.log of VARNEX_PACKAGE_STANDIN_DIR, when set, then exit 0.
int run_as_laid_program(const fsys::path& self, const std::vector<std::string>& args) {
  if (const char* d = std::getenv("VARNEX_PACKAGE_STANDIN_DIR"); d != nullptr && *d != '\0') {
    nlohmann::json line = {{"args", args},
                           {"path", self.string()},
                           {"windows_path", winapi::to_windows_path(self) ? *winapi::to_windows_path(self) : ""},
                           {"uid", ::getuid()},
                           {"pid", ::getpid()}};
    std::ofstream(fsys::path(d) / "app-runs.log", std::ios::app) << line.dump() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace process = varnex::process;
  process::process_exit_code_channel();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fsys::path self = argv[0];
  if (self.filename() == "varnex-desktop.exe") return run_as_laid_program(self, args);

  nlohmann::json control = nlohmann::json::object();
  fsys::path state_dir;
  if (const char* d = std::getenv("VARNEX_PACKAGE_STANDIN_DIR"); d != nullptr && *d != '\0') {
    state_dir = d;
    std::ifstream in(state_dir / "control.json");
    if (in) control = nlohmann::json::parse(in, nullptr, false);
    if (!control.is_object()) control = nlohmann::json::object();
    nlohmann::json line = {{"args", args},
                           {"path", self.string()},
                           {"windows_path", winapi::to_windows_path(self) ? *winapi::to_windows_path(self) : ""},
                           {"sha256", sha256_of(self)},
                           {"pid", ::getpid()}};
    std::ofstream(state_dir / "invocations.log", std::ios::app) << line.dump() << "\n";
  }

  const std::string data = winapi::join_windows_path(winapi::program_data(), {"Varnex", "Desktop"});
  std::ofstream live;
  if (auto logs = host(winapi::join_windows_path(data, "logs"))) {
    std::error_code ec;
    fsys::create_directories(*logs, ec);
    live.open(*logs / "master-install.live.log", std::ios::app | std::ios::binary);
  }
  std::vector<std::string> lines = {"PCT:5", "Extracting files\u2026", "PCT:40", "Installing Varnex Desktop\u2026",
                                    "PCT:90", "Registering the uninstaller\u2026", "PCT:100", "Done."};
  if (control.contains("lines") && control["lines"].is_array()) {
    lines.clear();
    for (const auto& l : control["lines"])
      if (l.is_string()) lines.push_back(l.get<std::string>());
  }
  const bool split = control.value("split_lines", false);
  for (const std::string& l : lines) {
    if (split && l.size() > 1 && !l.starts_with("PCT:")) {
      live << l.substr(0, l.size() / 2) << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      live << l.substr(l.size() / 2) << "\n" << std::flush;
    } else {
      live << l << "\n" << std::flush;
    }
  }

  // A package that floods its log: `flood` status lines (a percent line every 10,000), written as fast as it can.
  if (control.contains("flood") && control["flood"].is_number_unsigned()) {
    const auto count = control["flood"].get<std::uint64_t>();
    for (std::uint64_t i = 1; i <= count; ++i) {
      if (i % 10000 == 0) live << "PCT:" << std::min<std::uint64_t>(i * 100 / count, 99) << "\n";
      live << "Copying file " << i << " of " << count << "\n";
      if (i % 1000 == 0) live << std::flush;
    }
    live << "Flood written.\n" << std::flush;
  }

  if (control.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }

  const int code = control.contains("exit_code") && control["exit_code"].is_number_integer()
                       ? control["exit_code"].get<int>()
                       : 0;
  if ((code == 0 || code == 3010) && control.value("lay_out", true)) {
    const std::string install_dir = winapi::join_windows_path(winapi::program_files(), {"Varnex", "Desktop"});
    if (auto dir = host(install_dir)) {
      std::error_code ec;
      fsys::create_directories(*dir, ec);
      // A copy of this package file: a program in Windows' form that everyone may start. A run that tries the
      // installer by hand lays a real program instead: the folder "program" names, its varnex-desktop as
      // varnex-desktop.exe and the files beside it as they are.
      const std::string program = control.contains("program") && control["program"].is_string()
                                      ? control["program"].get<std::string>()
                                      : std::string();
      if (program.empty()) {
        fsys::copy_file(self, *dir / "varnex-desktop.exe", fsys::copy_options::overwrite_existing, ec);
      } else {
        fsys::copy(program, *dir, fsys::copy_options::recursive | fsys::copy_options::overwrite_existing, ec);
        fsys::rename(*dir / "varnex-desktop", *dir / "varnex-desktop.exe", ec);
      }
      fsys::permissions(*dir / "varnex-desktop.exe", fsys::perms::owner_all | fsys::perms::group_read |
                        fsys::perms::group_exec | fsys::perms::others_read | fsys::perms::others_exec, ec);
      std::ofstream(*dir / "uninstall.exe", std::ios::binary) << "MZ uninstall " << kVersion;
    }
    const reg::Registry store = reg::default_registry();
    if (auto key = store.create_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop")) set_sz(*key, "InstallDir", install_dir);
    if (auto key = store.create_key(reg::Hive::LocalMachine,
                                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnex Desktop")) {
      set_sz(*key, "DisplayName", "Varnex Desktop");
      set_sz(*key, "DisplayVersion", kVersion);
      set_sz(*key, "Publisher", "Varnex");
      set_sz(*key, "InstallLocation", install_dir);
      set_sz(*key, "UninstallString", "\"" + winapi::join_windows_path(install_dir, "uninstall.exe") + "\"");
    }
  }
  return process::exit_with_code(code);
}
