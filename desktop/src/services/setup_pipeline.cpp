/*
 * Takes a setup run from its claim to its outcome. Both ways in, on the calling task or on a
 * spawned one, first acquire running_ and then hand that claim to run_guarded, which installs the
 * run's stop source, takes the keep-awake assertion, calls the steps and turns their status into
 * the stored error, telemetry and the web view event. Cleanup hangs on local objects, so it also
 * happens when the steps throw. Three mutexes divide the shared state: one for the last error, one
 * for the run's stop source and idle waiters, one for keep-awake.
 */
#include "desktop/src/services/setup_pipeline.h"

#include <exception>
#include <utility>

#include "common/log/log.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;

// Lower-cases for the class test. Full Unicode lower-casing can turn only one character outside ASCII into a
// letter the class words contain: the Kelvin sign (U+212A) becomes "k". Every other mapping yields letters
// outside ASCII (or, for U+0130, "i" followed by a combining dot, which no class word can match across), so
// ASCII lower-casing plus that one character gives the same substring answers as the full mapping.
std::string lower_for_classes(std::string_view text) {
  std::string out;
  // The input length is enough: a byte maps to one byte, and the Kelvin sign shrinks from three
  // bytes to one.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      // Skips two of the sign's three bytes; the loop's own increment skips the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---- WakeSignal ----------------------------------------------------------------------------------------------

WakeSignal::Interest WakeSignal::listen() const {
  std::lock_guard lock(mutex_);
  return Interest(generation_);
}

bool WakeSignal::wait(const Interest& interest, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a raise that came after listen() returns at once:
  // an interest taken at 4 finds 5. It is tested again on a stop, so a raise that has already
  // happened gives true even when a stop is requested too.
  return raised_.wait(lock, stop, [&] { return generation_ != interest.raised_before(); });
}

void WakeSignal::raise() {
  {
    // Counting under the mutex closes the gap between a waiter's test and its sleep; without the
    // lock the notification could fall into that gap and be missed.
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  raised_.notify_all();
}

// ---- classes and the image choice ----------------------------------------------------------------------------

std::string classify_setup_error(std::string_view error) {
  // The order of the tests decides when several words occur: "docker: status 500" is "gateway",
  // and "docker timeout" is "docker".
  const std::string text = lower_for_classes(error);
  const auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("status 500") || has("gateway")) return "gateway";
  if (has("lima") || has("wsl") || has("vm")) return "vm_setup";
  if (has("docker")) return "docker";
  if (has("timeout")) return "timeout";
  return "other";
}

bool has_image_selection(const AppHandle& app) {
  auto value = utils::store_get(app, kSelectedImageKey);
  // Two layers are checked: the read itself may have failed, or it succeeded and the key is
  // absent.
  if (!value || !value->has_value()) return false;
  const auto& stored = **value;
  // The type test must come first, because get_ref throws on a JSON value of another type.
  return stored.is_string() && !stored.get_ref<const std::string&>().empty();
}

// ---- SetupPipeline -------------------------------------------------------------------------------------------

SetupPipeline::SetupPipeline(PipelineSteps steps) : steps_(std::move(steps)) {}

void SetupPipeline::set_reprovision_latch() {
  // exchange sets the flag and returns its old value in one step, so of two racing setters only
  // one sees false and logs.
  if (!reprovision_latch_.exchange(true)) {
    VLOG_INFO(kSetupPipelineLogTarget,
              "[SetupPipeline] Reprovision latch SET — validate_setup_health will report needs_vm_setup=true until "
              "setup completes (keeps the shell on /setup/* through the background image pull)");
  }
}

void SetupPipeline::clear_reprovision_latch() {
  if (reprovision_latch_.exchange(false)) {
    VLOG_INFO(kSetupPipelineLogTarget, "[SetupPipeline] Reprovision latch cleared (setup finished / failed)");
  }
}

std::optional<std::string> SetupPipeline::last_setup_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

void SetupPipeline::set_last_setup_error(std::string error) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(error);
}

void SetupPipeline::clear_last_setup_error() {
  std::lock_guard lock(last_error_mutex_);
  last_error_.reset();
}

void SetupPipeline::run(const AppHandle& app, std::stop_token stop) {
  auto claim = tasks::FlagGuard::try_acquire(running_);
  if (!claim) {
    VLOG_WARN(kSetupPipelineLogTarget,
              "[SetupPipeline] run() called while a pipeline is already running — ignoring duplicate invocation");
    return;
  }
  run_guarded(app, std::move(*claim), std::move(stop));
}

