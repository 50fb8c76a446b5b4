/*
 * Keeps the machine from idling to sleep while operations run, by letting one thread own the
 * keep-awake assertions and having callers reach it through a bounded mailbox. An acquire posts a
 * request and waits on a reply slot; the actor has a helper thread create the assertion, stores it
 * under a new handle number and answers with that number, which the caller wraps in a guard. A
 * watchdog posts a release for a handle held past its limit. A supervisor restarts the loop after
 * a failure and, once failures cluster, replaces it with one that refuses acquires. Because the
 * loop alone touches the held map, that map has no lock.
 */
#include "desktop/src/power/actor.h"

#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/log/log.h"
#include "common/text/formats.h"
#include "common/winapi/keep_awake.h"
#include "desktop/src/power/context.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::power {
namespace {

namespace tm = telemetry;
using Clock = std::chrono::steady_clock;
constexpr const char* P = kPowerPlatform;

// Handle numbers of the whole process: never reused, not even across restarts of the actor's loop.
std::atomic<std::uint64_t> next_handle{1};

// Whole milliseconds, rounded down: 1999.9 ms gives 1999. A negative difference becomes 0, since
// the cast to unsigned would otherwise turn it into a huge number.
std::uint64_t ms_since(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Owns the lock for as long as the object lives. There is no release call: destroying the object
// through the PlatformAssertion pointer is how the lock is given up.
class LogindAssertion : public PlatformAssertion {
 public:
  explicit LogindAssertion(winapi::KeepAwakeAssertion lock) : lock_(std::move(lock)) {}

 private:
  winapi::KeepAwakeAssertion lock_;
};

class LogindFacility : public KeepAwakeFacility {
 public:
  explicit LogindFacility(std::chrono::milliseconds limit) : limit_(limit) {}
  BasicResult<std::unique_ptr<PlatformAssertion>, FacilityFailure> create(const std::string& reason_text) override {
    winapi::KeepAwakeRequest request;
    request.reason = reason_text;
    request.application_name = "Varnex Desktop";
    // Of the three flags only idle sleep is set, so this request leaves the display free to turn
    // off.
    request.keep_display_on = false;
    request.prevent_idle_sleep = true;
    request.prevent_system_sleep = false;
    auto lock = winapi::create_keep_awake_assertion(request, limit_);
    // rfind with position 0 tests for a prefix, so an error text that begins with kNoSystemBus
    // marks the facility as unavailable. finish_acquire then refuses quietly instead of warning on
    // each attempt.
    if (!lock) return FacilityFailure{lock.error(), lock.error().rfind(winapi::kNoSystemBus, 0) == 0};
    return std::unique_ptr<PlatformAssertion>(std::make_unique<LogindAssertion>(std::move(lock).value()));
  }

 private:
  std::chrono::milliseconds limit_;
};

// ---- the actor's loop ---------------------------------------------------------------------------------------

struct HeldAssertion {
  // The map entry is the sole owner, so erasing the entry or clearing the map gives the assertion
  // up.
  std::unique_ptr<PlatformAssertion> assertion;
  AcquireReason reason;
  std::optional<std::string> detail;
  // Taken when the actor stores the assertion, so held times leave out the wait for the mailbox
  // and the creation itself.
  Clock::time_point acquired_at;
};

// The members that change are behind shared pointers, so copies of the context see the same
// mailbox and flags. The supervisor passes one context to each run of the loop, which is why
// unavailable_reported outlasts a restart.
struct ActorContext {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<KeepAwakeFacility> facility;
  std::shared_ptr<std::atomic<bool>> degraded;
  std::chrono::milliseconds restart_pause;
  // Set once the facility's absence has been reported; later refusals for it are quiet.
  std::shared_ptr<std::atomic<bool>> unavailable_reported = std::make_shared<std::atomic<bool>>(false);
};

// One creation running on its helper thread. Whoever drops the last reference to it (the actor once it has
// taken the result, or the helper when the actor has gone) destroys an assertion nobody took, which releases it.
struct Creation {
  using Outcome = BasicResult<std::unique_ptr<PlatformAssertion>, FacilityFailure>;
  // Storing true publishes outcome and panic: the actor reads those two without a lock, and only
  // after it has seen true here.
  std::atomic<bool> done{false};
  std::optional<Outcome> outcome;  // written before `done`
  std::exception_ptr panic;        // the facility failed unexpectedly: rethrown on the actor thread
};

// Runs the facility call on a detached thread, so a call that hangs cannot stall the actor and
// nobody has to join it. If the thread cannot be started, the std::thread constructor throws and
// the supervisor treats that like any other failure of the loop.
std::shared_ptr<Creation> start_creation(const std::shared_ptr<KeepAwakeFacility>& facility,
                                         const std::shared_ptr<Mailbox>& mailbox, std::string reason_text) {
  auto creation = std::make_shared<Creation>();
  // The captures are shared pointers because this thread may outlive the actor that started it;
  // the result and the mailbox must still exist when the call returns.
  std::thread([creation, facility, mailbox, reason_text = std::move(reason_text)]() mutable {
    // Linux accepts thread names of at most 15 characters, and this one has exactly 15. A longer
    // name would be rejected and not set.
    pthread_setname_np(pthread_self(), "varnex-power-mk");
    try {
      creation->outcome.emplace(facility->create(reason_text));
    } catch (...) {
      // An exception that left the thread function would terminate the process, so it is stored
      // and handed to the actor.
      creation->panic = std::current_exception();
    }
    // Must come before wake(): an actor woken earlier would find the flag still false and go back
    // to sleep with no further notice due.
    creation->done.store(true);
    mailbox->wake();
  }).detach();
  return creation;
}

// Both values make the supervisor stop and differ only in what it logs. A failure of the loop is
// reported by an exception, not by a value here.
enum class LoopEnd { Closed, Shutdown };

std::string reason_text_for(AcquireReason reason, const std::optional<std::string>& detail) {
  std::string text(acquire_reason_text(reason));
  if (detail) text += ": " + *detail;
  return text;
}

// Safe to call twice for one handle. A guard and the watchdog can both ask for a release, and
// since handle numbers are not reused the second request finds nothing rather than a newer
// assertion.
void release_held(std::unordered_map<std::uint64_t, HeldAssertion>& held, std::uint64_t handle) {
  auto it = held.find(handle);
  if (it == held.end()) {
    VLOG_DEBUG(kPowerActorLogTarget,
               "[power.release] unknown handle={} — ignoring (double release or watchdog ran twice)", handle);
    return;
  }
  const std::size_t before = held.size();
  // Reason and age are copied out now because erasing the entry invalidates the iterator, and the
  // log line follows the erase.
  const AcquireReason reason = it->second.reason;
  const std::uint64_t held_for = ms_since(it->second.acquired_at);
  held.erase(it);  // releases the assertion
  VLOG_INFO(kPowerActorLogTarget,
            "[power.release] handle={} reason={} held_for_ms={} active_count_before={} active_count_after={} "
            "platform={}",
            handle, acquire_reason_text(reason), held_for, before, held.size(), P);
  if (held.empty())
    VLOG_INFO(kPowerActorLogTarget,
              "[power.os_state_change] transition=released_last assertion_held=false platform={} active_count=0", P);
}

// Sends one answer on each path: BackendFailed for a failed call, a QuietRefusal when the facility
// is absent, or the new handle number.
void finish_acquire(std::unordered_map<std::uint64_t, HeldAssertion>& held, AcquireMessage& message,
                    Creation::Outcome created, ActorContext& ctx) {
  const std::string reason = std::string(acquire_reason_text(message.reason));
  if (!created) {
    const auto& failure = created.error();
    if (!failure.unavailable) {
      VLOG_WARN(kPowerActorLogTarget, "[power.acquire] result=fail reason={} platform={} backend_err={}", reason, P,
                failure.text);
      message.reply.send(AcquireError::BackendFailed);
      return;
    }
    // No facility on this machine (no system bus): said once, then every operation quietly runs without it.
    if (!ctx.unavailable_reported->exchange(true))
      VLOG_WARN(kPowerActorLogTarget,
                "[power] keep-awake unavailable ({}) — running degraded: operations continue without sleep "
                "prevention",
                failure.text);
    VLOG_DEBUG(kPowerActorLogTarget, "[power.acquire] result=fail reason={} platform={} backend_err={}", reason, P,
               failure.text);
    // The caller still gets BackendFailed, but the wrapper tells acquire() to log at debug level
    // and emit a quiet event.
    message.reply.send(QuietRefusal{AcquireError::BackendFailed});
    return;
  }
  // Numbers start at 1 and go on across restarts: if 1 and 2 were given out before a failure, the
  // next loop starts with 3, so a late release of 2 cannot hit a new assertion.
  const std::uint64_t handle = next_handle.fetch_add(1);
  const std::size_t before = held.size();
  // Stored before the answer is sent, so that if the answer is refused below, release_held can
  // find the entry and undo it.
  held.emplace(handle, HeldAssertion{std::move(created).value(), message.reason, message.detail, Clock::now()});
  const PowerContext context = current_power_context();
  VLOG_INFO(kPowerActorLogTarget,
            "[power.acquire] handle={} reason={} platform={} active_count_before={} active_count_after={} "
            "ac_power={} lpm={} idle_sleep_secs={} app_nap_layer={}",
            handle, reason, P, before, held.size(), text::optional_form(context.on_ac_power),
            text::optional_form(context.low_power_mode), text::optional_form(context.idle_sleep_timeout_secs),
            false);
  if (before == 0)
    VLOG_INFO(kPowerActorLogTarget,
              "[power.os_state_change] transition=acquired_first assertion_held=true platform={} active_count=1", P);
  if (!message.reply.send(handle)) {
    // The caller gave up waiting: nobody holds a guard for this assertion, so it must not stay held.
    VLOG_WARN(kPowerActorLogTarget, "[power.acquire] handle={} reason={} requester stopped waiting — releasing at once",
              handle, reason);
    release_held(held, handle);
  }
}

// Builds copies, so the caller's list does not change as assertions come and go. The order is that
// of the hash map, not the order of acquisition.
void answer_snapshot(const std::unordered_map<std::uint64_t, HeldAssertion>& held, SnapshotMessage& snapshot) {
  std::vector<HeldAssertionInfo> list;
  for (const auto& [handle, h] : held)
    list.push_back({handle, std::string(acquire_reason_text(h.reason)), h.detail, ms_since(h.acquired_at)});
  snapshot.reply.send(std::move(list));
}

LoopEnd shut_down(std::unordered_map<std::uint64_t, HeldAssertion>& held, ShutdownMessage& shutdown) {
  VLOG_INFO(kPowerActorLogTarget, "[power.actor] shutdown requested — dropping {} held assertion(s)", held.size());
  // Cleared before the reply, so an acknowledged shutdown means the assertions in the map are
  // already gone.
  held.clear();
  shutdown.reply.send(true);
  return LoopEnd::Shutdown;
}

// Handles one acquire. The creation runs on a helper thread; until it ends the actor keeps answering snapshots
// and releases (and a shutdown, which gives the creation up), while further acquires wait their turn. Returns
// how the loop ends when a shutdown or a closed mailbox came first.
std::optional<LoopEnd> handle_acquire(std::unordered_map<std::uint64_t, HeldAssertion>& held,
                                      AcquireMessage& message, ActorContext& ctx) {
  const std::string reason = std::string(acquire_reason_text(message.reason));
  VLOG_INFO(kPowerActorLogTarget, "[power.acquire.start] reason={} platform={} active_count_before={} custom_detail={}",
            reason, P, held.size(), text::debug_text(message.detail.value_or("")));
  auto creation = start_creation(ctx.facility, ctx.mailbox, reason_text_for(message.reason, message.detail));
  for (;;) {
    // The mailbox calls this test with its lock held. An empty result means that the creation is
    // done, that the receiver is closed, or that the senders are closed and nothing but acquires
    // is left.
    auto other = ctx.mailbox->receive_other_than_acquire([&] { return creation->done.load(); });
    if (!other) break;
    if (auto* release = std::get_if<ReleaseMessage>(&*other)) {
      release_held(held, release->handle);
    } else if (auto* snapshot = std::get_if<SnapshotMessage>(&*other)) {
      answer_snapshot(held, *snapshot);
    } else if (auto* shutdown = std::get_if<ShutdownMessage>(&*other)) {
      // The creation is given up: what it yields later is released as it arrives.
      VLOG_WARN(kPowerActorLogTarget,
                "[power.acquire] result=fail reason={} platform={} backend_err=shut down before the keep-awake "
                "facility answered",
                reason, P);
      message.reply.send(AcquireError::BackendFailed);
      // Returning drops the actor's reference to the creation, which leaves the helper thread as
      // its last owner.
      return shut_down(held, *shutdown);
    }
  }
  if (!creation->done.load()) return LoopEnd::Closed;  // every sender is gone; nobody waits for the answer
  // Rethrowing here brings the helper's failure to the supervisor. On the way, actor_loop's map is
  // unwound, so assertions held for other callers are released too, and this request ends without
  // an answer being sent.
  if (creation->panic) std::rethrow_exception(creation->panic);
  finish_acquire(held, message, std::move(*creation->outcome), ctx);
  return std::nullopt;
}

// Takes one message at a time until a shutdown, a closed mailbox or an exception. As one thread
// does all the work here, messages are handled one after another and the map changes between them
// in whole steps.
LoopEnd actor_loop(ActorContext& ctx) {
  VLOG_INFO(kPowerActorLogTarget, "[power.actor] event loop started");
  // Destroyed however the loop ends, which releases every assertion it holds.
  std::unordered_map<std::uint64_t, HeldAssertion> held;
  for (;;) {
    auto message = ctx.mailbox->receive();
    if (!message) return LoopEnd::Closed;
    if (auto* acquire = std::get_if<AcquireMessage>(&*message)) {
      // A value comes back only when the loop has to end; an acquire that was answered, whether
      // granted or refused, yields none.
      if (auto end = handle_acquire(held, *acquire, ctx)) return *end;
    } else if (auto* release = std::get_if<ReleaseMessage>(&*message)) {
      release_held(held, release->handle);
    } else if (auto* snapshot = std::get_if<SnapshotMessage>(&*message)) {
      answer_snapshot(held, *snapshot);
    } else if (auto* shutdown = std::get_if<ShutdownMessage>(&*message)) {
      return shut_down(held, *shutdown);
    }
  }
}

// Stands in for actor_loop once restarts are used up. The failed loop's map is already destroyed,
// so releases need no action and a snapshot is an empty list. Acquires seen here were queued
// before their callers could notice the degraded flag.
void degraded_loop(ActorContext& ctx) {
  for (;;) {
    auto message = ctx.mailbox->receive();
    if (!message) return;
    if (auto* acquire = std::get_if<AcquireMessage>(&*message)) {
      acquire->reply.send(AcquireError::Degraded);
    } else if (auto* snapshot = std::get_if<SnapshotMessage>(&*message)) {
      snapshot->reply.send({});
    } else if (auto* shutdown = std::get_if<ShutdownMessage>(&*message)) {
      shutdown->reply.send(true);
      return;
    }
  }
}

void supervisor(ActorContext ctx) {
  // Declared outside the loop so that failure times survive restarts; note_panic trims the old
  // ones.
  std::deque<Clock::time_point> restarts;
  for (;;) {
    std::string panic;
    try {
      if (actor_loop(ctx) == LoopEnd::Closed)
        VLOG_INFO(kPowerActorLogTarget, "[power.supervisor] channel closed — supervisor exiting");
      else
        VLOG_INFO(kPowerActorLogTarget, "[power.supervisor] actor_loop returned cleanly — supervisor exiting");
      // An orderly end leads to no restart; the rest of this loop body runs only after an
      // exception.
      return;
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (const std::string& s) {
      panic = s;
    } catch (const char* s) {
      panic = s ? s : "<non-string panic payload>";
    } catch (...) {
      panic = "<non-string panic payload>";
    }
    const std::size_t count = note_panic(restarts, Clock::now());
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(kRestartWindow).count();
    VLOG_ERROR(kPowerActorLogTarget, "[power.supervisor] actor_loop panicked ({}); restart count in last {}s = {}",
               panic, window, count);
    tm::emit_event("power_actor_restart",
                   {tm::attr("count_in_window", static_cast<std::uint64_t>(count)),
                    tm::attr("panic_msg", telemetry_panic_message(panic))},
                   tm::EventResult::error("panic"));
    // With a threshold of 3, the first and second failure within the window lead to a restart and
    // the third to degraded mode. Failures that have left the window no longer count.
    if (count < kDegradedAfterPanics) {
      // Messages stay queued during the pause and the next loop picks them up, though the reply
      // limit of a waiting caller keeps running.
      std::this_thread::sleep_for(ctx.restart_pause);
      continue;
    }
    VLOG_ERROR(kPowerActorLogTarget,
               "[power.supervisor] panicked {} times in {}s — entering DEGRADED mode (acquires become no-ops; "
               "future ones return Err(AcquireError::Degraded))",
               count, window);
    // Set before degraded_loop starts, so new acquires are refused by the handle itself without
    // going through the mailbox.
    ctx.degraded->store(true);
    tm::emit_event("power_actor_degraded", {}, tm::EventResult::error("restart_burst"));
    degraded_loop(ctx);
    return;
  }
}

// The thread's last step. The flag and the failure text are set under one lock, so a waiter that
// sees finished also sees the matching text.
void finish_thread(ThreadEnd& end, std::optional<std::string> panic) {
  std::lock_guard lock(end.mutex);
  end.finished = true;
  end.panic = std::move(panic);
  end.changed.notify_all();
}

// Joins the actor thread if it has ended (or ends by `deadline`); logs a thread that ended by a failure.
bool join_if_ended(std::thread& thread, ThreadEnd& end, Clock::time_point deadline, bool log_panic) {
  std::optional<std::string> panic;
  {
    std::unique_lock lock(end.mutex);
    // A deadline already past turns this into a check without waiting, because the predicate is
    // tested first. On false the thread is still joinable and the caller must detach it:
    // destroying a joinable std::thread terminates the process.
    if (!end.changed.wait_until(lock, deadline, [&] { return end.finished; })) return false;
    panic = end.panic;
  }
  thread.join();
  if (panic && log_panic)
    VLOG_ERROR(kPowerActorLogTarget, "[power.shutdown_and_join] thread panicked on join: {}", *panic);
  return true;
}

}  // namespace

// ---- Mailbox ------------------------------------------------------------------------------------------------

Mailbox::Sent Mailbox::try_send(PowerMessage message) {
  std::lock_guard lock(mutex_);
  if (senders_closed_ || receiver_closed_) return Sent::Closed;
  // Releases ignore the bound, so a full mailbox cannot keep an assertion held. With a bound of 2
  // and two acquires waiting, a third acquire gets Full while a release is queued as the third
  // message.
  if (!std::holds_alternative<ReleaseMessage>(message) && messages_.size() >= bound_) return Sent::Full;
  messages_.push_back(std::move(message));
  // One condition variable serves the receiver, senders waiting for room and the wait for a
  // creation. Waking a single waiter could pick one that has nothing to do.
  changed_.notify_all();
  return Sent::Ok;
}

// Waits for room where try_send gives up at once. Shutdown uses it, so a briefly full mailbox does
// not defeat the request.
Mailbox::Sent Mailbox::send_until(PowerMessage message, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline,
                      [&] { return senders_closed_ || receiver_closed_ || messages_.size() < bound_; });
  // The wait can end by timeout as well as by its condition, so both are checked again; a closed
  // mailbox is reported ahead of a full one.
  if (senders_closed_ || receiver_closed_) return Sent::Closed;
  if (messages_.size() >= bound_) return Sent::Full;
  messages_.push_back(std::move(message));
  changed_.notify_all();
  return Sent::Ok;
}

std::optional<PowerMessage> Mailbox::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !messages_.empty() || senders_closed_ || receiver_closed_; });
  // Closed senders do not end delivery while messages remain: they are handed out first and the
  // empty result follows. A closed receiver ends it at once.
  if (receiver_closed_ || messages_.empty()) return std::nullopt;
  PowerMessage message = std::move(messages_.front());
  messages_.pop_front();
  // Taking a message makes room, which a sender in send_until may be waiting for.
  changed_.notify_all();
  return message;
}

