/*
 * Opens its own connection to the system bus, subscribes to logind's sleep signal and tracks which
 * unique name owns login1, so that each notice can be matched to its sender. open() makes its bus
 * calls in a fixed order under one deadline and parks signals that arrive meanwhile. pump()
 * handles the parked ones first, then reads the connection in short slices until it is stopped or
 * the bus is gone. The owner's name is shared between threads under a mutex: pump() updates it and
 * owner() copies it.
 */
#include "common/winapi/sleep_notices.h"

#include <dbus/dbus.h>

#include "common/winapi/dbus_handles.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "common/winapi/keep_awake.h"

namespace varnex::winapi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
// The longest wait of one read, and so roughly how long a stop request can go unnoticed on a quiet
// bus.
constexpr int kPumpSliceMs = 200;

using dbus::BusError;
using dbus::Connection;
using dbus::Message;

// A call to the bus itself, bounded by `deadline`; the error's name is kept so a caller can tell "no owner"
// from a failure. Signals that arrive meanwhile wait in `held` for the pump.
BasicResult<Message, dbus::CallFailure> bus_call(DBusConnection* connection, const char* method,
                                                 const char* argument, Clock::time_point deadline,
                                                 std::deque<Message>& held) {
  Message call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
  if (!call || (argument && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)))
    return dbus::CallFailure{dbus::CallFailure::Kind::Closed, {}, "out of memory"};
  return dbus::call_until(connection, call.get(), deadline, &held);
}

std::string failure_text(const char* method, const dbus::CallFailure& failure, std::chrono::milliseconds limit) {
  // `limit` is the budget of the whole opening, not of this call. If Hello used 300 of 500 ms and
  // AddMatch then ran out, the text still says 500ms.
  if (failure.kind == dbus::CallFailure::Kind::TimedOut)
    return fmt::format("{}: the system bus did not answer within {}ms", method, limit.count());
  return fmt::format("{} failed: {}", method, failure.text);
}

std::string string_arg(DBusMessageIter& it) {
  // dbus_message_iter_get_basic() writes whatever type it finds, so anything but a string must be
  // turned away first. The pointer it yields belongs to the message, hence the copy returned.
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return {};
  const char* value = nullptr;
  dbus_message_iter_get_basic(&it, &value);
  return value ? value : "";
}

}  // namespace

// `connection` and `held` have no lock: once open() has filled them, pump() alone works on them,
// so it must not run on two threads at once.
struct SleepNoticeSubscriptionState {
  Connection connection;
  std::deque<Message> held;  // arrived while the subscription was being made; the pump reads them first
  mutable std::mutex mutex;
  std::string owner;  // guarded by mutex
};

SleepNoticeSubscription::SleepNoticeSubscription(std::unique_ptr<SleepNoticeSubscriptionState> state)
    : state_(std::move(state)) {}

// Defined here because deleting the state needs its complete type, which the header only declares.
SleepNoticeSubscription::~SleepNoticeSubscription() = default;

