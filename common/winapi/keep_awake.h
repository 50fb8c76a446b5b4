// The machine's keep-awake facility: an assertion that keeps the computer from sleeping while it is held. Here
// an assertion is a logind inhibitor lock taken over the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// system bus socket) and held for as long as the descriptor logind hands out stays open. Keeping the computer
// from idle sleep (not from a sleep the user asks for) is logind's "idle" lock.
#pragma once

#include <chrono>
#include <string>

#include "common/net/stream_io.h"
#include "common/result.h"

namespace varnex::winapi {

struct KeepAwakeRequest {
  std::string reason;           // what logind shows as the lock's why
  std::string application_name; // logind's who
  bool keep_display_on = false;
  bool prevent_idle_sleep = true;
  bool prevent_system_sleep = false;
};

// One held inhibitor lock; destroying (or moving away) the object closes the descriptor and ends the lock.
class KeepAwakeAssertion {
 public:
  explicit KeepAwakeAssertion(net::UniqueFd fd) : fd_(std::move(fd)) {}
  int descriptor() const { return fd_.get(); }

 private:
  net::UniqueFd fd_;
};

// The system bus address this process uses.
std::string system_bus_address();

// logind's "what" for a request: "idle" for idle sleep (or a display kept on), "sleep" for system sleep, joined
// by ':' when both; empty when the request asks for nothing.
std::string inhibit_what(const KeepAwakeRequest& request);

// The start of the failure text when there is no system bus at all (a container, a minimal machine).
inline constexpr const char* kNoSystemBus = "no system bus";

// Takes a "block" inhibitor lock. Fails at once without a system bus (kNoSystemBus); fails with logind's error when it refuses;
// fails when no answer came within `limit`, even from a bus daemon that has stopped reading (a lock that logind hands out later is closed as it arrives, since
// the connection it was asked on is gone by then). Texts that are not valid UTF-8 or hold a NUL are refused
// before the bus sees them.
Result<KeepAwakeAssertion> create_keep_awake_assertion(const KeepAwakeRequest& request,
                                                       std::chrono::milliseconds limit);

}  // namespace varnex::winapi