// Returns the oldest message that is not an acquire and leaves acquires in their order. From
// acquire A, release 3, acquire B it takes release 3 and leaves A, B. The test runs under the
// mailbox lock, so it must not call back into this mailbox.
std::optional<PowerMessage> Mailbox::receive_other_than_acquire(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked before the queue is searched, so a finished creation is answered ahead of waiting
    // releases and snapshots; those are left for the main loop.
    if (receiver_closed_ || done()) return std::nullopt;
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (std::holds_alternative<AcquireMessage>(*it)) continue;
      PowerMessage message = std::move(*it);
      // Erasing from the middle invalidates the iterator, so the message is moved out first and
      // the search ends here.
      messages_.erase(it);
      changed_.notify_all();
      return message;
    }
    // Only acquires are left and no new message can come, so the wait ends even if the creation is
    // still running.
    if (senders_closed_) return std::nullopt;
    // No predicate is needed: after any wake-up, spurious ones included, the loop checks
    // everything again.
    changed_.wait(lock);
  }
}

// The lock matters although no state changes here. The receiver tests its condition and goes to
// sleep under the same lock, so this notice cannot fall between the two and be lost.
void Mailbox::wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

// Refuses new messages but keeps the queued ones, which receive() still hands out. This lets the
// loop finish its work before it ends.
void Mailbox::close_senders() {
  std::lock_guard lock(mutex_);
  senders_closed_ = true;
  changed_.notify_all();
}

