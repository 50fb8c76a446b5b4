// Keep-awake as the rest of the program sees it: the reasons, the errors of an acquire, the handle through
// which work asks the power actor for an assertion, and the guard that stands for one held assertion and
// releases it when dropped. The actor itself (its thread, mailbox and supervisor) is in actor.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::power {

inline constexpr const char* kPowerActorLogTarget = "varnex_desktop_lib::utils::power::actor";
inline constexpr const char* kPowerTypesLogTarget = "varnex_desktop_lib::utils::power::types";
inline constexpr const char* kPowerPlatform = "windows";

enum class AcquireReason : std::uint8_t {
  VmSetup,
  MountUpdate,
  Recovery,
  EnsureRunning,
  ShuttingDown,
  ImagePull,
  AutoUpdate,
  ChatRun,
  ValidateImage,
  Foreground,
};
// "Varnex: Pulling Docker image", ...: the text shown for the reason everywhere.
std::string_view acquire_reason_text(AcquireReason reason);

enum class AcquireError : std::uint8_t { Degraded, ChannelClosed, BackendFailed, NoReply, Disabled };
// "degraded", "channel_closed", ...: telemetry reasons and backend_err= in log lines.
std::string_view acquire_error_name(AcquireError error);
// What a caller logs for the error.
std::string_view acquire_error_text(AcquireError error);

// One entry of the actor's snapshot of held assertions.
struct HeldAssertionInfo {
  std::uint64_t handle = 0;
  std::string reason;
  std::optional<std::string> custom_detail;
  std::uint64_t age_ms = 0;
};

class Mailbox;
class Watchdog;
struct ActorRecord;

// One held assertion, owned by whoever acquired it. Dropping it releases the assertion (a message to the actor
// that never blocks and is never refused while the actor runs). Moves, never copies.
class PowerGuard {
 public:
  PowerGuard(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<Watchdog> watchdog, std::uint64_t watch,
             std::uint64_t handle, AcquireReason reason);
  PowerGuard(PowerGuard&& other) noexcept;
  PowerGuard& operator=(PowerGuard&& other) noexcept;
  PowerGuard(const PowerGuard&) = delete;
  PowerGuard& operator=(const PowerGuard&) = delete;
  ~PowerGuard();

  std::uint64_t handle() const { return handle_; }
  AcquireReason reason() const { return reason_; }

 private:
  void release();
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<Watchdog> watchdog_;
  std::uint64_t watch_ = 0;  // the watchdog's ticket; 0 once cancelled
  std::uint64_t handle_ = 0;
  std::chrono::steady_clock::time_point acquired_at_;
  AcquireReason reason_ = AcquireReason::Foreground;
};

// A cheap, copyable road to the power actor; every copy shares one record. The disabled form (a build with
// keep-awake switched off) answers every operation at once without an actor.
class PowerActorHandle {
 public:
  // The disabled form.
  PowerActorHandle();
  explicit PowerActorHandle(std::shared_ptr<ActorRecord> record) : record_(std::move(record)) {}

  // Asks the actor for an assertion and waits for its answer, at most the actor's reply limit (NoReply past
  // it). Never waits for room in the mailbox. The reason's text, followed by ": " and the detail when one is
  // given, is what the machine records.
  BasicResult<PowerGuard, AcquireError> acquire(AcquireReason reason,
                                           const std::optional<std::string>& detail = std::nullopt) const;
  // The held assertions; waits at most 1 second; empty on any failure.
  std::vector<HeldAssertionInfo> snapshot() const;

  bool is_disabled() const { return record_ == nullptr; }
  bool is_degraded() const;

  const std::shared_ptr<ActorRecord>& record() const { return record_; }

 private:
  std::shared_ptr<ActorRecord> record_;
};

// The handle registered in the application's state registry; null when the program runs without one.
std::shared_ptr<PowerActorHandle> power_actor_handle(const utils::AppHandle& app);

}  // namespace varnex::desktop::power
