// Owners for libdbus's connections, messages and errors, and the time left before a deadline as libdbus counts
// it, shared by the logind clients (keep-awake locks, sleep notices).
#pragma once

#include <dbus/dbus.h>

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "common/result.h"

namespace varnex::winapi::dbus {

struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

class BusError {
 public:
  BusError() { dbus_error_init(&error_); }
  ~BusError() { dbus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  DBusError* get() { return &error_; }
  bool set() const { return dbus_error_is_set(&error_); }
  bool is(const char* name) const { return dbus_error_has_name(&error_, name); }
  std::string text() const {
    if (!set()) return "unknown error";
    return fmt::format("{}: {}", error_.name ? error_.name : "", error_.message ? error_.message : "");
  }

 private:
  DBusError error_;
};

// How a bounded call failed: no answer by the deadline, an error answer (its name and message), or the
// connection ended (or could not send).
struct CallFailure {
  enum class Kind { TimedOut, ErrorAnswer, Closed };
  Kind kind;
  std::string name;  // the error answer's name; empty otherwise
  std::string text;
};

// Sends `message` and waits for its answer until `deadline`, doing the connection's reading and writing on our
// own poll. libdbus's own blocking call first flushes its queue without any limit, so a bus daemon that stops
// reading (frozen mid-handshake or later) would hold the caller for ever; here nothing waits past the deadline.
// Other messages that arrive meanwhile are appended to `others` in order, when given, and dropped otherwise.
BasicResult<Message, CallFailure> call_until(DBusConnection* connection, DBusMessage* message,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::deque<Message>* others = nullptr);

// Milliseconds left before `deadline`, at least 1 (libdbus reads 0 and below as "its own default").
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

}  // namespace varnex::winapi::dbus