BasicResult<std::unique_ptr<SleepNoticeSubscription>, SleepNoticeError> SleepNoticeSubscription::open(
    std::chrono::milliseconds limit) {
  // One point in time for all four bus calls below: a slow call leaves less for those after it.
  const auto deadline = Clock::now() + limit;
  auto fail = [](SleepNoticeStep step, std::string text) { return SleepNoticeError{step, std::move(text)}; };

  BusError error;
  Connection connection(dbus_connection_open_private(system_bus_address().c_str(), error.get()));
  if (!connection) return fail(SleepNoticeStep::Connect, fmt::format("no system bus: {}", error.text()));
  // A lost bus is to end pump() with -1, not have libdbus exit the process.
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  std::deque<Message> held;
  // A bus takes Hello as the first call on a new connection and gives it its unique name in
  // return; dbus_connection_open_private() does not send it.
  if (auto hello = bus_call(connection.get(), "Hello", nullptr, deadline, held); !hello)
    return fail(SleepNoticeStep::Connect, failure_text("Hello", hello.error(), limit));

  // Owner changes first, then the owner: a change between the two is not missed.
  const std::string owner_rule = fmt::format(
      "type='signal',sender='{}',interface='{}',member='NameOwnerChanged',arg0='{}'", DBUS_SERVICE_DBUS,
      DBUS_INTERFACE_DBUS, kLogindName);
  // No sender in this rule: the bus resolves a sender name only for broadcasts, while a signal sent straight
  // to this connection arrives whatever the rules say. Every signal is judged by its sender in pump().
  const std::string sleep_rule = fmt::format("type='signal',interface='{}',member='PrepareForSleep',path='{}'",
                                             kManagerInterface, kManagerPath);
  if (auto added = bus_call(connection.get(), "AddMatch", owner_rule.c_str(), deadline, held); !added)
    return fail(SleepNoticeStep::Subscribe, failure_text("AddMatch", added.error(), limit));
  std::string owner;
  if (auto answer = bus_call(connection.get(), "GetNameOwner", kLogindName, deadline, held); answer) {
    const char* name = nullptr;
    BusError read_error;
    if (dbus_message_get_args(answer->get(), read_error.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) && name)
      owner = name;
  } else if (answer.error().name != DBUS_ERROR_NAME_HAS_NO_OWNER) {
    // Only the "no owner" error lets the opening go on, with `owner` left empty until a
    // NameOwnerChanged fills it in.
    return fail(SleepNoticeStep::Subscribe, failure_text("GetNameOwner", answer.error(), limit));
  }
  if (auto added = bus_call(connection.get(), "AddMatch", sleep_rule.c_str(), deadline, held); !added)
    return fail(SleepNoticeStep::Subscribe, failure_text("AddMatch", added.error(), limit));

  auto state = std::make_unique<SleepNoticeSubscriptionState>();
  state->connection = std::move(connection);
  state->owner = std::move(owner);
  // Signals parked during the calls are judged only in pump(), when the owner is known. An owner
  // change among them is applied there, over the name stored above.
  state->held = std::move(held);
  return std::unique_ptr<SleepNoticeSubscription>(new SleepNoticeSubscription(std::move(state)));
}

std::string SleepNoticeSubscription::owner() const {
  std::lock_guard lock(state_->mutex);
  return state_->owner;
}

int SleepNoticeSubscription::pump(std::stop_token stop, const Handlers& handlers) {
  DBusConnection* connection = state_->connection.get();
  // False when the connection has ended.
  auto handle = [&](Message message) {
    DBusMessage* raw = message.get();
    const char* sender_c = dbus_message_get_sender(raw);
    const std::string sender = sender_c ? sender_c : "";
    // libdbus queues this signal itself when the connection ends; it does not come from the bus.
    if (dbus_message_is_signal(raw, DBUS_INTERFACE_LOCAL, "Disconnected")) return false;
    if (dbus_message_is_signal(raw, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
      // The bus daemon sends under this name, so the same signal from another client cannot change
      // the stored owner.
      if (sender != DBUS_SERVICE_DBUS) return true;
      DBusMessageIter it;
      if (!dbus_message_iter_init(raw, &it)) return true;
      const std::string name = string_arg(it);
      // The arguments are the name, its old owner and its new owner, so two steps reach the third.
      // After (login1's name, ":1.5", ":1.9") the owner is ":1.9"; an empty third argument means
      // the name was given up.
      if (name != kLogindName || !dbus_message_iter_next(&it) || !dbus_message_iter_next(&it)) return true;
      std::lock_guard lock(state_->mutex);
      state_->owner = string_arg(it);
      return true;
    }
    if (!dbus_message_is_signal(raw, kManagerInterface, "PrepareForSleep")) return true;
    // Takes a copy and lets the mutex go before a handler runs, so a handler may call owner()
    // without deadlock.
    const std::string owner = this->owner();
    // The test for an empty owner is needed by itself: a message without a sender would otherwise
    // equal an absent owner.
    if (owner.empty() || sender != owner) {
      if (handlers.ignored) handlers.ignored(sender, owner);
      return true;
    }
    dbus_bool_t start = FALSE;
    BusError read_error;
    if (!dbus_message_get_args(raw, read_error.get(), DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) return true;
    if (handlers.notice) handlers.notice(start != FALSE);
    return true;
  };
  // Oldest first, and before any new read, so that owner changes and notices are judged in the
  // order they arrived.
  while (!state_->held.empty()) {
    Message message = std::move(state_->held.front());
    state_->held.pop_front();
    if (!handle(std::move(message))) return -1;
  }
  while (!stop.stop_requested()) {
    if (!dbus_connection_read_write(connection, kPumpSliceMs)) return -1;
    // One read can queue several messages, and all are handled before the next wait. Each popped
    // reference is handed to a Message, which releases it.
    while (DBusMessage* raw = dbus_connection_pop_message(connection))
      if (!handle(Message(raw))) return -1;
  }
  return 0;
}

}  // namespace varnex::winapi
