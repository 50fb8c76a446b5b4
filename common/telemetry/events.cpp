/*
 * Turns named events into log lines and metric points. An untimed event is counted and then
 * logged; a timed one has its duration recorded, is logged and then counted. The API recorders
 * first convert a status or transport error into an EventResult, emit a request event with it, and
 * finish the caller's timer with the same result, so one answer yields two events that agree.
 * Result and reason are separate fields of the log line but extra attributes of the metrics, which
 * is why the helpers extend copies of the caller's list.
 */
#include "common/telemetry/events.h"

#include "common/log/log.h"

#include <fmt/format.h>

#include <type_traits>

namespace varnex::telemetry {
namespace {

// The tests compare this target verbatim, so a change here has to be made there too.
constexpr std::string_view kLogTarget = "varnex_desktop_lib::utils::telemetry::events";

std::string value_text(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      value);
}

// Counter attributes of an event: the caller's, then the result and, for a failure, the reason.
Attributes with_result(const Attributes& attributes, const EventResult& result) {
  Attributes out = attributes;
  out.push_back(attr("result", result.failed() ? "fail" : "ok"));
  if (result.failed()) out.push_back(attr("reason", result.reason));
  return out;
}

// Leaves out the result attribute, since the error counter receives failures only; count() calls
// it just for those.
Attributes with_reason(const Attributes& attributes, const EventResult& result) {
  Attributes out = attributes;
  out.push_back(attr("reason", result.reason));
  return out;
}

// A failure adds to both counters, a success only to the event counter.
void count(const std::string& name, const Attributes& attributes, const EventResult& result) {
  count_event(name, with_result(attributes, result));
  if (result.failed()) count_error(name, with_reason(attributes, result));
}

// Meant for failed results: Kind::Ok would fall through to Error, so callers test failed() first.
log::Level failure_level(const EventResult& result) {
  if (result.kind == EventResult::Kind::Quiet) return log::Level::Debug;
  return result.kind == EventResult::Kind::Warning ? log::Level::Warn : log::Level::Error;
}

std::string transport_error_reason(TransportErrorKind error) {
  switch (error) {
    case TransportErrorKind::Timeout: return "timeout";
    case TransportErrorKind::Connect: return "connect";
    case TransportErrorKind::Request: return "request";
    case TransportErrorKind::Decode: return "decode";
    case TransportErrorKind::Other: return "other";
  }
  // Reached only by a value outside the named enumerators; it gives the function a result on that
  // path too.
  return "other";
}

// The quiet flag changes only the log level: a 404 becomes a failure with reason 4xx either way,
// logged as a warning when quiet and as an error otherwise, and counted the same. The reason holds
// the class, while the exact code travels in status_code.
void record_api_answer(EventTimer timer, const std::string& endpoint, std::uint16_t status, bool quiet) {
  std::string cls = status_class(status);
  EventResult result = cls == "2xx"   ? EventResult::ok()
                       : quiet        ? EventResult::warning(cls)
                                      : EventResult::error(cls);
  emit_event("varnex_api_request",
             {attr("endpoint", endpoint), attr("status_class", cls), attr("status_code", static_cast<int>(status))},
             result);
  std::move(timer).finish(result);
}

}  // namespace

