#include "desktop/src/power/types.h"

#include <utility>

#include "common/log/log.h"

namespace varnex::desktop::power {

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

PowerGuard::PowerGuard(std::shared_ptr<KeepAwakeBackend> backend, std::uint64_t handle, AcquireReason reason)
    : backend_(std::move(backend)), handle_(handle), reason_(reason) {}

PowerGuard::PowerGuard(PowerGuard&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)), handle_(other.handle_), reason_(other.reason_) {}

PowerGuard& PowerGuard::operator=(PowerGuard&& other) noexcept {
  if (this != &other) {
    release();
    backend_ = std::exchange(other.backend_, nullptr);
    handle_ = other.handle_;
    reason_ = other.reason_;
  }
  return *this;
}

PowerGuard::~PowerGuard() { release(); }

void PowerGuard::release() {
  if (!backend_) return;
  backend_->release(handle_);
  backend_.reset();
}

PowerActorHandle::PowerActorHandle(std::shared_ptr<KeepAwakeBackend> backend) : backend_(std::move(backend)) {}

Result<PowerGuard> PowerActorHandle::acquire(AcquireReason reason, const std::optional<std::string>& detail) const {
  std::string text(acquire_reason_text(reason));
  if (detail) text += ": " + *detail;
  auto created = backend_->create(text);
  if (!created) {
    VLOG_WARN(kPowerActorLogTarget, "[power.handle.acquire] result=fail reason={} platform=windows backend_err={}",
              acquire_reason_text(reason), "backend_failed");
    return err(created.error());
  }
  VLOG_INFO(kPowerActorLogTarget, "[power.handle.acquire] result=ok reason={} platform=windows handle={}",
            acquire_reason_text(reason), *created);
  return PowerGuard(backend_, *created, reason);
}

std::shared_ptr<PowerActorHandle> power_actor_handle(const AppHandle& app) {
  return app.state().try_get<PowerActorHandle>();
}

}  // namespace varnex::desktop::power