void Mailbox::close_receiver() {
  std::deque<PowerMessage> discarded;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section that empties the queue, so no message can slip in afterwards
    // and wait for a receiver that is gone.
    receiver_closed_ = true;
    discarded.swap(messages_);
    changed_.notify_all();
  }
  // Destroyed outside the lock: their callers are told there will be no answer.
}

std::size_t Mailbox::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

// ---- Watchdog -----------------------------------------------------------------------------------------------

Watchdog::Watchdog(std::chrono::milliseconds limit) : limit_(limit), state_(std::make_shared<State>()) {
  // Used for the log text alone and rounded down: a limit of 90 seconds reads as 1min, while
  // deadlines use the full value.
  const auto limit_min = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  // The thread holds its own reference to the state, so its use of the state does not depend on
  // the Watchdog object.
  task_ = tasks::spawn("varnex-power-wd", [state = state_, limit_min](std::stop_token stop) {
    std::unique_lock lock(state->mutex);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      std::vector<Entry> due;
      for (auto it = state->entries.begin(); it != state->entries.end();) {
        if (it->second.deadline <= now) {
          // A due entry leaves the map before its release is sent, so it trips once and a later
          // cancel() of its ticket returns false.
          due.push_back(std::move(it->second));
          it = state->entries.erase(it);
        } else {
          ++it;
        }
      }
      if (!due.empty()) {
        // Unlocked while logging and sending, so watch() and cancel() are not held up and the
        // mailbox lock is not taken inside this one.
        lock.unlock();
        for (auto& e : due) {
          VLOG_ERROR(kPowerActorLogTarget,
                     "[power.watchdog] handle={} reason={} held past {}min limit — force releasing", e.handle,
                     acquire_reason_text(e.reason), limit_min);
          tm::emit_event("power_watchdog_trip",
                         {tm::attr("reason", std::string(acquire_reason_text(e.reason))),
                          tm::attr("handle", std::to_string(e.handle))},
                         tm::EventResult::error("held_too_long"));
          (void)e.mailbox->try_send(ReleaseMessage{e.handle});
        }
        lock.lock();
        // Entries may have been added or fallen due while the lock was free, so the map is
        // searched again before any wait.
        continue;
      }
      std::optional<Clock::time_point> next;
      for (const auto& [ticket, e] : state->entries)
        if (!next || e.deadline < *next) next = e.deadline;
      // The predicate stays false, so a new entry does not end the timed wait; a stop or the
      // deadline does. That is enough because each entry gets the same limit: with 30 minutes, one
      // added at minute 5 is due at minute 35, after the one due at 30. Cancelling the awaited
      // entry just costs one idle round.
      if (next)
        state->changed.wait_until(lock, stop, *next, [] { return false; });
      else
        state->changed.wait(lock, stop, [&] { return !state->entries.empty(); });
    }
  });
}

