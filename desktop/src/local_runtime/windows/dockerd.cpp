/*
 * Launches dockerd inside the WSL distribution, follows its output and decides what its exit
 * means. start_dockerd_with_port chooses a port, spawns the child and gives its pipes to reader
 * tasks, which log the lines and feed those of standard error to a shared DockerdStderrLines. The
 * start loop polls that object for a verdict; watch_dockerd_exit later quotes it in its report.
 * The child must be tracked in RuntimeState before the watcher runs, because the watcher takes it
 * from there by generation. reset_vm_state takes from the same slot, so whichever of the two comes
 * first owns the child.
 */
#include "desktop/src/local_runtime/windows/dockerd.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log/log.h"
#include "common/process/cli.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "desktop/src/local_runtime/windows/distro_maintenance.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/telemetry/events.h"
#include "desktop/src/services/exit_error_payload.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;


bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

using ::varnex::process::os_error_text;

// An id of zero or below gives no number to show; without this check -1 would be cast to
// 4294967295.
std::optional<std::uint32_t> pid_of(const process::Child& child) {
  if (child.id() <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(child.id());
}

}  // namespace

// ---- DockerdStderrLines ---------------------------------------------------------------------------------------

void DockerdStderrLines::append(std::string line) {
  std::lock_guard lock(mutex_);
  // The flags are set before any trimming and are not cleared again, so a verdict outlives the
  // line that caused it. Both phrases must stand on one line: a bare "address already in use" may
  // concern something other than a TCP listener.
  if (contains(line, "address already in use") && contains(line, "listen tcp")) collision_ = true;
  if (contains(line, "API listen on") && !contains(line, "docker.sock")) ready_ = true;
  bytes_ += line.size() + 1;
  lines_.push_back(std::move(line));
  // The newest line stays even when it alone exceeds kKeptBytes: a single line of 70000 bytes is
  // kept whole. A line of 100 bytes costs 101 with its line feed, so 648 of them (65448) fit under
  // 65536 and the 649th pushes out the oldest.
  while (bytes_ > kKeptBytes && lines_.size() > 1) {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
    ++dropped_;
  }
}

DockerdStderrLines::Verdict DockerdStderrLines::verdict() const {
  std::lock_guard lock(mutex_);
  // Collision is tested first so that it wins over a listener announced earlier; the start loop
  // then retries instead of accepting the port.
  if (collision_) return Verdict::Collision;
  if (ready_) return Verdict::Ready;
  return Verdict::None;
}

std::string DockerdStderrLines::joined() const {
  std::lock_guard lock(mutex_);
  std::string out;
  if (dropped_ > 0) out = fmt::format("[{} earlier lines left out]", dropped_);
  for (const auto& line : lines_) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

std::size_t DockerdStderrLines::dropped_lines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DockerdStderrLines::mark_ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_cv_.notify_all();
}

bool DockerdStderrLines::wait_until_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate also covers a stream that ended before the wait began, whose notification would
  // otherwise be missed. The result is false when the limit passes first.
  return ended_cv_.wait_for(lock, limit, [&] { return ended_; });
}

std::string stderr_tail_text(const DockerdStderrLines& lines) { return lines.joined(); }

// ---- starting dockerd -----------------------------------------------------------------------------------------

Result<std::uint16_t> allocate_dockerd_port() {
  // dockerd listens on loopback only, so the free port is looked for there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("Failed to allocate port for dockerd: " + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // close may overwrite errno, so it is saved before the socket goes.
    const int e = errno;
    ::close(fd);
    return err("Failed to allocate port for dockerd: " + os_error_text(e));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return err("Failed to get allocated port address: " + os_error_text(e));
  }
  ::close(fd);
  // The socket is already closed here, so another program can take the port before dockerd binds
  // it. start_dockerd_with_port handles that case by watching for a collision.
  return static_cast<std::uint16_t>(ntohs(bound.sin_port));
}

