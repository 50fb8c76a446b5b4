/*
 * Turns one wake into at most one repair run. run_post_resume_hooks fetches the application's
 * shared PostResumeRecovery, whose run claims the wake through an atomic timestamp before it looks
 * at how long the machine slept. A long enough sleep leads to two wsl.exe runs in sequence, first
 * the listing and then the clock command, both through run_bounded, which blocks the calling
 * thread. Outcomes end in the log, and those of the clock command also in telemetry.
 */
#include "desktop/src/power/recovery.h"

#include <time.h>

#include <fmt/format.h>

#include <vector>

#include "common/log/log.h"
#include "common/process/cli.h"
#include "common/telemetry/events.h"
#include "common/text/decode.h"
#include "common/text/unicode.h"

namespace varnex::desktop::power {
namespace {

using utils::AppHandle;
namespace tm = telemetry;
using Clock = std::chrono::steady_clock;
constexpr const char* kHookName = "wsl2_hwclock";
// What a run keeps of each stream: a listing of distributions and an error text are small.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

std::string debug_form(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// One wsl.exe run with both streams captured, ended (killed and reaped) at `limit`.
struct BoundedRun {
  // When set, nothing ran and the other fields stay empty; callers test it first to tell a failed
  // start from a killed run.
  std::optional<std::string> spawn_error;
  std::optional<std::int32_t> exit_code;  // none: killed at its limit
  std::string out;
  std::string err;
};

// A reader that is not done within the wait and one that failed both give an empty string, so
// callers cannot tell missing output from none.
std::string drained(tasks::OneShot<Result<process::DrainedOutput>>& reader, Clock::duration wait) {
  auto value = reader.wait_for(wait);
  if (!value || !value->ok()) return {};
  return std::move(value->value().bytes);
}

BoundedRun run_bounded(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  BoundedRun run;
  process::Command command(program, std::move(args));
  command.creation_flags = process::CREATE_NO_WINDOW;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto spawned = process::spawn(command);
  if (!spawned) {
    run.spawn_error = spawned.error();
    return run;
  }
  process::Child child = std::move(spawned).value();
  // Both readers start before the wait below: a child that fills an unread pipe would block on its
  // write and run into the limit.
  auto out = process::drain_pipe(std::move(*child.stdout_pipe), "power-recovery-out", kKeptOutputBytes);
  auto err = process::drain_pipe(std::move(*child.stderr_pipe), "power-recovery-err", kKeptOutputBytes);
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();

  process::RunLimit bound;
  bound.total = limit;
  std::string gave_up;
  auto ended = process::wait_within(child, bound, program, gave_up);
  // An error from the wait is treated like a timeout: the child is killed and reaped, and
  // exit_code stays absent.
  bool finished = ended.ok() && ended.value().has_value();
  if (finished) {
    run.exit_code = static_cast<std::int32_t>(*ended.value());
  } else {
    (void)child.kill();
    (void)child.wait();
  }
  // A program the tool started may keep the streams open after the tool ended: read them a little longer.
  const Clock::duration grace = finished ? Clock::duration(limit) : Clock::duration(process::kKilledOutputGrace);
  run.out = drained(out, grace);
  // The error stream gets the short grace even after a normal end, since its reader was already
  // working while the output was awaited.
  run.err = drained(err, process::kKilledOutputGrace);
  return run;
}

}  // namespace

std::uint64_t sleep_clock_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

bool lists_docker_desktop(std::string_view decoded_listing) {
  return ::varnex::text::unicode_lower(decoded_listing).find(kDockerDesktopDistro) != std::string::npos;
}

std::string bounded_error_text(std::string_view bytes, std::size_t limit) {
  const std::string text = ::varnex::text::decode_utf8_lossy(bytes);
  // The limit applies to the decoded text, where an invalid byte has grown into a three-byte
  // replacement character. The "…(+N bytes)" suffix comes on top of it.
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…(+" + std::to_string(text.size() - cut) + " bytes)";
}

bool PostResumeRecovery::claim(std::uint64_t now) {
  std::uint64_t last = last_run_ms_.load();
  // A clock reading at or before the last run counts as 0 ms elapsed; the plain unsigned
  // subtraction would wrap to a huge number and let the run through.
  const auto since = [&] { return now > last ? now - last : 0; };
  // With last at 100000, a call at 104999 is 4999 ms later and skipped, one at 105000 is exactly
  // 5000 and goes on. A last of 0 means no run yet, so the window does not apply.
  if (last != 0 && since() < kRecoveryDedupWindowMs) {
    VLOG_DEBUG(kPowerRecoveryLogTarget, "[power.recovery] deduped (last_ms={} now_ms={} window={}ms)", last, now,
               kRecoveryDedupWindowMs);
    return false;
  }
  // A concurrent caller that stored first wins; this one counts as de-duplicated.
  if (!last_run_ms_.compare_exchange_strong(last, now)) {
    // The failed exchange has written the winner's time into last, so this line names the run that
    // won, not the value loaded above.
    VLOG_DEBUG(kPowerRecoveryLogTarget, "[power.recovery] deduped (last_ms={} now_ms={} window={}ms)", last, now,
               kRecoveryDedupWindowMs);
    return false;
  }
  return true;
}

void PostResumeRecovery::run(std::optional<std::uint64_t> suspended_ms) {
  std::uint64_t now = options_.sleep_clock ? options_.sleep_clock() : sleep_clock_ms();
  if (now == 0) now = 1;  // 0 stands for "never ran"
  // The claim comes before the duration checks, so a wake of unknown or short duration also starts
  // the window and a second call within it is skipped.
  if (!claim(now)) return;
  VLOG_INFO(kPowerRecoveryLogTarget, "[power.recovery] starting post-resume hooks suspended_ms={}",
            debug_form(suspended_ms));
  if (!suspended_ms) return;
  if (*suspended_ms < kClockFixupMinSleepMs) {
    VLOG_DEBUG(kPowerRecoveryLogTarget, "[power.recovery] skipping WSL2 clock fixup (suspended_ms={} < {})",
               *suspended_ms, kClockFixupMinSleepMs);
    return;
  }
  wsl2_hwclock_fixup();
}

void PostResumeRecovery::wsl2_hwclock_fixup() {
  // Taken before the listing, so the logged elapsed_ms covers both wsl.exe runs.
  const auto started = Clock::now();
  const BoundedRun list = run_bounded(options_.wsl_program, {"--list", "--quiet"}, options_.list_limit);
  // wsl.exe writes UTF-16 by default, where a zero byte follows each ASCII letter, so the raw
  // bytes must be decoded before the name can be found.
  const bool present = !list.spawn_error && list.exit_code && lists_docker_desktop(::varnex::text::decode_wsl_output(list.out));
  if (!present) {
    VLOG_INFO(kPowerRecoveryLogTarget,
              "[power.recovery.wsl2] Docker Desktop not detected in WSL — skipping hwclock fixup");
    return;
  }
  const BoundedRun fix = run_bounded(options_.wsl_program,
                                     {"-d", kDockerDesktopDistro, "-e", "bash", "-c", "hwclock -s"},
                                     options_.hwclock_limit);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const tm::Attributes attributes = {tm::attr("hook", kHookName)};
  // The listing has just started the same program, so a failed start here is a warning with an
  // event, whereas a failed listing is logged as Docker Desktop not detected.
  if (fix.spawn_error) {
    VLOG_WARN(kPowerRecoveryLogTarget, "[power.recovery.wsl2] failed to spawn wsl.exe: {}", *fix.spawn_error);
    tm::emit_event("power_post_resume_hook", attributes, tm::EventResult::warning("spawn_failed"));
    return;
  }
  // The absent code is tested first because reading it would be undefined; a run killed at its
  // limit therefore logs exit=None.
  if (!fix.exit_code || *fix.exit_code != 0) {
    VLOG_WARN(kPowerRecoveryLogTarget,
              "[power.recovery.wsl2] hwclock -s non-zero (exit={} stderr={}) — Docker API client timeouts may "
              "persist briefly until the container watcher reconnects",
              fix.exit_code ? fmt::format("Some({})", *fix.exit_code) : std::string("None"),
              bounded_error_text(fix.err));
    tm::emit_event("power_post_resume_hook", attributes, tm::EventResult::warning("hwclock_nonzero"));
    return;
  }
  VLOG_INFO(kPowerRecoveryLogTarget, "[power.recovery.wsl2] hwclock -s in docker-desktop ok (elapsed_ms={})",
            elapsed_ms);
  tm::emit_event("power_post_resume_hook", attributes, tm::EventResult::ok());
}

std::shared_ptr<PostResumeRecovery> post_resume_recovery(const AppHandle& app) {
  return app.state().get_or_create<PostResumeRecovery>();
}

void run_post_resume_hooks(const AppHandle& app, std::optional<std::uint64_t> suspended_ms) {
  // The run holds the recovery: a detached run may outlive the application's registry.
  const auto recovery = post_resume_recovery(app);
  recovery->run(suspended_ms);
}

}  // namespace varnex::desktop::power