Watchdog::~Watchdog() {
  // Requested before the notice, so a woken thread finds the stop set. Entries not yet due are not
  // released by stopping.
  task_.request_stop();
  std::lock_guard lock(state_->mutex);
  state_->changed.notify_all();
}

// The time limit starts at this call, after the acquire was answered. The returned ticket names
// the entry, separately from the actor's handle number, and the entry's reference keeps the
// mailbox alive.
std::uint64_t Watchdog::watch(std::shared_ptr<Mailbox> mailbox, std::uint64_t handle, AcquireReason reason) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t ticket = state_->next_ticket++;
  state_->entries.emplace(ticket, Entry{Clock::now() + limit_, std::move(mailbox), handle, reason});
  state_->changed.notify_all();
  return ticket;
}

// True means that the entry was still waiting and will not trip. False means that it has already
// tripped or was removed before.
bool Watchdog::cancel(std::uint64_t ticket) {
  std::lock_guard lock(state_->mutex);
  return state_->entries.erase(ticket) > 0;
}

// ---- the record, spawn and shutdown ---------------------------------------------------------------------------

ActorRecord::~ActorRecord() {
  std::lock_guard lock(thread_mutex);
  // Empty after shutdown_and_join has taken the thread, or when the thread could not be started.
  if (!thread) return;
  // Closing needs no free slot, unlike a shutdown message. Releases sent from now on are refused,
  // but the loop's map is destroyed when it ends, so its assertions go with it.
  mailbox->close_senders();
  // The loop ends as soon as it has taken what waits; a thread still in a platform call is left to finish.
  if (!join_if_ended(*thread, *end, Clock::now() + std::chrono::seconds(10), true)) thread->detach();
}