Result<process::Child> start_dockerd(std::uint16_t port) {
  // Loopback only: an engine API without TLS on every interface would hand the machine to anyone who can
  // reach the port.
  VLOG_INFO(wsl::kWslLogTarget,
            "[WslPlatform] Starting dockerd in WSL on unix:///var/run/docker.sock + tcp://127.0.0.1:{} (blocking "
            "foreground)",
            port);
  const std::string line = fmt::format(
      "env -u XDG_RUNTIME_DIR dockerd --tls=false --host unix:///var/run/docker.sock --host tcp://127.0.0.1:{}", port);
  process::Command command(wsl::kWslProgram, {"-d", wsl::kDistroName, "--", "bash", "-lc", line});
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  process::log_command_start(command);
  auto child = process::spawn(command);
  if (!child) return err("Failed to spawn dockerd: " + child.error());
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] dockerd spawned with PID: {} on port {}", text::optional_form(pid_of(*child)),
            port);
  return std::move(child).value();
}

void read_dockerd_output(std::string label, process::Pipe pipe, std::shared_ptr<DockerdStderrLines> lines, bool is_stderr) {
  // Holds the unfinished line between reads. If one read ends in "la" and the next starts with
  // "st\n", the line is delivered once, as "last"; decoding whole lines also keeps a character
  // split across two reads intact.
  std::string pending;
  char buffer[kDockerdReadBuffer];
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not UTF-8 is read on with replacement characters: stopping here would leave the rest of
    // dockerd's output unlogged and the port-collision watch blind.
    line = text::decode_utf8_lossy(line);
    if (is_stderr) {
      VLOG_WARN(platform::kWindowsLogTarget, "[{}] {}", label, line);
    } else {
      VLOG_INFO(platform::kWindowsLogTarget, "[{}] {}", label, line);
    }
    if (lines) lines->append(std::move(line));
  };
  for (;;) {
    auto n = pipe.read(buffer, sizeof buffer);
    if (!n) return;
    if (*n == 0) break;
    pending.append(buffer, *n);
    std::size_t start = 0;
    // For "one\r\ntwo\nla" the line feeds are at 4 and 8: this delivers "one" and "two", start
    // ends at 9, and the erase leaves "la" pending.
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      deliver(pending.substr(start, lf - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) deliver(std::move(pending));
}

void spawn_output_reader(std::optional<process::Pipe> pipe, std::string label, bool is_stderr,
                         std::shared_ptr<DockerdStderrLines> lines) {
  if (!pipe) return;
  auto shared = std::make_shared<process::Pipe>(std::move(*pipe));
  tasks::spawn("dockerd-" + std::string(is_stderr ? "stderr" : "stdout"),
               [shared, label = std::move(label), lines = std::move(lines), is_stderr](std::stop_token) mutable {
                 read_dockerd_output(std::move(label), std::move(*shared), lines, is_stderr);
                 // Runs after a failed read as well as a regular end, so the exit watch is
                 // released in both cases.
                 if (lines) lines->mark_ended();
               });
}

Result<StartedDockerd> start_dockerd_with_port(platform::RuntimeState& state, const DockerdLaunch& launch) {
  std::string last_collision_error;
  for (int attempt = 1; attempt <= kDockerdStartAttempts; ++attempt) {
    auto port = launch.allocate_port();
    // A failure to get a port or to spawn ends the start at once; only a collision leads to
    // another attempt.
    if (!port) return err(port.error());
    state.set_dockerd_port(*port);
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Dockerd port set to {}", *port);

    // Starting dockerd starts a stopped distribution: not once the close has begun.
    auto use = state.use_distro();
    if (!use) return err(std::string(kRuntimeClosingText));
    auto started = launch.start(*port);
    use.reset();
    if (!started) return err(started.error());
    process::Child child = std::move(started).value();
    auto lines = std::make_shared<DockerdStderrLines>();

    // Exchanging leaves empty pipes in the child, so the reader tasks are their sole owners when
    // the child is handed on. Standard output gets no line store: it is logged and has no part in
    // the verdict.
    spawn_output_reader(std::exchange(child.stdout_pipe, std::nullopt), "dockerd", false, nullptr);
    spawn_output_reader(std::exchange(child.stderr_pipe, std::nullopt), "dockerd", true, lines);

    const auto deadline = std::chrono::steady_clock::now() + launch.watch_window;
    bool collision = false;
    for (;;) {
      auto verdict = lines->verdict();
      if (verdict == DockerdStderrLines::Verdict::Collision) {
        collision = true;
        break;
      }
      if (verdict == DockerdStderrLines::Verdict::Ready) break;
      auto exited = child.try_wait();
      // A failed try_wait counts as still running, so polling goes on until the verdict or the
      // deadline.
      if (exited && exited->has_value()) {
        // Its last lines may still be on their way through the reader.
        std::this_thread::sleep_for(kExitSettle);
        // Read again after the pause: a process can end before its collision line has been
        // appended. Another early end counts as a start and is left for watch_dockerd_exit to
        // report.
        collision = lines->verdict() == DockerdStderrLines::Verdict::Collision;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kCollisionWatchPoll);
    }

    if (!collision) {
      if (attempt > 1)
        VLOG_INFO(platform::kWindowsLogTarget, "[Windows] dockerd bound port {} after {} attempts", *port, attempt);
      return StartedDockerd{std::move(child), *port, std::move(lines)};
    }

    last_collision_error = fmt::format("dockerd could not bind port {} (address already in use)", *port);
    VLOG_WARN(platform::kWindowsLogTarget,
              "[Windows] {} — attempt {}/{}; retrying with a new port (host and mirrored-mode distro share one port "
              "space)",
              last_collision_error, attempt, kDockerdStartAttempts);
    telemetry::emit_event("dockerd_port_collision",
                          {telemetry::attr("platform", "windows"), telemetry::attr("attempt", attempt)},
                          telemetry::EventResult::error("dockerd_port_in_use"));
    (void)child.wait();
    // The wait above returns when the collided child has ended, so the cleanup does not overlap
    // with it. Cleanup also follows the last attempt, and its failure is logged without stopping
    // the retries.
    auto reaped = launch.reap ? launch.reap() : stop_stale_dockerd();
    if (!reaped)
      VLOG_WARN(platform::kWindowsLogTarget, "[Windows] reap after port collision failed (continuing): {}",
                reaped.error().message());
  }
  return err(fmt::format(
      "{}; gave up after {} attempts. Another program on this machine may be using many local ports — please "
      "restart your computer and try again.",
      last_collision_error, kDockerdStartAttempts));
}

// ---- the exit watch and the reset -----------------------------------------------------------------------------

void watch_dockerd_exit(AppHandle app, std::optional<std::uint32_t> pid, std::chrono::steady_clock::time_point started,
                        std::shared_ptr<DockerdStderrLines> lines, std::uint64_t generation) {
  const auto state = platform::runtime_state(app);
  // From here the child belongs to this watcher, so reset_vm_state can no longer kill it through
  // the slot. A different generation or an empty slot gives nothing to watch.
  auto tracked = state->dockerd_process().take_if(generation);
  if (!tracked) {
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] dockerd child was already taken (cleanup happened)");
    return;
  }
  process::Child child = std::move(tracked->child);
  const std::string pid_text = text::optional_form(pid);

  auto waited = child.wait();
  if (!waited) {
    // The state is asked before the user is told: a failed wait on a replaced dockerd must not
    // raise an error over the one now running.
    const bool current = state->dockerd_wait_failed(generation);
    VLOG_ERROR(platform::kWindowsLogTarget, "[Windows] Failed to wait for dockerd: {}", waited.error());
    if (!current) return;  // a newer dockerd runs; this one no longer matters to anybody
    telemetry::emit_event("vm_startup_error", {telemetry::attr("cause", "dockerd_wait_failed")},
                          telemetry::EventResult::error("dockerd_wait_failed"));
    ipc_emit(app, "vm-startup-error",
             services::ExitErrorPayload{std::nullopt, "Failed to monitor dockerd process: " + waited.error()});
    return;
  }

  // The reader may still be carrying dockerd's last lines: they belong in the exit message.
  if (lines) (void)lines->wait_until_ended(kStderrDrainLimit);
  const std::int32_t code = static_cast<std::int32_t>(*waited);
  const std::string code_text = text::optional_form(std::optional<std::int32_t>(code));
  // Only the watcher of the current dockerd speaks for the run state. A dockerd that a newer one replaced
  // was stopped by the program, whenever its end is noticed.
  const bool stop_expected = state->dockerd_exited(generation);

  // The run state has been updated by now, so a clean exit also leaves the runtime marked as not
  // running even though it sends no event.
  if (code == 0) {
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] dockerd (PID: {}) exited successfully", pid_text);
    return;
  }
  const auto uptime = std::chrono::steady_clock::now() - started;
  // The cast drops the fraction: 9.9 s counts as 9 and is within the grace of 10, while 10.2 s
  // counts as 10 and is not.
  const bool within_grace = std::chrono::duration_cast<std::chrono::seconds>(uptime) < kDockerdStartupGrace;
  const std::string uptime_text = text::compact_duration(uptime);
  // An expected stop is quiet at any age, but codes 15 and 143 without that mark are quiet only
  // after the grace. So 143 after two hours is a stop and 143 after five seconds is a start-up
  // failure.
  if (stop_expected || ((code == 15 || code == 143) && !within_grace)) {
    VLOG_INFO(platform::kWindowsLogTarget,
              "[Windows] dockerd (PID: {}) stopped intentionally (exit {}, intentional_stop={}, uptime={}) — not a "
              "startup error",
              pid_text, code_text, stop_expected, uptime_text);
    return;
  }

  if (within_grace) {
    VLOG_ERROR(platform::kWindowsLogTarget,
               "[Windows] dockerd (PID: {}) died {} after spawn (exit {}, within {} startup grace) — treating as a "
               "startup failure. Docker will be unreachable; check the dockerd command for a self-terminating shell "
               "predicate.",
               pid_text, uptime_text, code_text, text::compact_duration(kDockerdStartupGrace));
  } else {
    VLOG_ERROR(platform::kWindowsLogTarget, "[Windows] dockerd exited with non-zero status: {}", code_text);
  }
  // The uptime measured above is passed on, so the report picks the same side of the grace as the
  // log line. A missing line store gives an empty tail and therefore a message without output.
  auto report = dockerd_exit_report(code, uptime, lines ? stderr_tail_text(*lines) : std::string());
  telemetry::emit_event("vm_startup_error", {telemetry::attr("cause", report.cause)},
                        telemetry::EventResult::error(report.cause));
  ipc_emit(app, "vm-startup-error", services::ExitErrorPayload{code, std::move(report.message)});
}

