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

// The shortcut script the desktop program sends:
//   $w = New-Object -ComObject WScript.Shell; $s = $w.CreateShortcut('P'); $s.TargetPath = 'T';
//   $s.WorkingDirectory = 'W'; $s.Description = 'D'; $s.Save()
// (one line). Each quoted text is a PowerShell single-quoted string: any of the five single-quote characters
// (' and U+2018 to U+201B) ends it unless doubled, a doubled one standing for one.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  bool literal(std::string_view s) {
    if (text.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  }
  // The length of a single-quote character at `at`, 0 when there is none.
  std::size_t quote_at(std::size_t at) const {
    if (at < text.size() && text[at] == '\'') return 1;
    if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2 &&
        static_cast<unsigned char>(text[at + 1]) == 0x80 && static_cast<unsigned char>(text[at + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[at + 2]) <= 0x9B)
      return 3;
    return 0;
  }
  std::optional<std::string> quoted() {
    if (quote_at(pos) == 0) return std::nullopt;
    pos += quote_at(pos);
    std::string out;
    while (pos < text.size()) {
      const std::size_t q = quote_at(pos);
      if (q == 0) {
        out.push_back(text[pos++]);
        continue;
      }
      const std::size_t next = quote_at(pos + q);
      if (next == 0) {
        pos += q;
        return out;
      }
      out.append(text.substr(pos + q, next));
      pos += q + next;
    }
    return std::nullopt;  // never closed
  }
};

std::optional<int> make_shortcut(const std::string& script) {
  Cursor c{script};
  if (!c.literal("$w = New-Object -ComObject WScript.Shell; $s = $w.CreateShortcut(")) return std::nullopt;
  auto shortcut = c.quoted();
  if (!shortcut || !c.literal("); $s.TargetPath = ")) return std::nullopt;
  auto target = c.quoted();
  if (!target || !c.literal("; $s.WorkingDirectory = ")) return std::nullopt;
  auto folder = c.quoted();
  if (!folder || !c.literal("; $s.Description = ")) return std::nullopt;
  auto description = c.quoted();
  if (!description || !c.literal("; $s.Save()") || c.pos != script.size()) return std::nullopt;
  fs::path at = *shortcut;
  if (shortcut->empty() || shortcut->front() != '/') {
    auto host = varnex::winapi::to_host_path(*shortcut);
    if (!host) {
      std::cerr << "powershell.exe stand-in: " << host.error() << "\r\n";
      return 1;
    }
    at = *host;
  }
  std::ofstream out(at, std::ios::binary | std::ios::trunc);
  out << nlohmann::json{{"target", *target}, {"working_directory", *folder}, {"description", *description}}.dump()
      << "\n";
  out.close();
  if (!out) {
    std::cerr << "powershell.exe stand-in: cannot write " << at.string() << "\r\n";
    return 1;
  }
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
  if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command") {
    if (auto made = make_shortcut(args[3])) return *made;
    std::cerr << "powershell.exe stand-in: unsupported script\r\n";
    return 1;
  }
  if (args.size() != 3 || args[0] != "-NoProfile" || args[1] != "-Command") {
    std::cerr << "powershell.exe stand-in: expected -NoProfile -Command SCRIPT\r\n";
    return 1;
  }
  return answer_query(args[2]);
}
