/*
 * Checks whether a named project is open, and lends one permit by setting taken_ under mutex_; the
 * Permit's release clears it through give_back and wakes waiting acquire calls.
 */
#include "desktop/src/services/project_gate.h"

#include "common/text/strings.h"

#include <string_view>

namespace varnex::desktop::services {

using utils::AppHandle;

bool is_project_open(const AppHandle& app) {
  auto info = app.state().try_get<CurrentProjectInfo>();
  if (!info) return false;
  auto name = info->get().project_name;
  return name && !text::trim_ascii_space(*name).empty();
}

ProjectOpenSemaphore::Permit& ProjectOpenSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit already held goes back first, or its semaphore would stay taken.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void ProjectOpenSemaphore::Permit::release() {
  // With owner_ nulled, releasing again or from a moved-from permit does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

std::optional<ProjectOpenSemaphore::Permit> ProjectOpenSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (taken_) return std::nullopt;
  taken_ = true;
  return Permit(this);
}

std::optional<ProjectOpenSemaphore::Permit> ProjectOpenSemaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // Returns the predicate's value, so a free permit is granted even if stop was already requested.
  const bool freed = freed_.wait(lock, stop, [&] { return !taken_; });
  --waiting_;
  if (!freed) return std::nullopt;
  taken_ = true;
  return Permit(this);
}

int ProjectOpenSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool ProjectOpenSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return !taken_;
}

void ProjectOpenSemaphore::give_back() {
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
  }
  // Of the woken waiters, the first to retake mutex_ sets taken_ again.
  freed_.notify_all();
}

}  // namespace varnex::desktop::services
