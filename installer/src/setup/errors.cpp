/*
 * Sorts failures into retryable, fixable by the user, or fatal, and works out whether and when to
 * try again. A failure made with a kind carries it as its error code and is classified by that;
 * others fall through to a keyword search of their text. The retry rule and the delay then work
 * from the class and the number of attempts made.
 */
#include "installer/src/setup/errors.h"

#include "common/text/unicode.h"

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>

namespace varnex::installer {
namespace {

// Keywords have to be written in lower case, because classify_error lowers the text before it
// searches.
struct Rule {
  std::initializer_list<std::string_view> keywords;
  ErrorClass cls;
};

// First match wins, so the order of the rows matters.
const Rule kRules[] = {
    {{"full_package_required"}, ErrorClass::UserFixable},
    {{"markers_precondition_unmet"}, ErrorClass::Retryable},
    {{"disk space", "not enough space", "insufficient", "0x80070070"}, ErrorClass::UserFixable},
    {{"not elevated", "requires admin"}, ErrorClass::UserFixable},
    {{"access is denied", "elevation", "virtualization", "hyper-v", "bios", "unsupported os", "windows version"},
     ErrorClass::UserFixable},
    {{"kernel component", "wsl2kernel", "kernel"}, ErrorClass::UserFixable},
    {{"timeout", "timed out", "busy", "in use", "being used by another", "locked"}, ErrorClass::Retryable},
    {{"0x800705b4"}, ErrorClass::Retryable},
    {{"connection", "connect", "dns", "network", "tls", "handshake", "reset"}, ErrorClass::Retryable},
    {{"temporarily", "http 500", "http 502", "http 503", "http 504", "http 429", "incomplete download",
      "will resume"},
     ErrorClass::Retryable},
};

}  // namespace

Error failure(std::string text, FailureKind kind) { return err(std::move(text), static_cast<int>(kind)); }

FailureKind errno_failure_kind(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT: return FailureKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return FailureKind::AccessDenied;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
    case EINTR: return FailureKind::Busy;
    case ETIMEDOUT: return FailureKind::TimedOut;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH: return FailureKind::Network;
    default: break;
  }
  // Any other errno, such as EIO, ends here and is classified as fatal.
  return FailureKind::SystemFault;
}

Error os_failure(std::string text, int errnum) { return failure(std::move(text), errno_failure_kind(errnum)); }

FailureKind failure_kind(const Error& e) {
  // Codes outside the known range, zero and negatives included, count as described by text alone,
  // so the cast below only meets real enumerators.
  if (e.code <= 0 || e.code > static_cast<int>(FailureKind::SystemFault)) return FailureKind::Described;
  return static_cast<FailureKind>(e.code);
}

std::string_view error_class_name(ErrorClass c) {
  switch (c) {
    case ErrorClass::Retryable: return "retryable";
    case ErrorClass::UserFixable: return "user_fixable";
    case ErrorClass::Fatal: break;
  }
  return "fatal";
}

// Keywords match anywhere in the text, and an earlier row beats a later one: "access is denied by
// the network" is user_fixable, although "network" alone would be retryable.
ErrorClass classify_error(std::string_view failure) {
  const std::string lower = text::unicode_lower(failure);
  for (const Rule& rule : kRules)
    for (std::string_view k : rule.keywords)
      if (lower.find(k) != std::string::npos) return rule.cls;
  return ErrorClass::Fatal;
}

// A known kind settles the class whatever the text says. The switch has no default, so compilers
// can warn when a new kind is not handled.
ErrorClass classify_failure(const Error& e) {
  switch (failure_kind(e)) {
    case FailureKind::Described: break;
    case FailureKind::FullPackageRequired:
    case FailureKind::DiskFull:
    case FailureKind::AccessDenied: return ErrorClass::UserFixable;
    case FailureKind::MarkersPreconditionUnmet:
    case FailureKind::Busy:
    case FailureKind::TimedOut:
    case FailureKind::Network: return ErrorClass::Retryable;
    case FailureKind::Unusable:
    case FailureKind::SystemFault: return ErrorClass::Fatal;
  }
  return classify_error(e.message);
}

bool should_retry(ErrorClass c, std::uint32_t attempts) { return c == ErrorClass::Retryable && attempts < kMaxAttempts; }

std::uint64_t backoff_delay_ms(std::uint32_t attempts, std::uint64_t jitter) {
  // Zero attempts are treated like one, which keeps the unsigned subtraction from wrapping, and
  // the cap of 6 bounds the shift. Attempts 1, 2 and 3 give 2000, 4000 and 8000 ms; attempt 5
  // would give 32000 and is held at 30000.
  const std::uint32_t k = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 6);
  const std::uint64_t base = std::min<std::uint64_t>(2000ULL << k, 30000);
  return base + jitter % 500;
}

std::uint64_t retry_jitter_source() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative remainder would turn into a huge number in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
}

}  // namespace varnex::installer
