// The power actor: one thread, "varnex-power", that alone creates and releases the machine's keep-awake
// assertions, fed through a bounded mailbox, under a supervisor on the same thread that restarts its loop after
// a failure and gives up (degraded mode) after three failures within a minute. Also the pieces the handle and
// the guards share with it: the mailbox, the one-shot answers and the watchdog that ends an assertion held for
// too long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/tasks/tasks.h"
#include "desktop/src/power/types.h"

namespace varnex::desktop::power {

inline constexpr std::size_t kMailboxBound = 64;
inline constexpr std::chrono::minutes kWatchdogLimit{30};
// How long the bus call for one assertion may take on the actor's thread, and how long a caller waits for the
// actor's answer (longer, so a call that ends at its own bound still answers in time).
inline constexpr std::chrono::milliseconds kFacilityCallLimit{3000};
inline constexpr std::chrono::milliseconds kAcquireReplyLimit{5000};
inline constexpr std::chrono::milliseconds kSnapshotReplyLimit{1000};
inline constexpr std::chrono::seconds kRestartWindow{60};
inline constexpr std::size_t kDegradedAfterPanics = 3;

// ---- the platform facility ------------------------------------------------------------------------------------

// A held platform assertion; destroying it releases the assertion.
class PlatformAssertion {
 public:
  virtual ~PlatformAssertion() = default;
};

// Why the facility could not create an assertion. `unavailable`: the machine has no such facility at all (no
// system bus), which is reported once and then counts as a quiet failure.
struct FacilityFailure {
  std::string text;
  bool unavailable = false;
};

// The machine's keep-awake facility: creates an assertion that prevents idle sleep (not system sleep, display
// not kept on) for application "Varnex Desktop" (com.varnex.desktop). The actor calls it on a helper thread of
// its own, one creation at a time, so that it keeps answering snapshots and releases while a slow bus holds a
// creation up; the actor alone holds and releases what it created.
class KeepAwakeFacility {
 public:
  virtual ~KeepAwakeFacility() = default;
  virtual BasicResult<std::unique_ptr<PlatformAssertion>, FacilityFailure> create(const std::string& reason_text) = 0;
};

// logind's idle inhibitor locks over the system bus, each call bounded by `call_limit`.
std::shared_ptr<KeepAwakeFacility> logind_facility(std::chrono::milliseconds call_limit = kFacilityCallLimit);

// ---- one-shot answers -----------------------------------------------------------------------------------------

// One answer from the actor to one waiting caller. The caller may stop waiting; an answer sent after that is
// refused, so the actor knows to undo what it would have handed over.
template <typename T>
class ReplySlot {
 public:
  enum class Outcome { Answered, Dropped, TimedOut };

  // False when the caller stopped waiting (or an answer was given already).
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (abandoned_ || dropped_ || value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }
  // The answering side went away without an answer.
  void drop() {
    std::lock_guard lock(mutex_);
    if (value_) return;
    dropped_ = true;
    cv_.notify_all();
  }
  // Waits until an answer, the answering side's end, or `deadline`; past the deadline the slot refuses a late
  // answer.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return value_.has_value() || dropped_; });
    if (value_) {
      out = std::move(value_);
      return Outcome::Answered;
    }
    if (dropped_) return Outcome::Dropped;
    abandoned_ = true;
    return Outcome::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool dropped_ = false;
  bool abandoned_ = false;
};

// The actor's end of a slot: a message destroyed unanswered (its loop failed, or the mailbox was discarded)
// tells the caller so at once.
template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      if (slot_) slot_->drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() {
    if (slot_) slot_->drop();
  }
  bool send(T value) {
    if (!slot_) return false;
    auto slot = std::move(slot_);
    return slot->send(std::move(value));
  }

 private:
  std::shared_ptr<ReplySlot<T>> slot_;
};

// A refusal whose cause was already reported once (no system bus): the caller logs it at debug level.
struct QuietRefusal {
  AcquireError error;
};
using AcquireAnswer = std::variant<std::uint64_t, AcquireError, QuietRefusal>;

// ---- the mailbox ----------------------------------------------------------------------------------------------

struct AcquireMessage {
  std::optional<std::string> detail;
  ReplySender<AcquireAnswer> reply;
  AcquireReason reason;
};
struct ReleaseMessage {
  std::uint64_t handle;
};
struct SnapshotMessage {
  ReplySender<std::vector<HeldAssertionInfo>> reply;
};
struct ShutdownMessage {
  ReplySender<bool> reply;
};
using PowerMessage = std::variant<AcquireMessage, ReleaseMessage, SnapshotMessage, ShutdownMessage>;

