// Error reports of the desktop program: whether they run, the client's settings, the log target that turns
// ERROR records into events and WARN/INFO records into breadcrumbs, the fingerprint that masks changing details
// in message events, the signed-in user on the scope, and the secrets that must never leave in a report.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/error_report/client.h"
#include "common/log/log.h"
#include "common/endpoint_config/endpoint_settings.h"

namespace varnex::error_report {

// The collector address is a build setting; this default is the local service stand-in.
#ifdef VARNEX_SENTRY_DSN
inline constexpr const char* kSentryDsn = VARNEX_SENTRY_DSN;
#else
inline constexpr const char* kSentryDsn = "http://5f3c9a1e7b2d4c6f8a0e1d3b5c7f9a2e@localhost:3000/42";
#endif

// The scope tag `runtime`: the desktop framework's back end.
inline constexpr const char* kRuntimeTag = "webkitgtk";

// How long dropping the guard may spend sending what is still queued.
inline constexpr std::chrono::milliseconds kFlushOnDrop{2000};

// "varnex-desktop@<version>", built once per process.
const std::string& error_report_release();

// Held by start-up until the event loop returns; dropping it sends what is still queued (bounded by
// kFlushOnDrop) and ends reporting.
class ErrorReportingGuard {
 public:
  explicit ErrorReportingGuard(std::shared_ptr<error_report::Client> client) : client_(std::move(client)) {}
  ErrorReportingGuard(ErrorReportingGuard&& other) noexcept = default;
  ErrorReportingGuard& operator=(ErrorReportingGuard&&) = delete;
  ErrorReportingGuard(const ErrorReportingGuard&) = delete;
  ~ErrorReportingGuard();
  // Absent when the client rejected the DSN (reporting stays off without a message).
  const std::shared_ptr<error_report::Client>& client() const { return client_; }

 private:
  std::shared_ptr<error_report::Client> client_;
};

// What decides whether reports run and where they go: the endpoint settings (the `sentry` toggle and the
// namespace, which is the environment) and the DSN.
struct ErrorReportingConfig {
  endpoint_config::EndpointSettings endpoint;
  std::string dsn;
};
ErrorReportingConfig process_error_reporting_config();  // the process's endpoint settings and kSentryDsn

// Called once by start-up; the config overload serves tests. Diagnostics go to standard error.
std::optional<ErrorReportingGuard> init_error_reporting();
std::optional<ErrorReportingGuard> init_error_reporting(const ErrorReportingConfig& config);

// The log target for the logger's outputs, or nullptr when reporting is off or the DSN is empty. It reports
// through whichever client is active.
std::shared_ptr<log::Sink> error_report_log_target();
std::shared_ptr<log::Sink> error_report_log_target(const ErrorReportingConfig& config);

// The two masking patterns, compiled once and shared read-only by the before-send hook.
struct FingerprintPatterns {
  std::shared_ptr<const re2::RE2> change;  // every match becomes "<...>"
  std::shared_ptr<const re2::RE2> list;    // a bracketed list holding "<...>" becomes "[<...>]"
};
extern const char* const kChangePattern;
extern const char* const kListPattern;
// Nullopt (after a message on standard error) when either pattern does not compile.
std::optional<FingerprintPatterns> compile_fingerprint_patterns(std::string_view change = kChangePattern,
                                                                std::string_view list = kListPattern);

// The text with changing details masked: the change pattern, then the list pattern.
std::string mask_changing_details(std::string_view text, const FingerprintPatterns& patterns);

// An event without an exception gets the fingerprint [masked log-entry message, else masked plain message];
// every other event, and every other field, is returned unchanged.
nlohmann::json normalise_fingerprint(nlohmann::json event, const FingerprintPatterns& patterns);

// The signed-in user on the scope of the active client (nothing when reporting is off).
void set_error_report_user(const std::string& user_id, const std::string& email);
void clear_error_report_user();

// Secret values known at run time (the login token, the connection token, a passphrase): every occurrence in
// an event or breadcrumb is replaced by "[redacted]" before it is kept or sent. Empty texts are ignored.
void register_secret(std::string text);
void forget_secret(const std::string& text);

}  // namespace varnex::error_report
