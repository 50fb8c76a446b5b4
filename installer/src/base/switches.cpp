/*
 * Recovers the running process's arguments from Linux's procfs and tests them for an exact switch.
 */
#include "installer/src/base/switches.h"

#include <fstream>
#include <iterator>

namespace varnex::installer {

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Arguments are separated by zero bytes, so an empty one survives as an empty string; a last
    // one without its terminator is still taken.
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

}  // namespace varnex::installer