// Many senders, one receiver (the actor thread). Holds `bound` messages; a release is taken beyond the bound,
// since releases are bounded by the assertions held and losing one would keep the machine awake for nothing.
class Mailbox {
 public:
  enum class Sent { Ok, Full, Closed };
  explicit Mailbox(std::size_t bound) : bound_(bound) {}

  Sent try_send(PowerMessage message);
  // Waits for room until `deadline`.
  Sent send_until(PowerMessage message, std::chrono::steady_clock::time_point deadline);
  // The next message; none once the senders closed the mailbox and it is empty, or the receiver ended.
  std::optional<PowerMessage> receive();
  // The first waiting message that is not an Acquire (the acquires keep their places), or none once `done`
  // holds or the mailbox has closed. `done` is read under the mailbox's lock; wake() has it read again.
  std::optional<PowerMessage> receive_other_than_acquire(const std::function<bool()>& done);
  void wake();
  // No sender will send again: the receiver takes what waits and then ends.
  void close_senders();
  // The receiver has ended: what waits is discarded (its callers learn it at once) and sends are refused.
  void close_receiver();
  std::size_t size() const;

 private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PowerMessage> messages_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
};

// ---- the watchdog ---------------------------------------------------------------------------------------------

// Ends assertions held past the limit: one thread watches every held guard. A fired watch sends the release
// itself (never refused); the guard's owner is not told, and its later release is ignored by the actor.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A ticket for cancel().
  std::uint64_t watch(std::shared_ptr<Mailbox> mailbox, std::uint64_t handle, AcquireReason reason);
  // True when the watch was still pending.
  bool cancel(std::uint64_t ticket);
  std::chrono::milliseconds limit() const { return limit_; }

  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<Mailbox> mailbox;
    std::uint64_t handle;
    AcquireReason reason;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next_ticket = 1;
  };

 private:
  const std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;
  tasks::TaskHandle task_;
};

// ---- the actor ------------------------------------------------------------------------------------------------

struct PowerActorOptions {
  std::shared_ptr<KeepAwakeFacility> facility;  // default: logind
  std::chrono::milliseconds reply_limit = kAcquireReplyLimit;
  std::chrono::milliseconds watchdog_limit = kWatchdogLimit;
  std::chrono::milliseconds restart_pause{500};
  std::size_t mailbox_bound = kMailboxBound;
};

// How the actor thread ended, for whoever joins it.
struct ThreadEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  std::optional<std::string> panic;
};

// What every copy of a handle shares.
struct ActorRecord {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<Watchdog> watchdog;
  std::shared_ptr<std::atomic<bool>> degraded;
  std::shared_ptr<ThreadEnd> end;
  std::chrono::milliseconds reply_limit = kAcquireReplyLimit;
  std::mutex thread_mutex;
  std::optional<std::thread> thread;  // guarded by thread_mutex; emptied by shutdown_and_join

  ActorRecord() = default;
  ActorRecord(const ActorRecord&) = delete;
  ActorRecord& operator=(const ActorRecord&) = delete;
  // The last copy of the handle is gone: the mailbox closes and the thread ends once it has taken what waits.
  ~ActorRecord();
};

// Starts the actor thread; fails with the system's error when the thread cannot be created. A build with
// keep-awake switched off gives the disabled form instead.
Result<PowerActorHandle> spawn_power_actor(PowerActorOptions options = {});

// Asks the actor to release everything and end, and waits for it at most about `limit`. Only the first call
// does anything; concurrent calls wait for it.
void shutdown_and_join(const PowerActorHandle& handle, std::chrono::milliseconds limit);

// ---- decisions, as pure functions -----------------------------------------------------------------------------

// Notes a panic at `now` in the restart record and forgets those more than the window before it (exactly the
// window still counts); the number left, the new one included.
std::size_t note_panic(std::deque<std::chrono::steady_clock::time_point>& record,
                       std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration window = kRestartWindow);

// A panic message as telemetry carries it: at most 200 bytes, never cut inside a character, followed by
// "…(+N bytes)" when cut.
std::string telemetry_panic_message(std::string_view message);

}  // namespace varnex::desktop::power
