// The orchestrator log tail: copies the orchestrator container's output into the program's log, following the
// container across restarts, with a line budget so that a flood cannot swamp the program's own log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/docker/docker_client.h"
#include "common/docker/engine_models.h"
#include "common/result.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/utils/secret_redaction.h"

namespace varnex::desktop::services {

inline constexpr const char* kOrchestratorLogTailLogTarget = "varnex_desktop_lib::services::orchestrator_log_tail";
// The container's name as the engine lists it, without the leading "/".
inline constexpr std::string_view kTailedContainerName = "orchestrator";

inline constexpr std::chrono::seconds kTailRetryPause{3};
inline constexpr std::chrono::seconds kTailGiveUp{1800};
inline constexpr std::chrono::seconds kTailRateWindow{10};
inline constexpr std::uint32_t kTailRateBudgetLines = 500;
inline constexpr std::size_t kTailMaxLineBytes = 8192;
inline constexpr std::chrono::seconds kTailFirstLookBack{60};

using MonoTime = std::chrono::steady_clock::time_point;

// How many lines the current window has written, and how many were held back since the last summary.
struct LogRateBudget {
  MonoTime window_start{};
  std::uint32_t lines_in_window = 0;
  std::uint64_t dropped = 0;
};

// The task's own state, kept across re-attachments.
struct OrchestratorTailState {
  std::int64_t since = 0;             // Unix seconds where the next attachment starts
  std::optional<MonoTime> absent_since;  // first failed attempt since the last attachment
  LogRateBudget budget;
  std::string pending;                // bytes received but not yet ended by a line feed
};

// What the task waits with and talks to; tests replace them so that nothing waits real minutes.
struct OrchestratorTailOptions {
  std::chrono::milliseconds retry_pause{kTailRetryPause};
  std::function<MonoTime()> mono_now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  // Interruptible pause; true when the whole time passed.
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;  // default: tasks::sleep_for
  // One new engine connection per attempt.
  std::function<Result<docker::DockerClient>()> connect;  // default: docker_client on the run state's port
};

// Starts the tailer unless it already tails (at most one: RuntimeState::claim_orchestrator_tail) or the close
// has begun; returns at once.
void spawn_orchestrator_log_tail(std::shared_ptr<platform::RuntimeState> runtime);
void spawn_orchestrator_log_tail(std::shared_ptr<platform::RuntimeState> runtime, OrchestratorTailOptions options);

// Asks a running tailer to stop (as the runtime does when it shuts down) and waits up to `timeout` for it to
// end; true when no tailer is left running.
bool stop_orchestrator_log_tail(platform::RuntimeState& runtime,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The task body: attempts to attach until `stop` or until the container has been missing for too long.
void run_orchestrator_log_tail(std::stop_token stop, const platform::RuntimeState& runtime,
                               const OrchestratorTailOptions& options = {});

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it); no range checks.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The Unix seconds of a log line's timestamp word ("2024-05-01T10:20:30.123456789Z"), the fraction dropped;
// nothing when the word cannot be read.
std::optional<std::int64_t> parse_log_timestamp(std::string_view word);

// One line of the container's output: moves `since` to the line's timestamp, then logs the message unless the
// budget is spent (secrets hidden, at most kTailMaxLineBytes long).
void handle_orchestrator_log_line(std::string_view line, std::int64_t& since, LogRateBudget& budget, MonoTime now,
                                  const utils::SecretRedactor& redactor);

// One piece of the stream: appended to the pending bytes, every complete line handed on; an unterminated
// remainder longer than kTailMaxLineBytes is handed on whole.
void feed_orchestrator_output(OrchestratorTailState& state, std::string_view bytes, MonoTime now,
                              const utils::SecretRedactor& redactor);

// The end of one attachment: hands on what is pending and logs the summary of held-back lines.
void finish_orchestrator_attachment(OrchestratorTailState& state, MonoTime now, const utils::SecretRedactor& redactor);

// Starts the absence timer when it is not running; true (after logging the stop) once `give_up` has passed.
bool absent_too_long(std::optional<MonoTime>& absent_since, std::string_view reason, MonoTime now,
                     std::chrono::seconds give_up = kTailGiveUp);

// The first container one of whose names, without its leading '/' characters, is "orchestrator".
std::optional<docker::ContainerSummary> find_orchestrator_container(
    const std::vector<docker::ContainerSummary>& containers);

// The `since` sent to the engine: the value itself when it fits a signed 32-bit number, else 0.
std::int64_t logs_since_param(std::int64_t since);

// A duration as whole seconds with an "s" ("3s", "1800s"); a fraction only when there is one ("0.2s").
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace varnex::desktop::services
