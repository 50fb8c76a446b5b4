/*
 * Keeps one process-wide report client and routes log records, the signed-in user and fatal
 * terminations into it. init_error_reporting builds the options, starts the client and stores it
 * in the state behind active(); the guard it returns later closes the client and takes it out
 * again. The log target, the user functions and the terminate handler look the client up at the
 * moment of use and skip reporting when it is absent, so they may run before start-up or after the
 * guard is gone. Registered secrets live apart from the client and outlast it.
 */
#include "common/error_report/error_reporting.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "common/error_report/dsn.h"
#include "common/error_report/envelope.h"
#include "common/error_report/scrub.h"

#ifndef VARNEX_APP_VERSION
#error "varnex_desktop_lib is compiled with VARNEX_APP_VERSION"
#endif

namespace varnex::error_report {

// At a given position the alternatives are tried in this order, so longer forms stand before the
// shorter ones they contain. With the plain date first, 2024-05-01 12:00:00 would become two masks
// instead of one, and a UUID would lose its first eight digits to the bare hex branch. The word
// boundaries around the plain number leave layer3 alone.
const char* const kChangePattern =
    "(?i)"
    R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)"
    "|"
    R"(\d{4}-\d{2}-\d{2})"
    "|"
    R"(\d{2}:\d{2}:\d{2}(?:\.\d+)?)"
    "|"
    R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"
    "|"
    R"(0x[0-9a-f]+)"
    "|"
    R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"
    "|"
    R"([0-9a-f]{8,64})"
    "|"
    R"(\b\d+\b)"
    "|"
    R"(\S+@\S+\.\S+)";

// Matches an innermost bracket pair that already holds a mask. A list such as [7, 8] arrives here
// as [<...>, <...>] and collapses to one mask, so lists of different lengths share a fingerprint.
const char* const kListPattern = R"(\[([^\[\]]*<\.\.\.>[^\[\]]*)\])";

namespace {

namespace er = varnex::error_report;

// The active client, shared by the log target, the user context and the terminate report.
struct Active {
  // Guards the three fields below. It is not recursive, so code holding it must not call
  // current_client().
  std::mutex mutex;
  std::shared_ptr<er::Client> client;
  std::terminate_handler previous_terminate = nullptr;
  bool terminate_installed = false;
};

Active& active() {
  static Active* a = new Active();  // never destroyed: threads may log during exit
  return *a;
}

// Returns an owning copy, so the caller can use the client after the lock is released even if the
// guard drops meanwhile.
std::shared_ptr<er::Client> current_client() {
  std::lock_guard lock(active().mutex);
  return active().client;
}

// One scrubber for the whole process, so secrets registered before a client starts, or between two
// clients, still apply.
const std::shared_ptr<er::SecretScrubber>& secrets() {
  static const auto* s = new std::shared_ptr<er::SecretScrubber>(std::make_shared<er::SecretScrubber>());
  return *s;
}

void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool blank(std::string_view s) {
  for (char c : s) {
    if (!is_space(c)) return false;
  }
  return true;
}

std::string demangle(const char* name) {
  int status = 0;
  // The buffer comes from malloc and must go back through free, which accepts the null returned on
  // failure; the mangled name is then used as it is.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = (status == 0 && out != nullptr) ? out : name;
  std::free(out);
  return text;
}

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "";
  return name;
}