void SetupPipeline::spawn_if_idle(const AppHandle& app) {
  auto claim = tasks::FlagGuard::try_acquire(running_);
  if (!claim) {
    VLOG_DEBUG(kSetupPipelineLogTarget,
               "[SetupPipeline] spawn_if_idle: pipeline already running — skipping spawn (existing run will pick "
               "up notify_*)");
    return;
  }
  VLOG_INFO(kSetupPipelineLogTarget, "[SetupPipeline] spawn_if_idle: no pipeline running — spawning a fresh run()");
  // The claim travels with the task: nothing between here and the run can let a second run in.
  auto held = std::make_shared<std::optional<tasks::FlagGuard>>(std::move(claim));
  // The lambda is not mutable, so the claim is moved out through the shared pointer. Capturing
  // self keeps the pipeline alive until the task ends.
  tasks::spawn("setup-pipeline", [self = shared_from_this(), app, held](std::stop_token stop) {
    self->run_guarded(app, std::move(**held), stop);
  });
}

bool SetupPipeline::end_current_run() {
  std::lock_guard lock(run_mutex_);
  if (!current_run_stop_) return false;
  VLOG_INFO(kSetupPipelineLogTarget, "[SetupPipeline] Ending the current run — the runtime is being reset");
  // Only asks: the run may still be working when this returns, and wait_until_idle tells when it
  // is over. Stop callbacks execute on this thread with run_mutex_ held, so a callback on the
  // run's token must not take that mutex.
  current_run_stop_->request_stop();
  return true;
}

bool SetupPipeline::wait_until_idle(std::chrono::steady_clock::time_point deadline, std::stop_token stop) const {
  std::unique_lock lock(run_mutex_);
  // release_claim frees the flag under the same mutex, so the change cannot slip between this test
  // and the sleep.
  return idle_.wait_until(lock, stop, deadline, [&] { return !running_.load(); });
}

void SetupPipeline::release_claim(std::optional<tasks::FlagGuard>& claim) {
  {
    // Both resets share one critical section. Were the claim freed earlier, a new run could store
    // its own stop source and have it wiped here.
    std::lock_guard lock(run_mutex_);
    current_run_stop_.reset();
    claim.reset();
  }
  idle_.notify_all();
}

void SetupPipeline::acquire_keep_awake() {
  // Called with keep_awake_mutex_ held.
  if (!power_) return;
  auto guard = power_->acquire(power::AcquireReason::VmSetup, std::string("setup_pipeline"));
  if (!guard) {
    VLOG_WARN(kSetupPipelineLogTarget,
              "[power.wire.setup_pipeline] acquire failed (continuing without keep-awake): err={}",
              power::acquire_error_text(guard.error()));
    return;
  }
  VLOG_INFO(kSetupPipelineLogTarget, "[power.wire.setup_pipeline] acquired handle={} reason=VmSetup",
            guard.value().handle());
  keep_awake_.emplace(std::move(guard).value());
}

SetupPipeline::KeepAwakePause SetupPipeline::pause_keep_awake() {
  std::lock_guard lock(keep_awake_mutex_);
  // Pauses are counted so that they may overlap: going from 0 to 1 releases the assertion, 1 to 2
  // changes nothing, and only the return to 0 asks for it again.
  if (keep_awake_pauses_++ == 0 && keep_awake_) {
    VLOG_INFO(kSetupPipelineLogTarget, "[power.wire.setup_pipeline] released handle={} while waiting for the user",
              keep_awake_->handle());
    keep_awake_.reset();
  }
  return KeepAwakePause(this);
}

SetupPipeline::KeepAwakePause::~KeepAwakePause() {
  // A pause that was moved from holds null and must not count down a second time.
  if (!pipeline_) return;
  std::lock_guard lock(pipeline_->keep_awake_mutex_);
  // power_ is empty without a power actor and after the run has ended; in both cases nothing is
  // acquired.
  if (--pipeline_->keep_awake_pauses_ == 0 && pipeline_->power_ && !pipeline_->keep_awake_) {
    pipeline_->acquire_keep_awake();
  }
}

bool SetupPipeline::holds_keep_awake() const {
  std::lock_guard lock(keep_awake_mutex_);
  return keep_awake_.has_value();
}

