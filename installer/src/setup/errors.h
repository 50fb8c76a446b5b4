// Failure classes of stage 1 and the uninstaller: the class decides the retry, the log and telemetry severity and
// the advice the window shows. A failure whose maker knew what it was carries a `FailureKind` as its error code
// and is classified by it; one known by its text alone (a tool's output, a message of the system) is sorted by
// keywords.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace varnex::installer {

enum class ErrorClass : std::uint8_t { Retryable = 0, UserFixable = 1, Fatal = 2 };

// What a failure was, carried as its error's code (`Error::code`) from where it is made.
enum class FailureKind : int {
  Described = 0,             // known by its text alone
  FullPackageRequired = 1,   // this package cannot set the machine up: the full package must be used
  MarkersPreconditionUnmet,  // the markers wait for the other components to be healthy
  DiskFull,                  // no space left, or over a quota
  AccessDenied,              // refused by permissions, or a read-only file system
  Busy,                      // a file or device held by something else, or a call that may succeed later
  TimedOut,
  Network,                   // a connection refused, reset or without a route
  Unusable,                  // what was given cannot be used (not a regular file, larger than allowed)
  SystemFault,               // any other failed system call
};

// The failure `text` made with `kind` as its code.
Error failure(std::string text, FailureKind kind);
// The failure `text` of a system call that failed with the errno value `errnum`.
Error os_failure(std::string text, int errnum);
// What a system call's errno value says the failure was.
FailureKind errno_failure_kind(int errnum);
FailureKind failure_kind(const Error& e);

// "retryable", "user_fixable", "fatal".
std::string_view error_class_name(ErrorClass c);
// Looks at the text alone (after full Unicode lower-casing); "fatal" when no keyword matches.
ErrorClass classify_error(std::string_view failure);
// By the failure's kind when it carries one, else as `classify_error` by its text.
ErrorClass classify_failure(const Error& e);

// A phase is tried at most this many times in all.
inline constexpr std::uint32_t kMaxAttempts = 3;
// True for retryable failures while fewer than kMaxAttempts attempts were made.
bool should_retry(ErrorClass c, std::uint32_t attempts);
// 2000 ms doubled per further attempt, capped at 30000 ms, plus (jitter mod 500) ms.
std::uint64_t backoff_delay_ms(std::uint32_t attempts, std::uint64_t jitter);
// The millisecond part (0..999) of the wall clock, 0 before the epoch: the phase runner's jitter source.
std::uint64_t retry_jitter_source();

}  // namespace varnex::installer
