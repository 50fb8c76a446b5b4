// The reporting half of the exit-code side channel (cli.h, kExitCodeFd): a program that stands in for a Windows
// tool hands its full 32-bit exit code (3010, 1603, -1) to the program that started it.
#pragma once

#include <cstdint>

namespace varnex::process {

// One program's side channel, taken from its environment.
class ExitCodeChannel {
 public:
  // Takes the channel that kExitCodeFdVariable names, when the descriptor is open. The variable is removed and
  // the descriptor marked close-on-exec, so programs this one starts never report into it (they get channels
  // of their own from the runner). Without a usable channel the result reports nothing.
  static ExitCodeChannel from_environment();

  explicit ExitCodeChannel(int fd = -1) : fd_(fd) {}
  ExitCodeChannel(ExitCodeChannel&& other) noexcept;
  ExitCodeChannel& operator=(ExitCodeChannel&& other) noexcept;
  ExitCodeChannel(const ExitCodeChannel&) = delete;
  ExitCodeChannel& operator=(const ExitCodeChannel&) = delete;
  ~ExitCodeChannel();

  bool present() const { return fd_ >= 0; }
  // Writes the code and gives the status the program must exit with for the report to count: the code's low
  // 8 bits (3010 → 194, -1 → 255). Without a channel it only gives that status.
  int report(std::int32_t code);

 private:
  int fd_ = -1;
};

// The process's own channel, taken on the first call. A stand-in calls it first thing in main, before it
// starts any program.
ExitCodeChannel& process_exit_code_channel();

// Reports `code` on the process's channel and gives the status to exit with: `return exit_with_code(3010);`.
int exit_with_code(std::int32_t code);

}  // namespace varnex::process