void SetupPipeline::run_guarded(const AppHandle& app, tasks::FlagGuard claim, std::stop_token stop) {
  // The claim is released when this frame ends, also when the steps throw; waiters of wait_until_idle learn
  // of it then.
  struct ClaimEnd {
    SetupPipeline& pipeline;
    std::optional<tasks::FlagGuard> claim;
    ~ClaimEnd() { pipeline.release_claim(claim); }
  } running{*this, std::move(claim)};

  // The run's own stop: the caller's, or an end asked from outside.
  std::stop_source run_stop;
  {
    std::lock_guard lock(run_mutex_);
    // The copy shares its stop state with run_stop, so a request through either one reaches the
    // steps' token.
    current_run_stop_ = run_stop;
  }
  // If the caller's token is already stopped, the callback fires right here and the steps start
  // with a stopped token.
  const std::stop_callback forward(stop, [run_stop]() mutable { run_stop.request_stop(); });

  VLOG_INFO(kSetupPipelineLogTarget, "[SetupPipeline] ===== Starting setup pipeline =====");
  // The keep-awake assertion is released before the claim is (the struct below ends first).
  struct KeepAwakeEnd {
    SetupPipeline& pipeline;
    ~KeepAwakeEnd() {
      std::lock_guard lock(pipeline.keep_awake_mutex_);
      pipeline.keep_awake_.reset();
      // Dropping the handle too keeps a later call from acquiring for a finished run. The count
      // restarts at 0, so a pause has to end before its run does.
      pipeline.power_.reset();
      pipeline.keep_awake_pauses_ = 0;
    }
  } keep_awake_end{*this};
  {
    std::lock_guard lock(keep_awake_mutex_);
    power_ = power::power_actor_handle(app);
    if (!power_) {
      VLOG_DEBUG(kSetupPipelineLogTarget,
                 "[power.wire.setup_pipeline] PowerActorHandle not in state — skipping keep-awake");
    } else {
      acquire_keep_awake();
    }
  }
  auto timer = telemetry::EventTimer::start("setup_pipeline", {});

  Status outcome;
  try {
    // A pipeline without steps counts as a successful run.
    outcome = steps_ ? steps_(app, run_stop.get_token()) : Status();
  } catch (const std::exception& e) {
    // An unexpected failure records neither the last setup error nor the error event.
    VLOG_ERROR(kSetupPipelineLogTarget, "[SetupPipeline] Pipeline ended by an unexpected failure: {}", e.what());
    VLOG_INFO(kSetupPipelineLogTarget, "[SetupPipeline] ===== Setup pipeline finished =====");
    return;
  }

  // Success is tested before the stop, so steps that finished although a stop was requested still
  // count as done. The reprovision latch is left as it is.
  if (outcome) {
    std::move(timer).finish(telemetry::EventResult::ok());
    clear_last_setup_error();
  } else if (run_stop.stop_requested()) {
    // Ended from outside (a reset, the program's end): whoever ended it owns what comes next.
    VLOG_INFO(kSetupPipelineLogTarget, "[SetupPipeline] Pipeline stopped before it finished: {}", outcome.error());
  } else {
    const std::string& error = outcome.error();
    VLOG_ERROR(kSetupPipelineLogTarget, "[SetupPipeline] Pipeline failed: {}", error);
    // The latch and the stored error are updated before the event goes out, so whoever reacts to
    // the event and asks the pipeline finds the new state.
    clear_reprovision_latch();
    set_last_setup_error(error);
    std::move(timer).finish(telemetry::EventResult::error(classify_setup_error(error)));
    ipc_emit(app, "setup-pipeline-error", SetupPipelineErrorPayload{error});
  }
  VLOG_INFO(kSetupPipelineLogTarget, "[SetupPipeline] ===== Setup pipeline finished =====");
}

std::shared_ptr<SetupPipeline> setup_pipeline(const AppHandle& app) { return app.state().get<SetupPipeline>(); }

void to_json(nlohmann::ordered_json& j, const SetupPipelineErrorPayload& p) {
  j = nlohmann::ordered_json::object();
  // The payload is one object such as {"error_message":"boom"}; an ordered object keeps its fields
  // in the order of assignment.
  j["error_message"] = p.error_message;
}

}  // namespace varnex::desktop::services
