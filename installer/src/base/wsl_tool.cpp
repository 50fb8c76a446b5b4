/*
 * Starts wsl.exe without a console window, with no input and both output streams captured, under a
 * total time limit the caller passes in. Apart from that it keeps one process-wide set of limits,
 * read and replaced under a mutex.
 */
#include "installer/src/base/wsl_tool.h"

#include <mutex>
#include <utility>

namespace varnex::installer {
namespace cli = desktop::cli;

namespace {
std::mutex limits_mutex;
WslToolLimits current_limits;
}  // namespace

WslToolLimits wsl_tool_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

WslToolLimits set_wsl_tool_limits(WslToolLimits limits) {
  std::lock_guard lock(limits_mutex);
  // Hands back the limits that were in force, so a caller can restore them later.
  return std::exchange(current_limits, limits);
}

Result<cli::ProcessOutput> run_wsl_tool(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  cli::Command command("wsl.exe", args);
  command.creation_flags = cli::CREATE_NO_WINDOW;
  command.stdin_mode = cli::Stdio::Null;
  command.stdout_mode = cli::Stdio::Pipe;
  command.stderr_mode = cli::Stdio::Pipe;
  std::string label = "wsl.exe";
  for (const auto& a : args) label += " " + a;
  cli::RunLimit run_limit;
  run_limit.total = limit;
  return cli::run_streaming_command(std::move(command), label, run_limit);
}

}  // namespace varnex::installer
