/*
 * Runs one child process, feeds it the given input and returns either its collected output or a
 * failure marked with the stage that was reached. The order is spawn, start both readers, write
 * and close the input, wait within the limit, then collect. The child is held by a shared pointer
 * so that a background task can still reap it after the call has returned.
 */
#include "common/wsl/piped_run.h"

#include <pthread.h>
#include <signal.h>

#include <memory>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/wsl/wsl_commands.h"

namespace varnex::wsl {
std::variant<process::ProcessOutput, PipedRunFailure> run_with_input(process::Command command, std::string_view input,
                                                                 std::optional<std::string> own_label,
                                                                 const process::RunLimit& limit) {
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  if (!own_label) process::log_command_start(command);
  const std::string label = own_label ? std::move(*own_label) : command_display(command);

  auto spawned = process::spawn(command);
  if (!spawned) return PipedRunFailure{PipedRunFailure::Stage::Spawn, spawned.error()};
  auto child = std::make_shared<process::Child>(std::move(spawned).value());
  // Both outputs are read while the input is written, so a child never blocks on a full pipe.
  auto out = process::drain_pipe(std::move(*child->stdout_pipe), label + " stdout");
  auto err_out = process::drain_pipe(std::move(*child->stderr_pipe), label + " stderr");
  child->stdout_pipe.reset();
  child->stderr_pipe.reset();

  Status written = child->stdin_pipe->write_all(input);
  // Closing the pipe is the child's end of input; one that reads to the end, such as `bash -s`,
  // would otherwise never finish.
  child->stdin_pipe.reset();
  if (!written) {
    // The task holds its own copies of the child and both readers, so the caller gets the write
    // error at once, however long the child still runs.
    tasks::helper_pool().post([child, out, err_out] {
      (void)child->wait();
      (void)out.wait();
      (void)err_out.wait();
    });
    return PipedRunFailure{PipedRunFailure::Stage::Write, written.error()};
  }

  std::string gave_up;
  auto ended = process::wait_within(*child, limit, label, gave_up);
  // Three outcomes: an error means the wait itself failed, a value without an exit code means the
  // limit passed, and a value with one means the child ended.
  if (ended && !ended->has_value()) {
    VLOG_WARN(kWslLogTarget, "[run_with_input] {}; killing it", gave_up);
    (void)child->kill();
    (void)child->wait();
    // A program it started may hold the outputs open; their readers end whenever that one does.
    (void)out.wait_for(process::kKilledOutputGrace);
    (void)err_out.wait_for(process::kKilledOutputGrace);
    return PipedRunFailure{PipedRunFailure::Stage::Wait, gave_up};
  }
  Result<std::uint32_t> status = ended ? Result<std::uint32_t>(**ended) : Result<std::uint32_t>(err(ended.error()));
  // Both readers are waited for before any error is returned, so none is left behind on this path.
  auto out_bytes = out.wait();
  auto err_bytes = err_out.wait();
  if (!status) return PipedRunFailure{PipedRunFailure::Stage::Wait, status.error()};
  if (!out_bytes) return PipedRunFailure{PipedRunFailure::Stage::Wait, out_bytes.error()};
  if (!err_bytes) return PipedRunFailure{PipedRunFailure::Stage::Wait, err_bytes.error()};
  process::ProcessOutput output{*status, std::move(out_bytes).value().bytes, std::move(err_bytes).value().bytes};
  process::log_command_result(label, output);
  return output;
}

}  // namespace varnex::wsl
