#include "common/winapi/dbus_handles.h"

#include <poll.h>

#include <algorithm>

namespace varnex::winapi::dbus {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait: while the handshake is under way libdbus keeps its queued call unwritten, and the
// wait for the daemon's part of the handshake is a read, so a slice bounds how late a write it then wants starts.
constexpr int kSliceMs = 50;

std::string error_text(DBusMessage* answer) {
  const char* name = dbus_message_get_error_name(answer);
  const char* text = nullptr;
  dbus_message_get_args(answer, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return fmt::format("{}: {}", name ? name : "", text ? text : "");
}

}  // namespace

BasicResult<Message, CallFailure> call_until(DBusConnection* connection, DBusMessage* message,
                                             Clock::time_point deadline, std::deque<Message>* others) {
  using Kind = CallFailure::Kind;
  dbus_uint32_t serial = 0;
  if (!dbus_connection_get_is_connected(connection) || !dbus_connection_send(connection, message, &serial))
    return CallFailure{Kind::Closed, {}, "the connection to the system bus is closed"};
  int fd = -1;
  if (!dbus_connection_get_unix_fd(connection, &fd) || fd < 0)
    return CallFailure{Kind::Closed, {}, "the connection to the system bus has no socket"};
  for (;;) {
    // Writes what may be written and reads what has come, without waiting.
    dbus_connection_read_write(connection, 0);
    while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
      Message received(raw);
      const int type = dbus_message_get_type(raw);
      if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
          dbus_message_get_reply_serial(raw) == serial) {
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) return received;
        const char* name = dbus_message_get_error_name(raw);
        return CallFailure{Kind::ErrorAnswer, name ? name : "", error_text(raw)};
      }
      if (others) others->push_back(std::move(received));
    }
    if (!dbus_connection_get_is_connected(connection))
      return CallFailure{Kind::Closed, {}, "the system bus closed the connection"};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return CallFailure{Kind::TimedOut, {}, "no answer in time"};
    pollfd p{fd, POLLIN, 0};
    // Once the handshake is done, a call libdbus could not write at once waits for room in the socket.
    if (dbus_connection_get_is_authenticated(connection) && dbus_connection_has_messages_to_send(connection))
      p.events |= POLLOUT;
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
  }
}

}  // namespace varnex::winapi::dbus
