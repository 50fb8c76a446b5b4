// `powershell.exe` stand-in: answers the logical-disk query with the figures of the host folder a drive letter
// maps to, and plays the faults its control file asks for. README.md beside this file describes both.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/winapi/paths.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScriptHead = "$d = Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='";
constexpr std::string_view kScriptTail = ":'\"; Write-Output \"$($d.FreeSpace) $($d.Size)\"";

fs::path state_dir() {
  if (const char* dir = std::getenv("VARNEX_POWERSHELL_STATE"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/root") / ".local" / "state" / "varnex-powershell";
}

struct Fault {
  std::string action;
  int exit_code = 1;
  std::string out;
  std::string err;
};

// Takes the first fault of the control file, counting it down under the file's lock.
std::optional<Fault> take_fault(const fs::path& dir) {
  const fs::path control = dir / "control.json";
  if (!fs::exists(control)) return std::nullopt;
  const int lock = ::open((dir / "control.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::optional<Fault> taken;
  try {
    std::ifstream in(control);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = text.str().empty() ? nlohmann::json::object() : nlohmann::json::parse(text.str());
    auto& faults = doc["faults"];
    if (faults.is_array() && !faults.empty()) {
      auto& first = faults[0];
      Fault f;
      f.action = first.value("action", "");
      f.exit_code = first.value("exit_code", 1);
      f.out = first.value("stdout", "");
      f.err = first.value("stderr", "");
      taken = f;
      if (first.contains("count")) {
        const long long left = first["count"].get<long long>() - 1;
        if (left <= 0) {
          faults.erase(faults.begin());
        } else {
          first["count"] = left;
        }
        const fs::path fresh = dir / "control.json.new";
        std::ofstream(fresh) << doc.dump(2);
        fs::rename(fresh, control);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "powershell.exe stand-in: unreadable control.json: " << e.what() << "\n";
    std::exit(2);
  }
  if (lock >= 0) ::close(lock);
  return taken;
}

void log_invocation(const fs::path& dir, const std::vector<std::string>& args) {
  std::ofstream(dir / "invocations.log", std::ios::app) << nlohmann::json{{"args", args}}.dump() << "\n";
}

int answer_query(const std::string& script) {
  if (script.size() <= kScriptHead.size() + kScriptTail.size() || !script.starts_with(kScriptHead) ||
      !script.ends_with(kScriptTail)) {
    std::cerr << "powershell.exe stand-in: unsupported script\r\n";
    return 1;
  }
  const std::string device =
      script.substr(kScriptHead.size(), script.size() - kScriptHead.size() - kScriptTail.size());
  std::optional<fs::path> folder;
  if (device.size() == 1 && std::isalpha(static_cast<unsigned char>(device[0])))
    folder = varnex::winapi::drive_folder(device[0]);
  struct statvfs st {};
  if (!folder || ::statvfs(folder->c_str(), &st) != 0) {
    // No disk matches the filter: both fields are empty.
    std::cout << " \r\n";
    return 0;
  }
  const unsigned long long free_bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  const unsigned long long size_bytes = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
  std::cout << free_bytes << " " << size_bytes << "\r\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path dir = state_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  log_invocation(dir, args);

  if (auto fault = take_fault(dir)) {
    if (fault->action == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::cout << fault->out << std::flush;
    std::cerr << fault->err << std::flush;
    return fault->action == "error" ? fault->exit_code : 0;
  }
  if (args.size() != 3 || args[0] != "-NoProfile" || args[1] != "-Command") {
    std::cerr << "powershell.exe stand-in: expected -NoProfile -Command SCRIPT\r\n";
    return 1;
  }
  return answer_query(args[2]);
}
