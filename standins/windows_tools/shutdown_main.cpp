// `shutdown.exe` stand-in: records each run and restarts nothing (the tests' restart step stands in for the
// restart itself). README.md beside this file describes the contract.
#include <iostream>
#include <string>
#include <vector>

#include "common/process/exit_code_channel.h"
#include "standins/windows_tools/tool_state.h"

int main(int argc, char** argv) {
  using varnex::process::exit_with_code;
  namespace ts = varnex::tools_standin;
  varnex::process::process_exit_code_channel();
  const std::vector<std::string> args(argv + 1, argv + argc);
  ts::log_invocation("shutdown", args);
  auto control = ts::read_control("shutdown");
  if (!control) {
    std::cerr << "shutdown.exe stand-in: " << control.error() << "\n";
    return exit_with_code(1);
  }
  const auto& code = (*control)["exit_code"];
  return exit_with_code(code.is_number_integer() ? code.get<std::int32_t>() : 0);
}