std::shared_ptr<KeepAwakeFacility> logind_facility(std::chrono::milliseconds call_limit) {
  return std::make_shared<LogindFacility>(call_limit);
}

Result<PowerActorHandle> spawn_power_actor(PowerActorOptions options) {
#ifdef VARNEX_KEEP_AWAKE_DISABLED
  (void)options;
  // A handle without a record: acquire() answers Disabled, and snapshot() returns an empty list.
  return PowerActorHandle();
#else
  auto record = std::make_shared<ActorRecord>();
  record->mailbox = std::make_shared<Mailbox>(options.mailbox_bound);
  record->watchdog = std::make_shared<Watchdog>(options.watchdog_limit);
  record->degraded = std::make_shared<std::atomic<bool>>(false);
  record->end = std::make_shared<ThreadEnd>();
  record->reply_limit = options.reply_limit;
  ActorContext ctx{record->mailbox, options.facility ? options.facility : logind_facility(), record->degraded,
                   options.restart_pause};
  try {
    // The thread captures the shared parts but not the record itself. A reference to the record
    // would keep it alive as long as the thread runs, and its destructor, which is what ends the
    // thread, could not start.
    record->thread.emplace([ctx, end = record->end]() mutable {
      pthread_setname_np(pthread_self(), "varnex-power");
      std::optional<std::string> panic;
      // Covers failures outside the supervisor's own catch blocks, such as one thrown in
      // degraded_loop, which would otherwise terminate the process.
      try {
        supervisor(ctx);
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "<non-string panic payload>";
      }
      // Runs whether or not the supervisor threw, so callers still queued learn at once that no
      // answer will come. It precedes finish_thread, so whoever joins the thread finds the mailbox
      // closed.
      ctx.mailbox->close_receiver();
      finish_thread(*end, std::move(panic));
    });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  VLOG_INFO(kPowerActorLogTarget, "[power] PowerActor spawned (mailbox_bound={})", options.mailbox_bound);
  return PowerActorHandle(std::move(record));
#endif
}

void shutdown_and_join(const PowerActorHandle& handle, std::chrono::milliseconds limit) {
  const auto& record = handle.record();
  if (!record) {
    VLOG_DEBUG(kPowerActorLogTarget, "[power.shutdown_and_join] disabled feature; no-op");
    return;
  }
  // Held throughout, so a second concurrent call waits and then finds the thread already taken.
  std::lock_guard lock(record->thread_mutex);
  if (!record->thread) {
    VLOG_DEBUG(kPowerActorLogTarget, "[power.shutdown_and_join] already shut down");
    return;
  }
  std::thread thread = std::move(*record->thread);
  // Moving from the optional's content leaves the optional engaged, so it must be reset for the
  // checks for an existing thread to work.
  record->thread.reset();
  VLOG_INFO(kPowerActorLogTarget, "[power.shutdown_and_join] draining PowerActor with timeout={}",
            text::compact_duration(limit));
  const auto start = Clock::now();
  // One deadline covers both queueing the request and waiting for the answer: with a limit of 5 s,
  // 3 s spent waiting for room leave 2 s for the reply.
  const auto deadline = start + limit;
  auto slot = std::make_shared<ReplySlot<bool>>();
  (void)record->mailbox->send_until(ShutdownMessage{ReplySender<bool>(slot)}, deadline);
  std::optional<bool> ack;
  // The result of the send needs no check, because a request that was not queued cannot be
  // answered and so ends as not acknowledged.
  const bool acknowledged = slot->wait_until(deadline, ack) == ReplySlot<bool>::Outcome::Answered;
  const auto elapsed = Clock::now() - start;
  const auto elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (acknowledged) {
    VLOG_INFO(kPowerActorLogTarget, "[power.shutdown_and_join] drained in {}", text::compact_duration(elapsed));
    tm::emit_event("power_shutdown", {tm::attr("elapsed_ms", elapsed_ms)}, tm::EventResult::ok());
    // Acknowledged: the thread ends right after; a loop stuck past it would be a fault, so the wait is bounded.
    if (!join_if_ended(thread, *record->end, Clock::now() + std::chrono::seconds(10), true)) thread.detach();
    return;
  }
  VLOG_WARN(kPowerActorLogTarget, "[power.shutdown_and_join] timed out after {}; some assertions may still be held",
            text::compact_duration(elapsed));
  tm::emit_event("power_shutdown", {tm::attr("elapsed_ms", elapsed_ms)}, tm::EventResult::error("timeout"));
  // Checks without waiting, as the limit is already spent. A detached thread can run on because it
  // holds its own references to what it uses.
  if (!join_if_ended(thread, *record->end, Clock::now(), true)) thread.detach();
}

// ---- the handle ---------------------------------------------------------------------------------------------

PowerActorHandle::PowerActorHandle() = default;

// A handle without a record reports false; the disabled state shows up through acquire() instead.
bool PowerActorHandle::is_degraded() const { return record_ && record_->degraded->load(); }

BasicResult<PowerGuard, AcquireError> PowerActorHandle::acquire(AcquireReason reason,
                                                                const std::optional<std::string>& detail) const {
  const std::string r(acquire_reason_text(reason));
  VLOG_DEBUG(kPowerActorLogTarget, "[power.handle.acquire.start] reason={} platform={} has_custom_detail={}", r, P,
             detail.has_value());
  if (!record_) {
    VLOG_INFO(kPowerActorLogTarget,
              "[power.handle.acquire] result=disabled reason={} platform={} (keep-awake switched off by the "
              "VARNEX_KEEP_AWAKE build option)",
              r, P);
    tm::emit_event("power_acquire", {tm::attr("reason", r), tm::attr("platform", P)}, tm::EventResult::error("disabled"));
    return AcquireError::Disabled;
  }
  // Read without going through the mailbox. The flag may be set just after this check, in which
  // case degraded_loop sends the same Degraded answer.
  if (record_->degraded->load()) {
    VLOG_WARN(kPowerActorLogTarget,
              "[power.handle.acquire] result=degraded reason={} platform={} (supervisor exhausted restart budget)", r,
              P);
    tm::emit_event("power_acquire", {tm::attr("reason", r), tm::attr("platform", P)}, tm::EventResult::error("degraded"));
    return AcquireError::Degraded;
  }
  // Shared with the sender inside the message, so the slot still exists if the actor answers after
  // this call has given up.
  auto slot = std::make_shared<ReplySlot<AcquireAnswer>>();
  // Does not wait for room: a full mailbox fails the acquire at once, and the operation can go on
  // without sleep prevention.
  switch (record_->mailbox->try_send(AcquireMessage{detail, ReplySender<AcquireAnswer>(slot), reason})) {
    case Mailbox::Sent::Ok:
      break;
    case Mailbox::Sent::Full:
      VLOG_WARN(kPowerActorLogTarget,
                "[power.handle.acquire] result=mailbox_full reason={} platform={} (actor wedged?)", r, P);
      tm::emit_event("power_acquire", {tm::attr("reason", r)}, tm::EventResult::error("backend_failed"));
      return AcquireError::BackendFailed;
    case Mailbox::Sent::Closed:
      VLOG_WARN(kPowerActorLogTarget,
                "[power.handle.acquire] result=channel_closed reason={} platform={} (actor shut down)", r, P);
      tm::emit_event("power_acquire", {tm::attr("reason", r)}, tm::EventResult::error("channel_closed"));
      return AcquireError::ChannelClosed;
  }
  std::optional<AcquireAnswer> answer;
  // The limit includes time spent behind earlier acquires, as creations run one at a time. With a
  // limit of 10 s and two creations of 4 s ahead, 2 s remain for this one.
  switch (slot->wait_until(Clock::now() + record_->reply_limit, answer)) {
    case ReplySlot<AcquireAnswer>::Outcome::Answered:
      break;
    case ReplySlot<AcquireAnswer>::Outcome::Dropped:
      VLOG_WARN(kPowerActorLogTarget,
                "[power.handle.acquire] result=no_reply reason={} platform={} (oneshot dropped by actor)", r, P);
      tm::emit_event("power_acquire", {tm::attr("reason", r)}, tm::EventResult::error("no_reply"));
      return AcquireError::NoReply;
    case ReplySlot<AcquireAnswer>::Outcome::TimedOut:
      // A late answer is refused from now on, and the actor releases what it would have handed over.
      VLOG_WARN(kPowerActorLogTarget,
                "[power.handle.acquire] result=no_reply reason={} platform={} (no answer within {}ms)", r, P,
                record_->reply_limit.count());
      tm::emit_event("power_acquire", {tm::attr("reason", r)}, tm::EventResult::error("no_reply"));
      return AcquireError::NoReply;
  }
  if (auto* quiet = std::get_if<QuietRefusal>(&*answer)) {
    VLOG_DEBUG(kPowerActorLogTarget, "[power.handle.acquire] result=fail reason={} platform={} backend_err={}", r, P,
               acquire_error_name(quiet->error));
    tm::emit_event("power_acquire", {tm::attr("reason", r), tm::attr("platform", P)},
                   tm::EventResult::quiet(std::string(acquire_error_name(quiet->error))));
    return quiet->error;
  }
  if (auto* error = std::get_if<AcquireError>(&*answer)) {
    VLOG_WARN(kPowerActorLogTarget, "[power.handle.acquire] result=fail reason={} platform={} backend_err={}", r, P,
              acquire_error_name(*error));
    tm::emit_event("power_acquire", {tm::attr("reason", r), tm::attr("platform", P)},
                   tm::EventResult::error(std::string(acquire_error_name(*error))));
    return *error;
  }
  const std::uint64_t handle = std::get<std::uint64_t>(*answer);
  // Watching starts before the guard is built, so the guard can be given the ticket it belongs to.
  const std::uint64_t ticket = record_->watchdog->watch(record_->mailbox, handle, reason);
  VLOG_INFO(kPowerActorLogTarget, "[power.handle.acquire] result=ok reason={} platform={} handle={} watchdog_min={}", r,
            P, handle, std::chrono::duration_cast<std::chrono::minutes>(record_->watchdog->limit()).count());
  tm::emit_event("power_acquire", {tm::attr("reason", r), tm::attr("platform", P)}, tm::EventResult::ok());
  return PowerGuard(record_->mailbox, record_->watchdog, ticket, handle, reason);
}

// A best-effort view: an empty list can mean that nothing is held, but also a disabled handle, a
// full or closed mailbox, or an answer that came too late.
std::vector<HeldAssertionInfo> PowerActorHandle::snapshot() const {
  if (!record_) return {};
  auto slot = std::make_shared<ReplySlot<std::vector<HeldAssertionInfo>>>();
  const auto deadline = Clock::now() + kSnapshotReplyLimit;
  if (record_->mailbox->try_send(SnapshotMessage{ReplySender<std::vector<HeldAssertionInfo>>(slot)}) !=
      Mailbox::Sent::Ok)
    return {};
  std::optional<std::vector<HeldAssertionInfo>> list;
  if (slot->wait_until(deadline, list) != ReplySlot<std::vector<HeldAssertionInfo>>::Outcome::Answered) return {};
  return std::move(*list);
}

// ---- decisions ----------------------------------------------------------------------------------------------

std::size_t note_panic(std::deque<Clock::time_point>& record, Clock::time_point now, Clock::duration window) {
  // Added before trimming, so the current failure is counted. With a 60 s window, failures at 0,
  // 50 and 70 s leave 50 and 70 and return 2; an entry exactly 60 s old still counts.
  record.push_back(now);
  while (!record.empty() && now - record.front() > window) record.pop_front();
  return record.size();
}

std::string telemetry_panic_message(std::string_view message) {
  constexpr std::size_t kLimit = 200;
  if (message.size() <= kLimit) return std::string(message);
  // The size check above guarantees a byte at this index. If a three-byte character starts at byte
  // 199 of a 250-byte text, byte 200 is a continuation byte, so the cut moves to 199 and the
  // suffix reports 51 bytes. The suffix comes on top of the limit.
  std::size_t cut = kLimit;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return std::string(message.substr(0, cut)) + "…(+" + std::to_string(message.size() - cut) + " bytes)";
}

}  // namespace varnex::desktop::power
