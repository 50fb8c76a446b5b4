// How the installer runs `wsl.exe`: by its bare name, without a console window, standard input closed and both
// output streams captured, within a time limit. A hung WSL service must not hold the stage-1 thread forever: a
// run past its limit is killed and reported as a failed run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/process/cli.h"
#include "common/result.h"

namespace varnex::installer {

struct WslToolLimits {
  // `--status`: answered by the tool itself.
  std::chrono::milliseconds status = std::chrono::seconds(30);
  // `--terminate` and `--unregister` of a distribution: they stop a virtual machine and delete its disk.
  std::chrono::milliseconds removal = std::chrono::minutes(5);
};

WslToolLimits wsl_tool_limits();
// Replaces the limits for every later run (tests shorten them); gives the ones it replaced.
WslToolLimits set_wsl_tool_limits(WslToolLimits limits);

// Runs "wsl.exe" with the arguments. A non-zero exit is a normal result; the error is the system's text of a
// start or wait that failed, or "wsl.exe --status timed out after 30s" for a run killed at its limit.
Result<process::ProcessOutput> run_wsl_tool(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit);

}  // namespace varnex::installer