Attribute attr(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and ranks above building a std::string.
Attribute attr(std::string key, const char* value) { return {std::move(key), std::string(value)}; }
Attribute attr(std::string key, std::int64_t value) { return {std::move(key), value}; }
// Plain int needs its own overload; otherwise the 64-bit, unsigned, double and bool ones would be
// equally good matches and the call ambiguous.
Attribute attr(std::string key, int value) { return {std::move(key), static_cast<std::int64_t>(value)}; }
Attribute attr(std::string key, std::uint32_t value) { return {std::move(key), static_cast<std::int64_t>(value)}; }
Attribute attr(std::string key, std::uint64_t value) { return {std::move(key), static_cast<std::int64_t>(value)}; }
Attribute attr(std::string key, double value) { return {std::move(key), value}; }
Attribute attr(std::string key, bool value) { return {std::move(key), value}; }

// Each pair brings its own leading space, so callers append the text straight after the previous
// field and an empty list adds nothing.
std::string format_event_attributes(const Attributes& attributes) {
  std::string out;
  for (const auto& a : attributes) fmt::format_to(std::back_inserter(out), " {}={}", a.key, value_text(a.value));
  return out;
}

void count_event(const std::string& name, const Attributes& attributes) {
  Attributes all = attributes;
  all.push_back(attr("event", name));
  // The counter is asked for on each call instead of being held here, so a provider installed
  // later receives the next event.
  event_counter()->add(1, all);
}

void count_error(const std::string& name, const Attributes& attributes) {
  Attributes all = attributes;
  all.push_back(attr("kind", name));
  error_counter()->add(1, all);
}

void emit_event(const std::string& name, const Attributes& attributes, const EventResult& result) {
  count(name, attributes, result);
  if (!result.failed()) {
    VLOG_INFO(kLogTarget, "[event] {} result=ok{}", name, format_event_attributes(attributes));
  } else {
    VLOG_AT(failure_level(result), kLogTarget, "[event] {} result=fail reason={}{}", name, result.reason,
            format_event_attributes(attributes));
  }
}

void emit_timed_event(const std::string& name, double duration_ms, const Attributes& attributes,
                      const EventResult& result) {
  // The event name is not among these attributes; it is passed separately and becomes part of the
  // histogram's own name.
  record_duration(name, duration_ms, with_result(attributes, result));
  if (!result.failed()) {
    VLOG_INFO(kLogTarget, "[event] {} result=ok duration_ms={:.1f}{}", name, duration_ms,
              format_event_attributes(attributes));
  } else {
    // Rounding affects the text only: 1234.56 is logged as 1234.6 while the histogram receives the
    // full value.
    VLOG_AT(failure_level(result), kLogTarget, "[event] {} result=fail reason={} duration_ms={:.1f}{}", name,
            result.reason, duration_ms, format_event_attributes(attributes));
  }
  count(name, attributes, result);
}

EventTimer EventTimer::start(std::string name, Attributes attributes) {
  return EventTimer(std::move(name), std::move(attributes));
}

EventTimer::EventTimer(std::string name, Attributes attributes)
    : attributes_(std::move(attributes)), started_(std::chrono::steady_clock::now()), name_(std::move(name)) {}

// Keeps the original start time, so the duration covers the time before the move as well.
EventTimer::EventTimer(EventTimer&& other) noexcept
    : attributes_(std::move(other.attributes_)),
      started_(other.started_),
      name_(std::move(other.name_)),
      finished_(other.finished_) {
  other.finished_ = true;  // the moved-from shell is no timer any more
}

EventTimer::~EventTimer() {
  // The level check comes first so that no text is formatted when debug lines are off.
  if (finished_ || !log::enabled(log::Level::Debug)) return;
  VLOG_DEBUG(kLogTarget, "[event] {} result=dropped duration_ms={:.1f}{}", name_, elapsed_ms(),
             format_event_attributes(attributes_));
}

double EventTimer::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
}

void EventTimer::finish(const EventResult& result) && {
  // Set before emitting, so the destructor that follows does not also report the timer as dropped.
  finished_ = true;
  emit_timed_event(name_, elapsed_ms(), attributes_, result);
}

void record_ipc_command_invocation(const std::string& command) {
  // The readiness check writes its entry record only; it is never counted as an invocation.
  if (command == "check_workspace_ready") return;
  emit_event("ipc_command_invocation", {attr("command", command)}, EventResult::ok());
}

// The ranges are inclusive at both ends: 299 is 2xx, while 199 and 600 are other.
std::string status_class(std::uint16_t status) {
  if (status >= 200 && status <= 299) return "2xx";
  if (status >= 300 && status <= 399) return "3xx";
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return "other";
}

void record_api_response(EventTimer timer, const std::string& endpoint, std::uint16_t status) {
  record_api_answer(std::move(timer), endpoint, status, false);
}

void record_api_response_quiet(EventTimer timer, const std::string& endpoint, std::uint16_t status) {
  record_api_answer(std::move(timer), endpoint, status, true);
}

// There is no answer and so no status_code; the fixed class "network" sets these apart from HTTP
// failures, and the reason names the kind.
void record_api_transport_error(EventTimer timer, const std::string& endpoint, TransportErrorKind error) {
  EventResult result = EventResult::error(transport_error_reason(error));
  emit_event("varnex_api_request", {attr("endpoint", endpoint), attr("status_class", "network")}, result);
  std::move(timer).finish(result);
}

}  // namespace varnex::telemetry
