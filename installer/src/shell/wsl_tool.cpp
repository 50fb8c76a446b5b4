/*
 * Keeps one process-wide set of time limits behind a mutex, and starts wsl.exe under whatever
 * limit the caller passes. The run does not read the stored limits itself, so a caller that wants
 * them fetches them first.
 */
#include "installer/src/shell/wsl_tool.h"

#include <mutex>
#include <utility>

namespace varnex::installer {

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
  // Read and replaced under one lock, so the caller gets exactly the limits it displaced and can
  // put them back.
  return std::exchange(current_limits, limits);
}

Result<process::ProcessOutput> run_wsl_tool(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  process::Command command("wsl.exe", args);
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  std::string label = "wsl.exe";
  for (const auto& a : args) label += " " + a;
  process::RunLimit run_limit;
  run_limit.total = limit;
  return process::run_streaming_command(std::move(command), label, run_limit);
}

}  // namespace varnex::installer
