// The machine's running processes as tests look for them: by program file, and by what their environment holds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "common/testing/file_text.h"

namespace varnex::testing_support {

// The processes whose program file passes `wanted`.
inline std::vector<pid_t> processes_where(const std::function<bool(const std::filesystem::path&)>& wanted) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", link_ec);
    if (!link_ec && wanted(exe)) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// True when the process's environment holds exactly `entry` ("NAME=value").
inline bool environment_holds(pid_t pid, const std::string& entry) {
  const std::string nul(1, '\0');
  const std::string environ = read_text(std::filesystem::path("/proc") / std::to_string(pid) / "environ");
  return (nul + environ).find(nul + entry + nul) != std::string::npos;
}

}  // namespace varnex::testing_support
