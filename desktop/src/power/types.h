// Keep-awake assertions held around long local work (an image pull, a validation): the reasons, the guard that
// releases its assertion when dropped, and the handle through which work asks for one. The handle reaches the
// machine's keep-awake facility through a backend; the program registers a handle as managed state when it has
// one, and callers go on without keep-awake when none is registered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::power {

inline constexpr const char* kPowerActorLogTarget = "varnex_desktop_lib::utils::power::actor";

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

// The machine's keep-awake facility: creates one assertion under a reason text and releases it by number.
class KeepAwakeBackend {
 public:
  virtual ~KeepAwakeBackend() = default;
  // The assertion's number, or the facility's error text.
  virtual Result<std::uint64_t> create(const std::string& reason_text) = 0;
  virtual void release(std::uint64_t handle) = 0;
};

// One held assertion; dropping it releases the assertion. Moves, never copies.
class PowerGuard {
 public:
  PowerGuard(std::shared_ptr<KeepAwakeBackend> backend, std::uint64_t handle, AcquireReason reason);
  PowerGuard(PowerGuard&& other) noexcept;
  PowerGuard& operator=(PowerGuard&& other) noexcept;
  PowerGuard(const PowerGuard&) = delete;
  PowerGuard& operator=(const PowerGuard&) = delete;
  ~PowerGuard();

  std::uint64_t handle() const { return handle_; }
  AcquireReason reason() const { return reason_; }

 private:
  void release();
  std::shared_ptr<KeepAwakeBackend> backend_;
  std::uint64_t handle_ = 0;
  AcquireReason reason_;
};

// A cheap, copyable road to the keep-awake facility.
class PowerActorHandle {
 public:
  explicit PowerActorHandle(std::shared_ptr<KeepAwakeBackend> backend);
  // The reason's text, followed by ": " and the detail when one is given, is what the facility records.
  Result<PowerGuard> acquire(AcquireReason reason, const std::optional<std::string>& detail = std::nullopt) const;

 private:
  std::shared_ptr<KeepAwakeBackend> backend_;
};

// The handle registered in the application's state registry; null when the program runs without one.
std::shared_ptr<PowerActorHandle> power_actor_handle(const AppHandle& app);

}  // namespace varnex::desktop::power
