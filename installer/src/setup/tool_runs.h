// How stage 1 runs the Windows tools (DISM, msiexec, wsl.exe): by bare name without a console window, each
// within a generous limit after which it is killed (a hung tool would otherwise hold the set-up forever), and
// what their captured output becomes in log lines and failure texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/cli.h"
#include "common/result.h"

namespace varnex::installer {

inline constexpr std::chrono::milliseconds kDismLimit = std::chrono::minutes(60);
inline constexpr std::chrono::milliseconds kMsiexecLimit = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds kWslUpdateLimit = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds kToolLimit = std::chrono::minutes(10);

// Most of a tool's output summary that a failure text carries; a longer one is cut and ends in "…".
inline constexpr std::size_t kSummaryLimitBytes = 4096;

// The tool's command: bare program name, separate arguments, CREATE_NO_WINDOW, empty input.
process::Command tool_command(std::string program, std::vector<std::string> args);

// Why a tool gave no exit code: it could not be started or waited for (the system's text), or it ran past its
// limit and was killed ("{label} timed out after {limit}").
struct ToolFailure {
  bool timed_out = false;
  std::string text;
};
template <typename T>
using ToolResult = BasicResult<T, ToolFailure>;

// Runs the command with both output streams captured.
ToolResult<process::ProcessOutput> run_captured_tool(process::Command command, std::string_view label,
                                                          std::chrono::milliseconds limit);

// Runs the command with the installer's own standard handles (nothing captured) and gives its exit code as a
// signed 32-bit number.
ToolResult<std::int32_t> run_uncaptured_tool(process::Command command, std::string_view label,
                                             std::chrono::milliseconds limit);

// "Some(N)", N signed.
std::string exit_code_text(std::int32_t code);

// One line from a finished tool's error stream and output stream, in that order: each decoded with
// decode_tool_output (so a plain even-length text stays text), its words
// joined by single blanks, the two non-empty parts joined by one blank. Empty when both are.
std::string summarize_tool_output(std::string_view stderr_bytes, std::string_view stdout_bytes);

// The summary as a failure text carries it: at most kSummaryLimitBytes, cut at a character boundary.
std::string summary_for_failure(std::string_view summary);

}  // namespace varnex::installer