DockerdExitReport dockerd_exit_report(std::int32_t code, std::chrono::steady_clock::duration uptime,
                                      const std::string& tail) {
  const std::string code_text = text::optional_form(std::optional<std::int32_t>(code));
  // This comparison must match within_grace in watch_dockerd_exit, or the log and the user's
  // message would disagree. With code 2 and the tail "w", 9 s gives "dockerd died during startup
  // (exit Some(2)):" and 11 s gives "dockerd failed (exit Some(2)):", each followed by the tail.
  if (std::chrono::duration_cast<std::chrono::seconds>(uptime) < kDockerdStartupGrace) {
    return {!tail.empty() ? fmt::format("dockerd died during startup (exit {}):\n{}", code_text, tail)
                          : fmt::format(
                                "Docker daemon exited {} after starting (exit {}) with no output. Please restart the "
                                "app; if this persists, restart your computer.",
                                text::compact_duration(uptime), code_text),
            "dockerd_died_during_startup"};
  }
  return {!tail.empty() ? fmt::format("dockerd failed (exit {}):\n{}", code_text, tail)
                        : fmt::format("dockerd failed with exit code {}", code_text),
          "dockerd_nonzero_exit"};
}

void reset_vm_state(platform::RuntimeState& state) {
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Resetting VM state (VM_RUNNING + DOCKERD_PROCESS)");
  // Comes first because a watcher may already hold the child: the slot is then empty, nothing is
  // killed here, and this mark alone keeps the end from being reported as an error.
  state.expect_dockerd_stop();
  if (auto tracked = state.dockerd_process().take()) {
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Killing tracked dockerd process (PID: {})",
              text::optional_form(pid_of(tracked->child)));
    (void)tracked->child.kill();
    platform::reap_in_background(std::move(tracked->child));
  }
  state.mark_vm_stopped();
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] VM state reset complete");
}

}  // namespace varnex::desktop::local_runtime::windows
