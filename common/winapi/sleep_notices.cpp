#include "common/winapi/sleep_notices.h"

#include <dbus/dbus.h>

#include "common/winapi/dbus_handles.h"

#include <fmt/format.h>

#include <mutex>

#include "common/winapi/keep_awake.h"

namespace varnex::winapi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr int kPumpSliceMs = 200;

using dbus::BusError;
using dbus::Connection;
using dbus::Message;
using dbus::remaining_ms;

// A call to the bus itself; the error's name is kept so a caller can tell "no owner" from a failure.
Result<Message> bus_call(DBusConnection* connection, const char* method, const char* argument,
                         Clock::time_point deadline, BusError& error) {
  Message call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
  if (!call) return err(std::string("out of memory"));
  if (argument && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))
    return err(std::string("out of memory"));
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection, call.get(), remaining_ms(deadline), error.get());
  if (!reply) return err(fmt::format("{} failed: {}", method, error.text()));
  return Message(reply);
}

std::string string_arg(DBusMessageIter& it) {
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return {};
  const char* value = nullptr;
  dbus_message_iter_get_basic(&it, &value);
  return value ? value : "";
}

}  // namespace

struct SleepNoticeSubscriptionState {
  Connection connection;
  mutable std::mutex mutex;
  std::string owner;  // guarded by mutex
};

SleepNoticeSubscription::SleepNoticeSubscription(std::unique_ptr<SleepNoticeSubscriptionState> state)
    : state_(std::move(state)) {}

SleepNoticeSubscription::~SleepNoticeSubscription() = default;

BasicResult<std::unique_ptr<SleepNoticeSubscription>, SleepNoticeError> SleepNoticeSubscription::open(
    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto fail = [](SleepNoticeStep step, std::string text) { return SleepNoticeError{step, std::move(text)}; };

  BusError error;
  Connection connection(dbus_connection_open_private(system_bus_address().c_str(), error.get()));
  if (!connection) return fail(SleepNoticeStep::Connect, fmt::format("no system bus: {}", error.text()));
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  {
    BusError hello_error;
    auto hello = bus_call(connection.get(), "Hello", nullptr, deadline, hello_error);
    if (!hello) return fail(SleepNoticeStep::Connect, hello.error());
  }

  // Owner changes first, then the owner: a change between the two is not missed.
  const std::string owner_rule = fmt::format(
      "type='signal',sender='{}',interface='{}',member='NameOwnerChanged',arg0='{}'", DBUS_SERVICE_DBUS,
      DBUS_INTERFACE_DBUS, kLogindName);
  // No sender in this rule: the bus resolves a sender name only for broadcasts, while a signal sent straight
  // to this connection arrives whatever the rules say. Every signal is judged by its sender in pump().
  const std::string sleep_rule = fmt::format("type='signal',interface='{}',member='PrepareForSleep',path='{}'",
                                             kManagerInterface, kManagerPath);
  {
    BusError match_error;
    auto added = bus_call(connection.get(), "AddMatch", owner_rule.c_str(), deadline, match_error);
    if (!added) return fail(SleepNoticeStep::Subscribe, added.error());
  }
  std::string owner;
  {
    BusError owner_error;
    auto answer = bus_call(connection.get(), "GetNameOwner", kLogindName, deadline, owner_error);
    if (answer) {
      const char* name = nullptr;
      BusError read_error;
      if (dbus_message_get_args(answer->get(), read_error.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) && name)
        owner = name;
    } else if (!owner_error.is(DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      return fail(SleepNoticeStep::Subscribe, answer.error());
    }
  }
  {
    BusError match_error;
    auto added = bus_call(connection.get(), "AddMatch", sleep_rule.c_str(), deadline, match_error);
    if (!added) return fail(SleepNoticeStep::Subscribe, added.error());
  }

  auto state = std::make_unique<SleepNoticeSubscriptionState>();
  state->connection = std::move(connection);
  state->owner = std::move(owner);
  return std::unique_ptr<SleepNoticeSubscription>(new SleepNoticeSubscription(std::move(state)));
}

std::string SleepNoticeSubscription::owner() const {
  std::lock_guard lock(state_->mutex);
  return state_->owner;
}

int SleepNoticeSubscription::pump(std::stop_token stop, const Handlers& handlers) {
  DBusConnection* connection = state_->connection.get();
  while (!stop.stop_requested()) {
    if (!dbus_connection_read_write(connection, kPumpSliceMs)) return -1;
    while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
      Message message(raw);
      const char* sender_c = dbus_message_get_sender(raw);
      const std::string sender = sender_c ? sender_c : "";
      if (dbus_message_is_signal(raw, DBUS_INTERFACE_LOCAL, "Disconnected")) return -1;
      if (dbus_message_is_signal(raw, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        if (sender != DBUS_SERVICE_DBUS) continue;
        DBusMessageIter it;
        if (!dbus_message_iter_init(raw, &it)) continue;
        const std::string name = string_arg(it);
        if (name != kLogindName || !dbus_message_iter_next(&it) || !dbus_message_iter_next(&it)) continue;
        std::lock_guard lock(state_->mutex);
        state_->owner = string_arg(it);
        continue;
      }
      if (!dbus_message_is_signal(raw, kManagerInterface, "PrepareForSleep")) continue;
      const std::string owner = this->owner();
      if (owner.empty() || sender != owner) {
        if (handlers.ignored) handlers.ignored(sender, owner);
        continue;
      }
      dbus_bool_t start = FALSE;
      BusError read_error;
      if (!dbus_message_get_args(raw, read_error.get(), DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) continue;
      if (handlers.notice) handlers.notice(start != FALSE);
    }
  }
  return 0;
}

}  // namespace varnex::winapi
