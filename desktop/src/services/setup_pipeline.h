// The setup pipeline's process-wide state and the rule that at most one run exists at a time: the running
// claim, the reprovision latch, the last setup error, the wake-up signals for a sign-in and for an image choice,
// and the wrapper every run goes through. Nothing here is saved. Start-up registers one instance as managed
// state (AppHandle::state()); tests make their own with the steps they need.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/tasks/tasks.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/power/types.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::services {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct SetupPipelineErrorPayload {
  std::string error_message;
};

void to_json(nlohmann::ordered_json& j, const SetupPipelineErrorPayload& p);

inline constexpr const char* kSetupPipelineLogTarget = "varnex_desktop_lib::services::setup_pipeline";

// Settings store key of the chosen workspace image: chosen when it holds a non-empty string.
inline constexpr const char* kSelectedImageKey = "selected_docker_image_id";

// Wakes the runs that wait for something another task makes true (a sign-in, an image choice). A raise wakes
// every run waiting on it and every run that took its interest before the raise but has not begun to wait;
// a raise with no interest taken is lost, so a waiter always looks at the real condition after taking its
// interest and after each wake-up.
class WakeSignal {
 public:
  // What a waiter holds from before it looks at its condition until it waits.
  class Interest {
   public:
    std::uint64_t raised_before() const { return generation_; }

   private:
    friend class WakeSignal;
    explicit Interest(std::uint64_t generation) : generation_(generation) {}
    std::uint64_t generation_;
  };

  Interest listen() const;
  // Waits until a raise after `interest` was taken; false when `stop` was requested first.
  bool wait(const Interest& interest, std::stop_token stop) const;
  // Never blocks for longer than a lock hand-over; never fails.
  void raise();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any raised_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

// The class of a setup error text for telemetry: "gateway", "vm_setup", "docker", "timeout" or "other", by
// the first of these words the lower-cased text contains: "status 500", "gateway", "lima", "wsl", "vm",
// "docker", "timeout".
std::string classify_setup_error(std::string_view error);

// True only when the settings store holds a non-empty JSON string under `selected_docker_image_id`; every
// problem with the store reads as false.
bool has_image_selection(const utils::AppHandle& app);

// The steps of one run, given the application handle and the run's stop token; success or the run's error. The
// token is the run's own: it is requested when the caller's token is, and when the run is ended from outside
// (end_current_run). Steps that wait end at once when it is requested.
using PipelineSteps = std::function<Status(const utils::AppHandle&, std::stop_token)>;

// Always owned by a shared pointer: a spawned run keeps its pipeline alive.
class SetupPipeline : public std::enable_shared_from_this<SetupPipeline> {
 public:
  explicit SetupPipeline(PipelineSteps steps);
  SetupPipeline(const SetupPipeline&) = delete;
  SetupPipeline& operator=(const SetupPipeline&) = delete;

  // ---- the reprovision latch: set while the pipeline sets the virtual machine up again ---------------------

  bool reprovision_active() const { return reprovision_latch_.load(); }
  // Logs the SET line only when the latch was clear.
  void set_reprovision_latch();
  // Logs the cleared line only when the latch was set, so of racing clearers exactly one logs.
  void clear_reprovision_latch();

  // ---- the last setup error ------------------------------------------------------------------------------

  std::optional<std::string> last_setup_error() const;
  void set_last_setup_error(std::string error);
  void clear_last_setup_error();

  // ---- the wake-up signals --------------------------------------------------------------------------------

  WakeSignal& auth_signal() { return auth_notify_; }
  WakeSignal& image_signal() { return image_notify_; }
  // Raised after a sign-in was stored / an image choice was saved; the caller then calls spawn_if_idle.
  void notify_auth_available() { auth_notify_.raise(); }
  void notify_image_selected() { image_notify_.raise(); }

  // ---- runs ----------------------------------------------------------------------------------------------

  // A run is claimed: it is about to start or running (also while it waits).
  bool pipeline_running() const { return running_.load(); }
  // Claims a run and executes it on the calling task (which hands in its stop token); a duplicate call logs a
  // warning and returns.
  void run(const utils::AppHandle& app, std::stop_token stop = {});
  // Claims a run and starts it on a detached task of its own; returns at once. Does nothing (a debug line)
  // when a run is claimed already: that run picks the change up through its wake-up signal.
  void spawn_if_idle(const utils::AppHandle& app);

  // Asks the claimed run, if any, to end: its waits end at once and it takes no further step. A run ended this
  // way records neither a setup error nor the error event. False when no run was under way.
  bool end_current_run();
  // Waits until no run is claimed; false when `deadline` passed or `stop` was requested first.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) const;

  // ---- the run's keep-awake assertion --------------------------------------------------------------------

  // While one is alive, the run's keep-awake assertion is released; it is asked for again when the last one
  // ends. A run holds it for its work, never through a wait for the user that may last for ever.
  class KeepAwakePause {
   public:
    explicit KeepAwakePause(SetupPipeline* pipeline) : pipeline_(pipeline) {}
    KeepAwakePause(KeepAwakePause&& other) noexcept : pipeline_(other.pipeline_) { other.pipeline_ = nullptr; }
    KeepAwakePause& operator=(KeepAwakePause&&) = delete;
    ~KeepAwakePause();

   private:
    SetupPipeline* pipeline_;
  };
  KeepAwakePause pause_keep_awake();
  bool holds_keep_awake() const;

 private:
  // Executes one run for a caller that holds the claim; the claim ends with it, however the run ends.
  void run_guarded(const utils::AppHandle& app, tasks::FlagGuard claim, std::stop_token stop);
  void acquire_keep_awake();
  void release_claim(std::optional<tasks::FlagGuard>& claim);

  PipelineSteps steps_;
  std::atomic<bool> running_{false};
  std::atomic<bool> reprovision_latch_{false};
  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;  // guarded by last_error_mutex_
  WakeSignal auth_notify_;
  WakeSignal image_notify_;

  mutable std::mutex run_mutex_;
  std::optional<std::stop_source> current_run_stop_;  // guarded by run_mutex_; set while a run executes
  mutable std::condition_variable_any idle_;          // notified (under run_mutex_) when the claim ends

  mutable std::mutex keep_awake_mutex_;
  std::shared_ptr<power::PowerActorHandle> power_;  // guarded by keep_awake_mutex_; the run's handle, if any
  std::optional<power::PowerGuard> keep_awake_;     // guarded by keep_awake_mutex_
  int keep_awake_pauses_ = 0;                       // guarded by keep_awake_mutex_
};

// The pipeline registered in the application's state registry; a programming error when none is.
std::shared_ptr<SetupPipeline> setup_pipeline(const utils::AppHandle& app);

}  // namespace varnex::desktop::services
