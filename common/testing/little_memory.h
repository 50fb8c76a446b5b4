// For tests that prove a save survives running out of memory: a value whose indented text is a hundred times
// its compact text, and a cap on the process's address space a little above what it uses now. Meant for a
// death-test child, which may then fail an allocation without harming the test process.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace varnex::testing_support {

inline nlohmann::json wide_nested_value() {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 1'000'000; ++i) value.push_back(0);
  for (int i = 0; i < 100; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

// False when the current size cannot be read or the cap cannot be set.
inline bool cap_address_space(std::size_t headroom_bytes) {
  std::ifstream status("/proc/self/status");
  std::size_t vm_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) vm_kb = std::stoul(line.substr(7));
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = vm_kb * 1024 + headroom_bytes;
  return vm_kb != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace varnex::testing_support