// An uncaught exception (or another call of std::terminate) ends the process: report it as an unhandled, fatal
// event and give the queue a bounded time to send it before the previous handler aborts.
nlohmann::json terminate_event() {
  std::string type = "std::terminate";
  std::string value = "terminate called without an active exception";
  // Rethrowing is the way to look inside an exception_ptr. With no exception in flight, for
  // example when a joinable std::thread is destroyed, the defaults above stand.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      type = demangle(typeid(e).name());
      value = e.what();
    } catch (...) {
      // Anything not derived from std::exception has no what(), but the runtime still knows its
      // type: throw 42 is reported as "int".
      const std::type_info* info = abi::__cxa_current_exception_type();
      type = info != nullptr ? demangle(info->name()) : "unknown";
      value = "uncaught exception";
    }
  }
  nlohmann::json exception = {
      {"type", type}, {"value", value}, {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
  return {{"level", "fatal"},
          {"exception", {{"values", nlohmann::json::array({exception})}}},
          {"extra", {{"thread", thread_name()}}}};
}

// Copies the state and releases the lock before sending, since other threads that log need the
// same mutex and the flush may last up to kFlushOnDrop. The final abort covers a missing previous
// handler or one that returns.
[[noreturn]] void report_terminate() {
  std::terminate_handler previous = nullptr;
  std::shared_ptr<er::Client> client;
  {
    std::lock_guard lock(active().mutex);
    previous = active().previous_terminate;
    client = active().client;
  }
  if (client) {
    client->capture_event(terminate_event());
    client->flush(kFlushOnDrop);
  }
  if (previous != nullptr) previous();
  std::abort();
}

void install_client(std::shared_ptr<er::Client> client) {
  std::lock_guard lock(active().mutex);
  active().client = std::move(client);
  // Hooks the handler once, however many clients follow. A second set_terminate would return
  // report_terminate itself as the previous handler, and the report would then call itself without
  // end.
  if (!active().terminate_installed) {
    active().previous_terminate = std::set_terminate(report_terminate);
    active().terminate_installed = true;
  }
}

void uninstall_client(const std::shared_ptr<er::Client>& client) {
  std::lock_guard lock(active().mutex);
  if (active().client != client) return;  // a newer client took over
  active().client.reset();
  if (active().terminate_installed) {
    std::set_terminate(active().previous_terminate);
    active().previous_terminate = nullptr;
    active().terminate_installed = false;
  }
}

// The record is shaped as an exception, so normalise_fingerprint leaves it without a fingerprint.
// It is marked handled, unlike the event from report_terminate.
nlohmann::json event_from_record(const log::Record& record) {
  // The logger hands every target the formatted line as the record's message.
  nlohmann::json exception = {{"type", record.target},
                              {"value", record.formatted},
                              {"mechanism", {{"type", "log"}, {"handled", true}}}};
  return {{"level", "error"},
          {"logger", record.target},
          {"exception", {{"values", nlohmann::json::array({exception})}}}};
}

nlohmann::json breadcrumb_from_record(const log::Record& record) {
  return {{"type", "log"},
          {"category", record.target},
          {"level", record.level == log::Level::Warn ? "warning" : "info"},
          {"message", record.formatted}};
}

class ErrorReportLogTarget : public log::Sink {
 public:
  void write(const log::Record& record) override {
    if (record.level != log::Level::Error && record.level != log::Level::Warn && record.level != log::Level::Info) {
      return;
    }
    // Looked up per record, so one target serves successive clients and drops records while none
    // is active.
    auto client = current_client();
    if (!client) return;
    if (record.level == log::Level::Error) {
      client->capture_event(event_from_record(record));
    } else {
      client->add_breadcrumb(breadcrumb_from_record(record));
    }
  }
};

// Mirrors the two early exits of init_error_reporting. A DSN that is filled but cannot be parsed
// passes here, and the target then finds no client.
bool reporting_wanted(const ErrorReportingConfig& config) { return config.endpoint.sentry && !blank(config.dsn); }

// Accepts both shapes, an object with a "values" array and a bare array. Null or empty ones count
// as no exception.
bool has_exception(const nlohmann::json& event) {
  auto it = event.find("exception");
  if (it == event.end() || it->is_null()) return false;
  if (it->is_object()) {
    auto values = it->find("values");
    return values != it->end() && values->is_array() && !values->empty();
  }
  return it->is_array() && !it->empty();
}

}  // namespace

const std::string& error_report_release() {
  static const std::string release = fmt::format("varnex-desktop@{}", VARNEX_APP_VERSION);
  return release;
}

ErrorReportingGuard::~ErrorReportingGuard() {
  // A moved-from guard holds null, so moving it out of init_error_reporting does not end
  // reporting.
  if (!client_) return;
  client_->close(kFlushOnDrop);
  uninstall_client(client_);
}

ErrorReportingConfig process_error_reporting_config() {
  return {endpoint_config::endpoint_settings(), kSentryDsn};
}

std::optional<ErrorReportingGuard> init_error_reporting() {
  return init_error_reporting(process_error_reporting_config());
}

