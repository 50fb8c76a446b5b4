// The machine's sleep and wake notices: logind's PrepareForSleep signal on the system bus (true just before the
// machine sleeps, false once it has woken). Only signals sent by the current owner of org.freedesktop.login1
// count; the subscriber takes no delay lock, so it never holds a sleep up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"

namespace varnex::winapi {

inline constexpr const char* kLogindName = "org.freedesktop.login1";

// The two steps of opening a subscription that can fail.
enum class SleepNoticeStep { Connect, Subscribe };
struct SleepNoticeError {
  SleepNoticeStep step;
  std::string text;
};

struct SleepNoticeSubscriptionState;

class SleepNoticeSubscription {
 public:
  // Connects to the system bus (system_bus_address()) and subscribes to PrepareForSleep and to changes of
  // login1's owner; each bus call is bounded by `limit`. A login1 without an owner is not an error: signals
  // count once a service takes the name.
  static BasicResult<std::unique_ptr<SleepNoticeSubscription>, SleepNoticeError> open(std::chrono::milliseconds limit);
  ~SleepNoticeSubscription();
  SleepNoticeSubscription(const SleepNoticeSubscription&) = delete;
  SleepNoticeSubscription& operator=(const SleepNoticeSubscription&) = delete;

  struct Handlers {
    std::function<void(bool going_to_sleep)> notice;
    // A PrepareForSleep from a sender that does not own login1 (its unique name, and the owner's; empty
    // when login1 has none).
    std::function<void(const std::string& sender, const std::string& owner)> ignored;
  };
  // Reads and handles messages until `stop` is requested (0) or the bus connection ends (-1).
  int pump(std::stop_token stop, const Handlers& handlers);

  // The unique name of login1's owner as last seen; empty when none.
  std::string owner() const;

 private:
  explicit SleepNoticeSubscription(std::unique_ptr<SleepNoticeSubscriptionState> state);
  std::unique_ptr<SleepNoticeSubscriptionState> state_;
};

}  // namespace varnex::winapi
