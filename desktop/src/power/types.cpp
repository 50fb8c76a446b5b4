/*
 * Supplies the fixed texts for reasons and errors, and carries a PowerGuard from acquisition to
 * release. A guard owns its assertion for as long as it holds a mailbox: moving hands the mailbox
 * on, and release sends the handle to the actor and then drops the mailbox. That one pointer makes
 * destruction, assignment and moved-from guards all pass through release without sending twice.
 */
#include "desktop/src/power/types.h"

#include <utility>

#include "common/log/log.h"
#include "desktop/src/power/actor.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::power {

using utils::AppHandle;

// The switch has no default, so a compiler that checks enum switches can point out a reason added
// without a text. The return after it serves values outside the enum.
std::string_view acquire_reason_text(AcquireReason reason) {
  switch (reason) {
    case AcquireReason::VmSetup: return "Varnex: Lima VM setup";
    case AcquireReason::MountUpdate: return "Varnex: Updating workspace mount";
    case AcquireReason::Recovery: return "Varnex: Recovering Docker VM";
    case AcquireReason::EnsureRunning: return "Varnex: Starting Lima VM";
    case AcquireReason::ShuttingDown: return "Varnex: Shutting down VM";
    case AcquireReason::ImagePull: return "Varnex: Pulling Docker image";
    case AcquireReason::AutoUpdate: return "Varnex: Downloading update";
    case AcquireReason::ChatRun: return "Varnex: Active chat run";
    case AcquireReason::ValidateImage: return "Varnex: Validating workspace image";
    case AcquireReason::Foreground: return "Varnex: Foreground operation";
  }
  return "Varnex: Foreground operation";
}

// These short names are matched by telemetry and log searches, so changing one affects their
// readers; the sentences for people are in acquire_error_text.
std::string_view acquire_error_name(AcquireError error) {
  switch (error) {
    case AcquireError::Degraded: return "degraded";
    case AcquireError::ChannelClosed: return "channel_closed";
    case AcquireError::BackendFailed: return "backend_failed";
    case AcquireError::NoReply: return "no_reply";
    case AcquireError::Disabled: return "disabled";
  }
  return "backend_failed";
}

std::string_view acquire_error_text(AcquireError error) {
  switch (error) {
    case AcquireError::Degraded: return "PowerActor in DEGRADED mode (too many panics)";
    case AcquireError::ChannelClosed: return "PowerActor channel closed";
    case AcquireError::BackendFailed: return "the keep-awake backend failed to create the assertion";
    case AcquireError::NoReply: return "PowerActor dropped reply channel";
    case AcquireError::Disabled: return "keep-awake is switched off in this build (VARNEX_KEEP_AWAKE is OFF)";
  }
  return "the keep-awake backend failed to create the assertion";
}

// The holding time counts from the construction of the guard, so time spent waiting for the
// actor's answer is not in held_for_ms.
PowerGuard::PowerGuard(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<Watchdog> watchdog, std::uint64_t watch,
                       std::uint64_t handle, AcquireReason reason)
    : mailbox_(std::move(mailbox)),
      watchdog_(std::move(watchdog)),
      watch_(watch),
      handle_(handle),
      acquired_at_(std::chrono::steady_clock::now()),
      reason_(reason) {}

// Moving a shared_ptr leaves the source null, which turns the source's later release into a no-op.
// Its handle_ is merely copied and must not be used to judge ownership.
PowerGuard::PowerGuard(PowerGuard&& other) noexcept
    : mailbox_(std::move(other.mailbox_)),
      watchdog_(std::move(other.watchdog_)),
      watch_(std::exchange(other.watch_, 0)),
      handle_(other.handle_),
      acquired_at_(other.acquired_at_),
      reason_(other.reason_) {}

PowerGuard& PowerGuard::operator=(PowerGuard&& other) noexcept {
  // Without this test a self-assignment would release the assertion the guard is meant to keep.
  if (this != &other) {
    // The old assertion goes before its fields are overwritten, or its handle would be lost and
    // never released. The incoming guard already holds its own, so replacing one guard by another
    // leaves no gap.
    release();
    mailbox_ = std::move(other.mailbox_);
    watchdog_ = std::move(other.watchdog_);
    watch_ = std::exchange(other.watch_, 0);
    handle_ = other.handle_;
    acquired_at_ = other.acquired_at_;
    reason_ = other.reason_;
  }
  return *this;
}

PowerGuard::~PowerGuard() { release(); }

void PowerGuard::release() {
  // No mailbox means the guard was moved from or has already released.
  if (!mailbox_) return;
  // The watch ends before the release is sent, so the watchdog no longer follows an assertion that
  // is on its way out. Ticket 0 means there is nothing to cancel.
  if (watchdog_ && watch_) watchdog_->cancel(watch_);
  watch_ = 0;
  const auto held_for = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              acquired_at_)
                            .count();
  const std::string_view reason = acquire_reason_text(reason_);
  VLOG_DEBUG(kPowerTypesLogTarget, "[power.guard.drop] handle={} reason={} held_for_ms={} platform={}", handle_,
             reason, held_for, kPowerPlatform);
  // Nothing is thrown or returned for a failed send, as this runs in the destructor; each outcome
  // is told by its own log line.
  switch (mailbox_->try_send(ReleaseMessage{handle_})) {
    case Mailbox::Sent::Ok:
      VLOG_INFO(kPowerTypesLogTarget, "[power.guard.release_sent] handle={} reason={} held_for_ms={} platform={}",
                handle_, reason, held_for, kPowerPlatform);
      break;
    case Mailbox::Sent::Full:
      // A release is taken beyond the mailbox's bound, so this cannot happen while the actor runs; kept so a
      // change of the mailbox never loses a release unnoticed.
      VLOG_ERROR(kPowerTypesLogTarget,
                 "[power.guard.leaked] handle={} reason={} held_for_ms={} cause=channel_full platform={}", handle_,
                 reason, held_for, kPowerPlatform);
      telemetry::emit_event("power_assertion_leaked",
                            {telemetry::attr("reason", std::string(reason)), telemetry::attr("cause", "channel_full"),
                             telemetry::attr("held_for_ms", std::to_string(held_for))},
                            telemetry::EventResult::error("send_failed"));
      break;
    // The actor is gone and nobody can take the message, an ordinary case at shutdown, hence a
    // debug line and no event.
    case Mailbox::Sent::Closed:
      VLOG_DEBUG(kPowerTypesLogTarget,
                 "[power.guard.release_skipped] handle={} reason={} held_for_ms={} cause=actor_shutdown", handle_,
                 reason, held_for);
      break;
  }
  // Clearing the mailbox marks the guard as released, and giving up both pointers keeps a spent
  // guard from prolonging the life of the actor's shared parts.
  mailbox_.reset();
  watchdog_.reset();
}

// Looks the handle up without creating one, so callers must check for null before they acquire.
std::shared_ptr<PowerActorHandle> power_actor_handle(const AppHandle& app) {
  return app.state().try_get<PowerActorHandle>();
}

}  // namespace varnex::desktop::power
