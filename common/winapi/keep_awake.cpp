/*
 * Turns a keep-awake request into one logind inhibitor lock and returns the descriptor that holds
 * it. The request is reduced to logind's lock kinds and its texts are checked before a private bus
 * connection is opened. That connection is registered with Hello and then carries a single Inhibit
 * call, both under one shared deadline. Failures come back as error text, and only the descriptor
 * outlives the function.
 */
#include "common/winapi/keep_awake.h"

#include <dbus/dbus.h>

#include "common/winapi/dbus_handles.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "common/text/decode.h"

namespace varnex::winapi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

using dbus::BusError;
using dbus::Connection;
using dbus::Message;

// libdbus accepts only valid UTF-8 as a string argument, and the texts are passed as c_str(),
// which would cut them at an inner NUL.
bool plain_text(const std::string& s) { return text::is_valid_utf8(s) && s.find('\0') == std::string::npos; }

// One call on `connection`, bounded by `deadline` whatever the bus does.
Result<Message> call(DBusConnection* connection, DBusMessage* message, Clock::time_point deadline,
                     const char* what, std::chrono::milliseconds limit) {
  auto answer = dbus::call_until(connection, message, deadline);
  if (answer) return std::move(answer).value();
  const auto& failure = answer.error();
  // A missing answer can show up as the local timeout or as one of three D-Bus error names; all
  // give the same text. `limit` only fills in that text, while `deadline` rules the waiting.
  if (failure.kind == dbus::CallFailure::Kind::TimedOut || failure.name == DBUS_ERROR_NO_REPLY ||
      failure.name == DBUS_ERROR_TIMEOUT || failure.name == DBUS_ERROR_TIMED_OUT)
    return err(fmt::format("{} did not answer within {}ms", what, limit.count()));
  return err(fmt::format("{} failed: {}", what, failure.text));
}

}  // namespace

std::string system_bus_address() {
  const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return value && *value ? value : kDefaultSystemBus;
}

std::string inhibit_what(const KeepAwakeRequest& request) {
  std::string what;
  if (request.prevent_idle_sleep || request.keep_display_on) what = "idle";
  // When idle sleep is blocked too, "idle" grows to "idle:sleep"; alone, the result is "sleep"
  // without a leading colon.
  if (request.prevent_system_sleep) what += what.empty() ? "sleep" : ":sleep";
  return what;
}

Result<KeepAwakeAssertion> create_keep_awake_assertion(const KeepAwakeRequest& request,
                                                       std::chrono::milliseconds limit) {
  const std::string what = inhibit_what(request);
  if (what.empty()) return err(std::string("the keep-awake request asks for nothing"));
  if (!plain_text(request.reason) || !plain_text(request.application_name))
    return err(std::string("the keep-awake reason is not plain UTF-8 text"));
  // Fixed once for both calls: with a limit of 300ms, a Hello that takes 200ms leaves logind
  // 100ms.
  const auto deadline = Clock::now() + limit;

  // A connection of its own for each lock: when logind answers too late, the answer finds no connection and
  // the bus closes the descriptor it carries, so a late lock never stays held.
  BusError error;
  Connection connection(dbus_connection_open_private(system_bus_address().c_str(), error.get()));
  if (!connection) return err(fmt::format("{}: {}", kNoSystemBus, error.text()));
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);

  // A connection opened by address is not yet registered, and the bus expects Hello before any
  // other message. Sending it through call() puts the registration under the deadline as well.
  Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
  if (!hello) return err(std::string("out of memory"));
  if (auto answered = call(connection.get(), hello.get(), deadline, "the system bus", limit); !answered)
    return err(answered.error());

  Message inhibit(dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "Inhibit"));
  if (!inhibit) return err(std::string("out of memory"));
  const char* what_c = what.c_str();
  const char* who_c = request.application_name.c_str();
  const char* why_c = request.reason.c_str();
  const char* mode_c = "block";
  // Inhibit takes its four strings in the order what, who, why, mode, and libdbus wants the
  // address of each char pointer.
  if (!dbus_message_append_args(inhibit.get(), DBUS_TYPE_STRING, &what_c, DBUS_TYPE_STRING, &who_c,
                                DBUS_TYPE_STRING, &why_c, DBUS_TYPE_STRING, &mode_c, DBUS_TYPE_INVALID))
    return err(std::string("out of memory"));
  auto reply = call(connection.get(), inhibit.get(), deadline, "logind", limit);
  if (!reply) return err(reply.error());

  int fd = -1;
  BusError read_error;
  if (!dbus_message_get_args(reply->get(), read_error.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID))
    return err(fmt::format("logind answered without a lock: {}", read_error.text()));
  // The descriptor is a copy of our own; the message's is closed with the message.
  return KeepAwakeAssertion(net::UniqueFd(fd));
}

}  // namespace varnex::winapi
