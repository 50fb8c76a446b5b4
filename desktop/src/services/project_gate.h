// The project state the local runtime consults: which project is open, and the single permit that keeps two
// project openings (and the container re-creation each one starts) from running at the same time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::services {

// Managed state: the open project's Windows-form host folder and name, both absent until a project is opened and
// replaced as a pair by each opening. The project commands and the runtime monitors read this one record.
class CurrentProjectInfo {
 public:
  struct Snapshot {
    std::optional<std::string> project_path;
    std::optional<std::string> project_name;
  };
  Snapshot get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Both fields in one holding of the lock.
  void set(std::optional<std::string> project_path, std::optional<std::string> project_name) {
    std::lock_guard lock(mutex_);
    value_ = Snapshot{std::move(project_path), std::move(project_name)};
  }

 private:
  mutable std::mutex mutex_;
  Snapshot value_;
};

// True when CurrentProjectInfo is managed and holds a name that is not blank; the path is not looked at.
bool is_project_open(const utils::AppHandle& app);

// A semaphore with one permit. The permit is a value that moves into the task that works for the opening and
// frees the semaphore when it is dropped, whatever the task's outcome.
class ProjectOpenSemaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class ProjectOpenSemaphore;
    explicit Permit(ProjectOpenSemaphore* owner) : owner_(owner) {}
    void release();
    ProjectOpenSemaphore* owner_;
  };

  // The permit when it is free; nothing while another holder has it.
  std::optional<Permit> try_acquire();
  // Waits for the permit; nothing only when `stop` is requested first.
  std::optional<Permit> acquire(std::stop_token stop = {});
  bool available() const;
  // How many acquire() calls are waiting for the permit now.
  int waiting() const;

 private:
  void give_back();
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  bool taken_ = false;
  int waiting_ = 0;
};

using ProjectOpenPermit = ProjectOpenSemaphore::Permit;

// The process-wide semaphore of the project commands; never destroyed while tasks may hold its permit.
inline ProjectOpenSemaphore OPEN_PROJECT_SEMAPHORE;

}  // namespace varnex::desktop::services
