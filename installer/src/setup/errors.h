// Failure classes of stage 1 and the uninstaller: a failure is a text, sorted into a class by keywords; the
// class decides the retry, the log and telemetry severity and the advice the window shows.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnex::installer {

enum class ErrorClass : std::uint8_t { Retryable = 0, UserFixable = 1, Fatal = 2 };

// "retryable", "user_fixable", "fatal".
std::string_view error_class_name(ErrorClass c);
// Looks at the text alone (after full Unicode lower-casing); "fatal" when no keyword matches.
ErrorClass classify_error(std::string_view failure);

// A phase is tried at most this many times in all.
inline constexpr std::uint32_t kMaxAttempts = 3;
// True for retryable failures while fewer than kMaxAttempts attempts were made.
bool should_retry(ErrorClass c, std::uint32_t attempts);
// 2000 ms doubled per further attempt, capped at 30000 ms, plus (jitter mod 500) ms.
std::uint64_t backoff_delay_ms(std::uint32_t attempts, std::uint64_t jitter);
// The millisecond part (0..999) of the wall clock, 0 before the epoch: the phase runner's jitter source.
std::uint64_t retry_jitter_source();

}  // namespace varnex::installer
