// The process's command line: its arguments as the system reports them, and the exact test for a switch among
// them. Every layer reads switches, so they sit at the bottom.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::installer {

// The process's arguments after the program path, as the system reports them.
std::vector<std::string> process_args();
bool has_flag(std::span<const std::string> args, std::string_view flag);  // exact, case-sensitive

}  // namespace varnex::installer