std::optional<ErrorReportingGuard> init_error_reporting(const ErrorReportingConfig& config) {
  if (!config.endpoint.sentry) {
    write_stderr("[sentry] Disabled (debug build or DISABLE_SENTRY set; ENABLE_SENTRY=1 overrides)");
    return std::nullopt;
  }
  if (blank(config.dsn)) {
    write_stderr("[sentry] SENTRY_DSN was empty at compile time; skipping init");
    return std::nullopt;
  }
  const std::string& environment = config.endpoint.namespace_name;

  er::ClientOptions options;
  options.release = error_report_release();
  options.environment = environment;
  options.sample_rate = 1.0;
  options.max_breadcrumbs = 100;
  options.scrubber = secrets();
  // When a pattern fails to compile the hook stays unset and events are still sent, just without a
  // masked fingerprint. The hook itself never drops an event.
  if (auto patterns = compile_fingerprint_patterns()) {
    options.before_send = [patterns = *patterns](nlohmann::json event) -> std::optional<nlohmann::json> {
      return normalise_fingerprint(std::move(event), patterns);
    };
  }

  std::shared_ptr<er::Client> client;
  // A DSN the client cannot use leaves reporting off without a message, as the client's own behaviour.
  if (auto dsn = er::parse_dsn(config.dsn)) {
    options.dsn = std::move(*dsn);
    client = er::Client::start(std::move(options));
    // The tag is set before the client becomes visible to other threads, so the first logged error
    // already carries it.
    client->set_tag("runtime", kRuntimeTag);
    install_client(client);
  }
  write_stderr(fmt::format("[sentry] Initialised (environment={})", environment));
  // With an unusable DSN this is still an engaged optional, holding a guard whose client is null.
  return std::optional<ErrorReportingGuard>(std::in_place, std::move(client));
}

std::shared_ptr<log::Sink> error_report_log_target() {
  return error_report_log_target(process_error_reporting_config());
}

std::shared_ptr<log::Sink> error_report_log_target(const ErrorReportingConfig& config) {
  if (!reporting_wanted(config)) return nullptr;
  return std::make_shared<ErrorReportLogTarget>();
}

std::optional<FingerprintPatterns> compile_fingerprint_patterns(std::string_view change, std::string_view list) {
  re2::RE2::Options quiet;
  quiet.set_log_errors(false);
  auto change_re = std::make_shared<const re2::RE2>(re2::StringPiece(change.data(), change.size()), quiet);
  if (!change_re->ok()) {
    write_stderr(fmt::format("[sentry] dynamic-pattern compile failed: {}; fingerprint normalisation disabled",
                             change_re->error()));
    return std::nullopt;
  }
  auto list_re = std::make_shared<const re2::RE2>(re2::StringPiece(list.data(), list.size()), quiet);
  if (!list_re->ok()) {
    write_stderr(fmt::format("[sentry] list-pattern compile failed: {}; fingerprint normalisation disabled",
                             list_re->error()));
    return std::nullopt;
  }
  return FingerprintPatterns{std::move(change_re), std::move(list_re)};
}

// The order matters, because the list pattern looks for masks the first pass wrote. "layer 3 [7,
// 8]" becomes "layer <...> [<...>, <...>]", then "layer <...> [<...>]".
std::string mask_changing_details(std::string_view text, const FingerprintPatterns& patterns) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, *patterns.change, "<...>");
  re2::RE2::GlobalReplace(&out, *patterns.list, "[<...>]");
  return out;
}

nlohmann::json normalise_fingerprint(nlohmann::json event, const FingerprintPatterns& patterns) {
  if (!event.is_object() || has_exception(event)) return event;
  const std::string* text = nullptr;
  auto logentry = event.find("logentry");
  if (logentry != event.end() && logentry->is_object()) {
    auto message = logentry->find("message");
    // An empty or non-string log-entry message falls through to the plain message. An empty plain
    // message is accepted and yields a fingerprint of one empty string.
    if (message != logentry->end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
      text = &message->get_ref<const std::string&>();
    }
  }
  if (text == nullptr) {
    auto message = event.find("message");
    if (message != event.end() && message->is_string()) text = &message->get_ref<const std::string&>();
  }
  if (text == nullptr) return event;
  std::string masked = mask_changing_details(*text, patterns);
  event["fingerprint"] = nlohmann::json::array({std::move(masked)});
  return event;
}

void set_error_report_user(const std::string& user_id, const std::string& email) {
  if (auto client = current_client()) client->set_user({{"id", user_id}, {"email", email}});
}

void clear_error_report_user() {
  if (auto client = current_client()) client->set_user(nullptr);
}

void register_secret(std::string text) { secrets()->add(std::move(text)); }

void forget_secret(const std::string& text) { secrets()->remove(text); }

}  // namespace varnex::error_report
