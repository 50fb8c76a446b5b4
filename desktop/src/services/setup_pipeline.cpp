#include "desktop/src/services/setup_pipeline.h"

#include <exception>
#include <utility>

#include "common/log/log.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/utils/telemetry/events.h"

namespace varnex::desktop::services {
namespace {

constexpr const char* kLogTarget = kSetupPipelineLogTarget;

// Lower-cases for the class test. Full Unicode lower-casing can turn only one character outside ASCII into a
// letter the class words contain: the Kelvin sign (U+212A) becomes "k". Every other mapping yields letters
// outside ASCII (or, for U+0130, "i" followed by a combining dot, which no class word can match across), so
// ASCII lower-casing plus that one character gives the same substring answers as the full mapping.
std::string lower_for_classes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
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
  return raised_.wait(lock, stop, [&] { return generation_ != interest.raised_before(); });
}

void WakeSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  raised_.notify_all();
}

// ---- classes and the image choice ----------------------------------------------------------------------------

std::string classify_setup_error(std::string_view error) {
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
  if (!value || !value->has_value()) return false;
  const auto& stored = **value;
  return stored.is_string() && !stored.get_ref<const std::string&>().empty();
}

// ---- SetupPipeline -------------------------------------------------------------------------------------------

SetupPipeline::SetupPipeline(PipelineSteps steps) : steps_(std::move(steps)) {}

void SetupPipeline::set_reprovision_latch() {
  if (!reprovision_latch_.exchange(true)) {
    VLOG_INFO(kLogTarget,
              "[SetupPipeline] Reprovision latch SET — validate_setup_health will report needs_vm_setup=true until "
              "setup completes (keeps the shell on /setup/* through the background image pull)");
  }
}

void SetupPipeline::clear_reprovision_latch() {
  if (reprovision_latch_.exchange(false)) {
    VLOG_INFO(kLogTarget, "[SetupPipeline] Reprovision latch cleared (setup finished / failed)");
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
    VLOG_WARN(kLogTarget,
              "[SetupPipeline] run() called while a pipeline is already running — ignoring duplicate invocation");
    return;
  }
  run_guarded(app, std::move(*claim), std::move(stop));
}

void SetupPipeline::spawn_if_idle(const AppHandle& app) {
  auto claim = tasks::FlagGuard::try_acquire(running_);
  if (!claim) {
    VLOG_DEBUG(kLogTarget,
               "[SetupPipeline] spawn_if_idle: pipeline already running — skipping spawn (existing run will pick "
               "up notify_*)");
    return;
  }
  VLOG_INFO(kLogTarget, "[SetupPipeline] spawn_if_idle: no pipeline running — spawning a fresh run()");
  // The claim travels with the task: nothing between here and the run can let a second run in.
  auto held = std::make_shared<std::optional<tasks::FlagGuard>>(std::move(claim));
  tasks::spawn("setup-pipeline", [self = shared_from_this(), app, held](std::stop_token stop) {
    self->run_guarded(app, std::move(**held), stop);
  });
}

void SetupPipeline::run_guarded(const AppHandle& app, tasks::FlagGuard claim, std::stop_token stop) {
  // The claim is released when this frame ends, also when the steps throw.
  const tasks::FlagGuard running = std::move(claim);
  VLOG_INFO(kLogTarget, "[SetupPipeline] ===== Starting setup pipeline =====");
  // No keep-awake actor is registered in this program yet; the run goes on without an assertion.
  VLOG_DEBUG(kLogTarget, "[power.wire.setup_pipeline] PowerActorHandle not in state — skipping keep-awake");
  auto timer = telemetry::EventTimer::start("setup_pipeline", {});

  Status outcome;
  try {
    outcome = steps_ ? steps_(app, stop) : Status();
  } catch (const std::exception& e) {
    // An unexpected failure records neither the last setup error nor the error event.
    VLOG_ERROR(kLogTarget, "[SetupPipeline] Pipeline ended by an unexpected failure: {}", e.what());
    VLOG_INFO(kLogTarget, "[SetupPipeline] ===== Setup pipeline finished =====");
    return;
  }

  if (outcome) {
    std::move(timer).finish(telemetry::EventResult::ok());
    clear_last_setup_error();
  } else {
    const std::string& error = outcome.error();
    VLOG_ERROR(kLogTarget, "[SetupPipeline] Pipeline failed: {}", error);
    clear_reprovision_latch();
    set_last_setup_error(error);
    std::move(timer).finish(telemetry::EventResult::error(classify_setup_error(error)));
    ipc_emit(app, "setup-pipeline-error", SetupPipelineErrorPayload{error});
  }
  VLOG_INFO(kLogTarget, "[SetupPipeline] ===== Setup pipeline finished =====");
}

std::shared_ptr<SetupPipeline> setup_pipeline(const AppHandle& app) { return app.state().get<SetupPipeline>(); }

}  // namespace varnex::desktop::services
