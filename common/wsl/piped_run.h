// Runs a program with all three standard streams piped: the whole input is written and standard input closed,
// both outputs are collected whole, and the program is waited for. The callers that hand a file's content to
// a shell inside the distribution (the compose copy, daemon.json) word their own error per stage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/process/cli.h"

namespace varnex::wsl {

struct PipedRunFailure {
  enum class Stage { Spawn, Write, Wait };
  Stage stage;
  std::string error;  // the operating system's text
};

// Logs the start with log_command_start and the result with log_command_result under command_display; a caller
// that logs its own start (without what it feeds) gives `own_label` instead, which then names the result. A
// program that ends before reading all its input is a write failure (never a SIGPIPE of this process); it is
// reaped in the background. A program still running past `limit` is killed and reaped: a wait failure with
// the runner's text ("{label} timed out after {total}").
std::variant<process::ProcessOutput, PipedRunFailure> run_with_input(process::Command command, std::string_view input,
                                                                 std::optional<std::string> own_label = std::nullopt,
                                                                 const process::RunLimit& limit = {});

}  // namespace varnex::wsl
