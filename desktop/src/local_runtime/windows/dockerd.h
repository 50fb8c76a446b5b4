// The container engine inside `varnex-vm`: starting dockerd on a free loopback port (a new port when the chosen
// one turns out to be taken), carrying its output into the log, and the watch that turns an unexpected exit
// into `vm-startup-error`. The run state it changes is the app's RuntimeState.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/platform/runtime_state.h"
#include "common/wsl/wsl_commands.h"
#include "common/process/cli.h"

namespace varnex::desktop::local_runtime::windows {

// ---- dockerd's standard error ---------------------------------------------------------------------------------

// What one dockerd start keeps of its standard error: the verdict of the port-collision watch, taken from every
// line as it arrives, and the last lines for the exit message (at most kKeptBytes; older lines are dropped and
// counted, so a dockerd that runs for weeks holds no more than that).
class DockerdStderrLines {
 public:
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  enum class Verdict { None, Collision, Ready };

  void append(std::string line);
  // Collision when some line held both "address already in use" and "listen tcp"; else Ready when some line
  // held "API listen on" without "docker.sock" (a TCP listener); else None.
  Verdict verdict() const;
  // The kept lines joined with line feeds; when older lines were dropped, a first line says how many.
  std::string joined() const;
  std::size_t dropped_lines() const;
  // The reader marks the end of the stream; the exit watch waits for it (bounded) so the exit message carries
  // the last lines dockerd wrote.
  void mark_ended();
  bool wait_until_ended(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_cv_;
  bool ended_ = false;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  bool collision_ = false;
  bool ready_ = false;
};

// The kept standard-error lines joined with "\n"; empty when there is none.
std::string stderr_tail_text(const DockerdStderrLines& lines);

// ---- starting dockerd -----------------------------------------------------------------------------------------

inline constexpr int kDockerdStartAttempts = 5;
inline constexpr std::chrono::seconds kCollisionWatchWindow{8};
inline constexpr std::chrono::milliseconds kCollisionWatchPoll{100};
inline constexpr std::chrono::milliseconds kExitSettle{300};
inline constexpr std::chrono::seconds kDockerdStartupGrace{10};
inline constexpr std::size_t kDockerdReadBuffer = 8192;
// How long the exit watch waits for the standard-error reader to reach the end of the stream.
inline constexpr std::chrono::seconds kStderrDrainLimit{2};

// A free TCP port on the loopback interface, where dockerd will listen: bound, read and released at once.
// "Failed to allocate port for dockerd: {}" / "Failed to get allocated port address: {}".
Result<std::uint16_t> allocate_dockerd_port();

// Starts `wsl.exe -d varnex-vm -- bash -lc "env -u XDG_RUNTIME_DIR dockerd --tls=false --host
// unix:///var/run/docker.sock --host tcp://127.0.0.1:{port}"` with both output streams piped: the child lives as
// long as dockerd does. "Failed to spawn dockerd: {}".
Result<process::Child> start_dockerd(std::uint16_t port);

// Reads one output pipe of dockerd line by line (8192-byte buffer) until it ends or a read fails: keeps each line
// in `lines` when given and logs it as "[{label}] {line}", at WARN for standard error. A line that is not UTF-8
// is taken with replacement characters (the runner's lossy decoding) and reading goes on.
void read_dockerd_output(std::string label, process::Pipe pipe, std::shared_ptr<DockerdStderrLines> lines, bool is_stderr);

// Starts read_dockerd_output on a task of its own; does nothing without a pipe.
void spawn_output_reader(std::optional<process::Pipe> pipe, std::string label, bool is_stderr,
                         std::shared_ptr<DockerdStderrLines> lines);

struct StartedDockerd {
  process::Child child;  // its output already handed to the reader tasks
  std::uint16_t port = 0;
  std::shared_ptr<DockerdStderrLines> stderr_lines;
};

// What one start of dockerd is made of; the program uses the real parts, tests replace some.
struct DockerdLaunch {
  std::function<Result<std::uint16_t>()> allocate_port = allocate_dockerd_port;
  std::function<Result<process::Child>(std::uint16_t)> start = start_dockerd;
  std::function<wsl::PlatformStatus()> reap;  // empty: stop_stale_dockerd
  std::chrono::milliseconds watch_window = kCollisionWatchWindow;
};

// Why a start of dockerd was refused once the close of the distribution has begun.
inline constexpr const char* kRuntimeClosingText = "the local runtime is being stopped";

// Starts dockerd on a free port and watches its standard error for up to 8 s: a port collision ("listen tcp"
// with "address already in use") reaps it and tries a new port, at most 5 attempts; a TCP listener, a dockerd
// still running after 8 s, or one that ended for another reason end the watch as a start. Records the port in
// `state` before each attempt; touches no other run state. Refused
// (kRuntimeClosingText) once the close has begun.
Result<StartedDockerd> start_dockerd_with_port(platform::RuntimeState& state, const DockerdLaunch& launch = {});

// ---- the exit watch and the reset -----------------------------------------------------------------------------

// What an unexpected end of dockerd is reported as: the user's message and the cause for telemetry. An end
// within kDockerdStartupGrace of the spawn is a start-up failure ("dockerd died during startup (exit {}):\n{}",
// or "Docker daemon exited {} after starting (exit {}) with no output. …" without `tail`); a later one is
// "dockerd failed (exit {}):\n{}" or "dockerd failed with exit code {}".
struct DockerdExitReport {
  std::string message;
  std::string cause;
};
DockerdExitReport dockerd_exit_report(std::int32_t code, std::chrono::steady_clock::duration uptime,
                                      const std::string& tail);

// Waits for the dockerd tracked under `generation` to end and reports an unexpected end as `vm-startup-error`
// (with the telemetry `vm_startup_error`). Only the watcher of the current dockerd changes the app's run state
// (RuntimeState::dockerd_exited): the end of a dockerd that a newer one has replaced is an expected stop.
void watch_dockerd_exit(utils::AppHandle app, std::optional<std::uint32_t> pid, std::chrono::steady_clock::time_point started,
                        std::shared_ptr<DockerdStderrLines> lines, std::uint64_t generation);

// Forgets and kills the tracked dockerd child (when the watcher has not taken it) and marks the runtime stopped,
// with the stop expected so the watcher reports no start-up error.
void reset_vm_state(platform::RuntimeState& state);

}  // namespace varnex::desktop::local_runtime::windows
