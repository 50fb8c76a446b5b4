// Named telemetry events: one "[event]" log line, the event counters, and for timed events a duration
// histogram. Recording never fails towards the caller.
#pragma once

#include "common/telemetry/instruments.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace varnex::telemetry {

Attribute attr(std::string key, std::string value);
Attribute attr(std::string key, const char* value);
Attribute attr(std::string key, std::int64_t value);
Attribute attr(std::string key, int value);
Attribute attr(std::string key, std::uint32_t value);
Attribute attr(std::string key, std::uint64_t value);  // stored as a signed 64-bit number, as OpenTelemetry does
Attribute attr(std::string key, double value);
Attribute attr(std::string key, bool value);

struct EventResult {
  // Quiet: a failure already reported once (recorded as any other, logged at debug level).
  enum class Kind { Ok, Error, Warning, Quiet } kind = Kind::Ok;
  std::string reason;
  static EventResult ok() { return {}; }
  static EventResult error(std::string reason) { return {Kind::Error, std::move(reason)}; }
  static EventResult warning(std::string reason) { return {Kind::Warning, std::move(reason)}; }
  static EventResult quiet(std::string reason) { return {Kind::Quiet, std::move(reason)}; }
  bool failed() const { return kind != Kind::Ok; }
};

std::string format_event_attributes(const Attributes& attributes);

void emit_event(const std::string& name, const Attributes& attributes, const EventResult& result);
void emit_timed_event(const std::string& name, double duration_ms, const Attributes& attributes,
                      const EventResult& result);
void count_event(const std::string& name, const Attributes& attributes);
void count_error(const std::string& name, const Attributes& attributes);

// Times an event from start() to finish(); dropped unfinished it writes a debug line and records nothing.
class EventTimer {
 public:
  static EventTimer start(std::string name, Attributes attributes);
  EventTimer(EventTimer&& other) noexcept;
  EventTimer& operator=(EventTimer&&) = delete;
  EventTimer(const EventTimer&) = delete;
  ~EventTimer();
  void finish(const EventResult& result) &&;
  double elapsed_ms() const;

 private:
  EventTimer(std::string name, Attributes attributes);
  Attributes attributes_;
  std::chrono::steady_clock::time_point started_;
  std::string name_;
  bool finished_ = false;
};

void record_ipc_command_invocation(const std::string& command);

enum class TransportErrorKind { Timeout, Connect, Request, Decode, Other };
void record_api_response(EventTimer timer, const std::string& endpoint, std::uint16_t status);
void record_api_response_quiet(EventTimer timer, const std::string& endpoint, std::uint16_t status);
void record_api_transport_error(EventTimer timer, const std::string& endpoint, TransportErrorKind error);
std::string status_class(std::uint16_t status);

}  // namespace varnex::telemetry
