#include "installer/src/setup/tool_runs.h"

#include <fmt/format.h>

#include "common/text/formats.h"
#include "installer/src/base/probes.h"
#include "installer/src/setup/step_rules.h"

namespace varnex::installer {


process::Command tool_command(std::string program, std::vector<std::string> args) {
  process::Command command(std::move(program), std::move(args));
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdin_mode = process::Stdio::Null;
  return command;
}

namespace {

std::string timed_out_text(std::string_view label, std::chrono::milliseconds limit) {
  return fmt::format("{} timed out after {}", label, text::compact_duration(limit));
}

}  // namespace

ToolResult<process::ProcessOutput> run_captured_tool(process::Command command, std::string_view label,
                                                 std::chrono::milliseconds limit) {
  auto output = process::run_streaming_command(std::move(command), label, process::RunLimit{limit, {}, {}});
  if (output) return std::move(*output);
  const bool timed_out = output.error() == timed_out_text(label, limit);
  return ToolFailure{timed_out, output.error()};
}

ToolResult<std::int32_t> run_uncaptured_tool(process::Command command, std::string_view label,
                                             std::chrono::milliseconds limit) {
  process::log_command_start(command);
  auto child = process::spawn(command);
  if (!child) return ToolFailure{false, child.error()};
  std::string gave_up;
  auto status = process::wait_within(*child, process::RunLimit{limit, {}, {}}, label, gave_up);
  if (!status) return ToolFailure{false, status.error()};
  if (!status->has_value()) {
    (void)child->kill();
    (void)child->wait();
    return ToolFailure{true, timed_out_text(label, limit)};
  }
  return static_cast<std::int32_t>(**status);
}

std::string exit_code_text(std::int32_t code) { return text::optional_form(std::optional<std::int32_t>(code)); }

std::string summarize_tool_output(std::string_view stderr_bytes, std::string_view stdout_bytes) {
  std::string out = one_line(decode_tool_output(stderr_bytes));
  const std::string second = one_line(decode_tool_output(stdout_bytes));
  if (!second.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += second;
  }
  return out;
}

std::string summary_for_failure(std::string_view summary) {
  if (summary.size() <= kSummaryLimitBytes) return std::string(summary);
  static constexpr std::string_view kEllipsis = "…";
  std::size_t keep = kSummaryLimitBytes - kEllipsis.size();
  while (keep > 0 && (static_cast<unsigned char>(summary[keep]) & 0xC0) == 0x80) --keep;
  return std::string(summary.substr(0, keep)) + std::string(kEllipsis);
}

}  // namespace varnex::installer
