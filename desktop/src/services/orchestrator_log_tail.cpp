/*
 * Follows one container's log stream and copies its lines into the program's own log, on a
 * background task. Each pass of the task's loop loads the secrets, opens an engine connection,
 * looks the container up and then blocks in the follow stream. Stream bytes are gathered into
 * lines, and each line moves the resume time, passes the line budget, is redacted, decoded and
 * cut, in that order. One state object outlives the separate attachments, so the resume time, the
 * budget window and the absence timer carry over. A pass that fails before it attaches adds to one
 * shared absence timer, which ends the task when it runs out.
 */
#include "desktop/src/services/orchestrator_log_tail.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "desktop/src/platform/docker_connection.h"

namespace varnex::desktop::services {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// A signed decimal integer with an optional sign and at least one digit, nothing else.
std::optional<std::int64_t> parse_int(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // std::from_chars takes a minus but no plus, so the plus is removed by hand above. Without the
  // second test here "+-3" would then be read as -3.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "0x" stops after the 0. A value too large for 64
  // bits comes back as an error code and is refused as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first `n` pieces of `text` split at `sep`; fewer when there are fewer.
std::vector<std::string_view> first_pieces(std::string_view text, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() < n) {
    const auto at = text.find(sep);
    // When no separator is left, `at` is npos and substr takes the whole rest. Empty text
    // therefore gives one empty piece, not none.
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::optional<std::array<std::int64_t, 3>> three_numbers(std::string_view text, char sep) {
  // Text after a third separator is ignored, so "2024-05-01-07" reads as 2024, 5, 1. A leading
  // minus makes the first piece empty, which parse_int refuses.
  const auto pieces = first_pieces(text, sep, 3);
  if (pieces.size() < 3) return std::nullopt;
  std::array<std::int64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = parse_int(pieces[i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

void log_dropped_summary(LogRateBudget& budget) {
  if (budget.dropped == 0) return;
  VLOG_WARN(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] rate limit: dropped={} lines (budget {}/{})",
            budget.dropped, kTailRateBudgetLines, seconds_text(kTailRateWindow));
  // Clearing the counter here is what makes each held-back line count in one summary only, whether
  // a new window or the end of an attachment asks for it.
  budget.dropped = 0;
}

// Cuts valid UTF-8 to at most `limit` bytes without splitting a character.
void cut_at_char_boundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[end] is the first byte to be cut off. If it is a continuation byte (10xxxxxx), the cut
  // lies inside a character, so it moves back to that character's lead byte, which goes too. With
  // 8191 letters, a two-byte character and a limit of 8192, the cut ends at 8191.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}s", std::chrono::duration<double>(duration).count());
}

// Counts in years that begin in March, so that a leap day is the last day of its year. For
// 2024-05-01: era 5, year of era 24, day of year 61, day of era 8760 + 6 + 61 = 8827, and 5 *
// 146097 + 8827 - 719468 = 19844.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Integer division rounds toward zero; taking 399 off a negative year first makes it round down,
  // which keeps `yoe` within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_log_timestamp(std::string_view word) {
  const auto t = word.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = three_numbers(word.substr(0, t), '-');
  if (!date) return std::nullopt;
  std::string_view time = word.substr(t + 1);
  while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
  // With no dot, find gives npos and the time stays whole. The trailing Z is removed before this,
  // since a time without a fraction would otherwise keep it in the seconds.
  time = time.substr(0, time.find('.'));
  const auto hms = three_numbers(time, ':');
  if (!hms) return std::nullopt;
  // Absurd field values (a year of twelve digits) would overflow the sum; such a word counts as unreadable.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  for (auto v : {(*date)[0], (*date)[1], (*date)[2], (*hms)[0], (*hms)[1], (*hms)[2]})
    if (v > kLimit || v < -kLimit) return std::nullopt;
  return days_from_civil((*date)[0], (*date)[1], (*date)[2]) * 86400 + (*hms)[0] * 3600 + (*hms)[1] * 60 +
         (*hms)[2];
}

void handle_orchestrator_log_line(std::string_view line, std::int64_t& since, LogRateBudget& budget, MonoTime now,
                                  const utils::SecretRedactor& redactor) {
  // The message stays in its raw bytes until it has been redacted: a secret whose value holds a byte that is
  // not UTF-8 would no longer match once that byte had been replaced.
  const auto space = line.find(' ');
  std::string_view message = line;
  if (space != std::string_view::npos) {
    // The first word is dropped even when it is no timestamp, so "hello world" logs "world" and
    // leaves `since` alone. A line without a space is logged whole.
    message = line.substr(space + 1);
    if (auto at = parse_log_timestamp(text::decode_utf8_lossy(line.substr(0, space)))) since = *at;
  }

  // Comes after `since` has moved, so a line held back here still advances the point where the
  // next attachment starts.
  if (duration_cast<seconds>(now - budget.window_start) < kTailRateWindow) {
    if (budget.lines_in_window >= kTailRateBudgetLines) {
      ++budget.dropped;
      return;
    }
  } else {
    // No timer drives the windows: the summary of a full window waits for the first line after it,
    // or for the end of the attachment. That line also sets the start of the new window.
    log_dropped_summary(budget);
    budget.window_start = now;
    budget.lines_in_window = 0;
  }
  ++budget.lines_in_window;

  // The orchestrator may print its connection token. Hidden before the cut, so that a cut cannot leave a
  // token's first part unrecognised.
  std::string shown = text::decode_utf8_lossy(redactor.redact(message));
  cut_at_char_boundary(shown, kTailMaxLineBytes);
  VLOG_INFO(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] {}", shown);
}

void feed_orchestrator_output(OrchestratorTailState& state, std::string_view bytes, MonoTime now,
                              const utils::SecretRedactor& redactor) {
  // Kept as bytes until a line is complete, so that a character split between two pieces decodes whole.
  state.pending.append(bytes);
  std::size_t start = 0;
  for (auto lf = state.pending.find('\n'); lf != std::string::npos; lf = state.pending.find('\n', start)) {
    // The view points into `pending`, so nothing may be erased until the loop is done; handled
    // bytes are removed in one go afterwards.
    handle_orchestrator_log_line(trim_line_end(std::string_view(state.pending).substr(start, lf + 1 - start)),
                                 state.since, state.budget, now, redactor);
    start = lf + 1;
  }
  state.pending.erase(0, start);
  // Bounds the memory an endless line can take. The test is strict, so exactly 8192 bytes still
  // wait for their line feed.
  if (state.pending.size() > kTailMaxLineBytes) {
    handle_orchestrator_log_line(state.pending, state.since, state.budget, now, redactor);
    state.pending.clear();
  }
}

void finish_orchestrator_attachment(OrchestratorTailState& state, MonoTime now,
                                    const utils::SecretRedactor& redactor) {
  if (!state.pending.empty()) {
    handle_orchestrator_log_line(state.pending, state.since, state.budget, now, redactor);
    state.pending.clear();
  }
  log_dropped_summary(state.budget);
}

bool absent_too_long(std::optional<MonoTime>& absent_since, std::string_view reason, MonoTime now,
                     std::chrono::seconds give_up) {
  // The timer starts at the first miss and later misses leave it, whatever their reason. The
  // logged reason is therefore that of the last miss, not of the whole absence.
  if (!absent_since) absent_since = now;
  if (duration_cast<seconds>(now - *absent_since) < give_up) return false;
  VLOG_INFO(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] result=stopped reason={} (absent for {})", reason,
            seconds_text(give_up));
  return true;
}

std::optional<docker::ContainerSummary> find_orchestrator_container(
    const std::vector<docker::ContainerSummary>& containers) {
  for (const auto& c : containers) {
    if (!c.names) continue;
    for (std::string_view name : *c.names) {
      while (!name.empty() && name.front() == '/') name.remove_prefix(1);
      // Compares whole names, because the engine's name filter also lets through names that merely
      // contain the wanted one.
      if (name == kTailedContainerName) return c;
    }
  }
  return std::nullopt;
}

std::int64_t logs_since_param(std::int64_t since) {
  const bool fits = since >= std::numeric_limits<std::int32_t>::min() && since <= std::numeric_limits<std::int32_t>::max();
  return fits ? since : 0;
}

void run_orchestrator_log_tail(std::stop_token stop, const platform::RuntimeState& runtime,
                               const OrchestratorTailOptions& options) {
  const auto pause = [&] {
    return options.sleep ? options.sleep(stop, options.retry_pause) : tasks::sleep_for(stop, options.retry_pause);
  };
  const auto connect = [&] { return options.connect ? options.connect() : docker_client(runtime); };

  VLOG_INFO(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] tailer started (container={})", kTailedContainerName);
  OrchestratorTailState state;
  const auto wall = duration_cast<seconds>(options.wall_now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0, so the lowest start is -60. A clock at 1714558830 starts
  // from 1714558770.
  state.since = std::max<std::int64_t>(wall, 0) - kTailFirstLookBack.count();
  state.budget.window_start = options.mono_now();

  while (!stop.stop_requested()) {
    // Read afresh for each attachment: a new gateway brings a new token. Without the secrets no line could be
    // hidden, so nothing is copied while the file cannot be read.
    auto secrets = utils::SecretRedactor::from_env_file_or_failure();
    if (!secrets) {
      VLOG_WARN(kOrchestratorLogTailLogTarget,
                "[OrchestratorLogs] cannot read the runtime secrets, so nothing is copied: {}", secrets.error());
      if (absent_too_long(state.absent_since, "secrets_unreadable", options.mono_now())) return;
      if (!pause()) return;
      continue;
    }
    const auto redactor = std::move(secrets).value();
    auto client = connect();
    if (!client) {
      VLOG_DEBUG(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] docker unavailable ({}); retrying", client.error());
      if (absent_too_long(state.absent_since, "docker_unavailable", options.mono_now())) return;
      if (!pause()) return;
      continue;
    }

    docker::CallOptions call;
    // Hands the stop token to the engine calls as well, since the follow stream can block for as
    // long as the container runs.
    call.stop = stop;
    docker::ListContainersOptions list;
    // Includes containers that are not running, so a stopped orchestrator does not count as
    // absent.
    list.all = true;
    list.size = false;
    list.filters = {{"name", {std::string(kTailedContainerName)}}};
    auto listed = client->list_containers(list, call);
    if (stop.stop_requested()) return;
    std::optional<docker::ContainerSummary> found;
    if (!listed)
      VLOG_DEBUG(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] list_containers failed: {}", listed.error());
    else
      found = find_orchestrator_container(*listed);
    // A failed listing leaves `found` empty and so counts as a missing container, with the same
    // reason in the log.
    if (!found) {
      if (absent_too_long(state.absent_since, "container_absent", options.mono_now())) return;
      if (!pause()) return;
      continue;
    }

    // Finding the container ends the absence, even if the stream below fails. The next miss starts
    // a full give-up period again.
    state.absent_since.reset();
    const std::string id = found->id.value_or("");
    VLOG_INFO(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] attaching follow stream (id={}, since={})",
              id.substr(0, 12), state.since);
    docker::LogsOptions logs;
    logs.follow = true;
    logs.show_stdout = true;
    logs.show_stderr = true;
    // handle_orchestrator_log_line relies on this: it takes the first word of each line as the
    // timestamp, and without one it would swallow the message's own first word.
    logs.timestamps = true;
    logs.tail = "all";
    logs.until = 0;
    logs.since = logs_since_param(state.since);
    auto streamed = client->logs(
        id, logs,
        [&](docker::LogOutput&& out) {
          feed_orchestrator_output(state, out.bytes, options.mono_now(), redactor);
          return !stop.stop_requested();
        },
        call);
    if (stop.stop_requested()) return;
    if (!streamed)
      VLOG_WARN(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] follow stream error: {}", streamed.error());

    // Must run before the next attachment, or an unterminated last line would be joined to the
    // first bytes of the new stream.
    finish_orchestrator_attachment(state, options.mono_now(), redactor);
    VLOG_INFO(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] follow stream ended — re-attaching in {}",
              seconds_text(options.retry_pause));
    if (!pause()) return;
  }
}

void spawn_orchestrator_log_tail(std::shared_ptr<platform::RuntimeState> runtime) {
  spawn_orchestrator_log_tail(std::move(runtime), OrchestratorTailOptions{});
}

void spawn_orchestrator_log_tail(std::shared_ptr<platform::RuntimeState> runtime, OrchestratorTailOptions options) {
  if (runtime->distro_closed()) {
    VLOG_INFO(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] The local runtime is being stopped, not spawning");
    return;
  }
  // Claimed here and not in the task, so that a second call is refused even before the first task
  // has begun to run.
  auto flag = runtime->claim_orchestrator_tail();
  if (!flag) {
    VLOG_DEBUG(kOrchestratorLogTailLogTarget, "[OrchestratorLogs] already tailing — not spawning a second tailer");
    return;
  }
  // The guard rides in the task for its whole life, so the flag clears however the task ends.
  auto guard = std::make_shared<tasks::FlagGuard>(std::move(*flag));
  // Taken before the lambda below moves `runtime` away; from then on the task's own copy keeps the
  // run state alive.
  platform::MonitorTasks& monitors = runtime->monitor_tasks();
  monitors.update([&](platform::MonitorTasks::Handles& h) {
    h.orchestrator_tail = tasks::spawn("orchestrator-logs", [guard = std::move(guard), runtime = std::move(runtime),
                                                             opts = std::move(options)](std::stop_token stop) mutable {
      // Moved into a local so that the flag clears when the body returns, without waiting for the
      // closure to be destroyed.
      auto held = std::move(guard);
      run_orchestrator_log_tail(stop, *runtime, opts);
    });
  });
}

bool stop_orchestrator_log_tail(platform::RuntimeState& runtime, std::chrono::milliseconds timeout) {
  // The handle is a copy, so the wait does not go through the monitor list. A handle that holds no
  // task counts as stopped.
  tasks::TaskHandle task = runtime.monitor_tasks().get().orchestrator_tail;
  task.request_stop();
  return !task.valid() || task.wait_for(timeout);
}

}  // namespace varnex::desktop::services
