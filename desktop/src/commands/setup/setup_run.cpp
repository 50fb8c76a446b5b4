#include "desktop/src/commands/setup/setup_run.h"

#include <optional>
#include <utility>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/commands/setup/lima_setup.h"
#include "desktop/src/commands/setup/setup_identifiers.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/local_runtime/windows/ensure_vm.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
namespace tm = telemetry;

tm::EventTimer start_stage(const char* stage, bool is_user_wait) {
  return tm::EventTimer::start("setup_stage", {tm::attr("stage", stage), tm::attr("is_user_wait", is_user_wait)});
}

void emit_phase(const AppHandle& app, const char* phase) { ipc_emit(app, "setup-phase", SetupPhasePayload{phase}); }

bool user_signed_in(const AppHandle& app) {
  auto state = app.state().try_get<UserInfoState>();
  return state && state->signed_in_user().has_value();
}

Status stopped() { return err(std::string(kRunStopped)); }

// The two waits for the user: interest in the signal is taken before each look, so a change made between the
// look and the wait still wakes it. No keep-awake assertion is held while it waits: the wait has no end.
struct UserWait {
  const char* stage;
  const char* already;
  const char* waiting;
  const char* received;
};

Status wait_for_user(services::SetupPipeline& pipeline, services::WakeSignal& signal, const UserWait& words,
                     const std::function<bool()>& ready, std::stop_token stop) {
  auto timer = start_stage(words.stage, true);
  auto interest = signal.listen();
  if (ready()) {
    VLOG_INFO(services::kSetupPipelineLogTarget, "{}", words.already);
    std::move(timer).finish(tm::EventResult::ok());
    return {};
  }
  VLOG_INFO(services::kSetupPipelineLogTarget, "{}", words.waiting);
  const auto paused = pipeline.pause_keep_awake();
  for (;;) {
    if (!signal.wait(interest, stop)) return stopped();
    interest = signal.listen();
    if (ready()) break;
  }
  VLOG_INFO(services::kSetupPipelineLogTarget, "{}", words.received);
  std::move(timer).finish(tm::EventResult::ok());
  return {};
}

// The stored choice as an attempt reads it, or the attempt's error.
struct AttemptInput {
  std::string image;
  bool is_gpu = false;
  std::string instance_name;
};

Result<AttemptInput> read_attempt_input(const AppHandle& app) {
  AttemptInput in;
  auto image = utils::store_get(app, services::kSelectedImageKey);
  if (!image) return err(image.error());
  if (!*image || !(*image)->is_string())
    return err(std::string("No image selection found. Please select an image first."));
  in.image = (*image)->get<std::string>();
  auto gpu = utils::store_get(app, "selected_is_gpu");
  if (!gpu) return err(gpu.error());
  in.is_gpu = *gpu && (*gpu)->is_boolean() && (*gpu)->get<bool>();
  auto name = utils::store_get(app, "instance_name");
  if (!name) return err(name.error());
  if (!*name || !(*name)->is_string())
    return err(std::string("No instance name found. Please select an image first."));
  in.instance_name = (*name)->get<std::string>();
  return in;
}

Status gateway_and_pull_stage(const AppHandle& app, std::stop_token stop, const SetupRunOps& ops) {
  VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] All prerequisites met — starting gateway + image pull");
  emit_phase(app, "region_discovery");
  auto timer = start_stage("gateway_pull", false);
  std::string last_error;
  for (int attempt = 1; attempt <= kGatewayAttempts; ++attempt) {
    const std::string name = ops.generate_instance_name();
    VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Attempt {}/{} — instance_name: {}", attempt,
              kGatewayAttempts, name);
    if (auto written = utils::store_set(app, "instance_name", name); !written) {
      std::move(timer).finish(tm::EventResult::error("store_write"));
      return written;
    }
    Status outcome;
    if (auto input = read_attempt_input(app); !input) {
      outcome = err(input.error());
    } else {
      outcome = ops.gateway_and_pull(app, input->image, input->is_gpu, input->instance_name);
    }
    if (outcome) {
      VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Gateway + image pull initiated successfully");
      std::move(timer).finish(tm::EventResult::ok());
      return {};
    }
    last_error = outcome.error();
    const bool retryable = last_error.find("status 500") != std::string::npos;
    VLOG_ERROR(services::kSetupPipelineLogTarget, "[SetupPipeline] Attempt {}/{} failed (is_500={}): {}", attempt,
               kGatewayAttempts, retryable, last_error);
    tm::emit_event("setup_gateway_retry",
                   {tm::attr("attempt", std::to_string(attempt)), tm::attr("retryable", retryable)},
                   tm::EventResult::error(retryable ? "http_500" : "other"));
    if (!retryable || attempt == kGatewayAttempts) break;
    VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Retrying in {}s...",
              std::chrono::duration_cast<std::chrono::seconds>(ops.retry_pause).count());
    if (!tasks::sleep_for(stop, ops.retry_pause)) return stopped();
    emit_phase(app, "region_discovery");
  }
  std::move(timer).finish(tm::EventResult::error(services::classify_setup_error(last_error)));
  return err(last_error);
}

// Branch A only; nothing here fails the run.
void gateway_owner_check(const AppHandle& app, const SetupRunOps& ops) {
  std::optional<UserInfo> user;
  if (auto state = app.state().try_get<UserInfoState>()) user = state->signed_in_user();
  if (!user) {
    VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] No auth info — skipping gateway ownership check");
    return;
  }
  auto complete = utils::store_get(app, "local_runtime_setup_complete");
  if (!complete || !*complete || !(*complete)->is_boolean() || !(*complete)->get<bool>()) {
    VLOG_INFO(services::kSetupPipelineLogTarget,
              "[SetupPipeline] Setup not completed — skipping gateway ownership check");
    return;
  }
  auto owner = utils::store_get_string(app, "gateway_owner_user_id");
  if (owner && *owner && **owner == user->user_id) {
    VLOG_INFO(services::kSetupPipelineLogTarget,
              "[SetupPipeline] Gateway owner matches current user — no action needed");
    return;
  }
  VLOG_INFO(services::kSetupPipelineLogTarget,
            "[SetupPipeline] Gateway owner mismatch or missing — recreating gateway");
  RuntimeInstanceRequest request;
  request.docker_image_id = kFallbackGatewayImage;
  if (auto params = utils::store_get(app, "gateway_params"); params && *params && (*params)->is_object()) {
    const auto& p = **params;
    if (auto it = p.find("docker_image_id"); it != p.end() && it->is_string()) request.docker_image_id = *it;
    if (auto it = p.find("is_gpu"); it != p.end() && it->is_boolean()) request.is_gpu = it->get<bool>();
  }
  request.instance_name = ops.generate_instance_name();
  if (auto written = utils::store_set(app, "instance_name", request.instance_name); !written) {
    VLOG_WARN(services::kSetupPipelineLogTarget, "[SetupPipeline] Failed to persist instance_name: {}",
              written.error());
  }
  request.token = user->token;
  request.owner_user_id = user->user_id;
  auto created = ops.recreate_gateway(app, request);
  if (created) {
    VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Gateway recreated for user {} (connection_id: {})",
              user->user_id, created->connection_id);
  } else {
    VLOG_ERROR(services::kSetupPipelineLogTarget, "[SetupPipeline] Failed to recreate gateway: {}", created.error());
  }
}

Status ensure_vm_stage(const AppHandle& app, const SetupRunOps& ops) {
  emit_phase(app, "ensuring_vm");
  auto timer = start_stage("ensure_vm", false);
  if (auto ensured = ops.ensure_vm(app); !ensured) {
    std::move(timer).finish(tm::EventResult::error(services::classify_setup_error(ensured.error())));
    return ensured;
  }
  std::move(timer).finish(tm::EventResult::ok());
  return {};
}

Status vm_setup_stage(const AppHandle& app, const SetupRunOps& ops) {
  VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Lima/WSL setup needed — starting now");
  emit_phase(app, "vm_setup");
  auto timer = start_stage("lima_setup", false);
  VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Running WSL setup");
  if (auto set_up = ops.vm_setup(app); !set_up) {
    VLOG_ERROR(services::kSetupPipelineLogTarget, "[SetupPipeline] WSL setup failed: {}", set_up.error());
    ipc_emit(app, "lima-setup-complete", LimaSetupCompletePayload{false, std::nullopt, set_up.error()});
    std::move(timer).finish(tm::EventResult::error(services::classify_setup_error(set_up.error())));
    return set_up;
  }
  VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] WSL setup completed successfully");
  if (auto written = utils::store_set(app, kLimaSetupKey, true); !written) {
    VLOG_WARN(services::kSetupPipelineLogTarget, "[SetupPipeline] Failed to persist lima_setup flag: {}",
              written.error());
  }
  ipc_emit(app, "lima-setup-complete", LimaSetupCompletePayload{true, std::nullopt, std::nullopt});
  std::move(timer).finish(tm::EventResult::ok());
  return {};
}

}  // namespace

SetupRunOps SetupRunOps::with_defaults() const {
  SetupRunOps o = *this;
  if (!o.health_check) o.health_check = [](const AppHandle& app) { return setup::health_check(app); };
  if (!o.ensure_vm)
    o.ensure_vm = [](const AppHandle& app) { return local_runtime::windows::ensure_vm_running_windows(app); };
  if (!o.vm_setup) o.vm_setup = [](const AppHandle& app) { return local_runtime::windows::start_vm_setup(app); };
  if (!o.preload_images)
    o.preload_images = [](const AppHandle& app) { return local_runtime::preload_images(app); };
  if (!o.gateway_and_pull) {
    o.gateway_and_pull = [](const AppHandle& app, const std::string& image, bool is_gpu, const std::string& name) {
      return continue_with_gateway_and_pull(app, image, is_gpu, name);
    };
  }
  if (!o.recreate_gateway) {
    o.recreate_gateway = [](const AppHandle& app,
                            const RuntimeInstanceRequest& r) -> Result<varnex_api::GatewayResponseData> {
      auto creator = app.state().try_get<RuntimeInstanceCreator>();
      if (!creator || !creator->create) return err(std::string("Gateway allocation is not available in this build"));
      return creator->create(app, r);
    };
  }
  if (!o.generate_instance_name) o.generate_instance_name = [] { return setup::generate_instance_name(); };
  return o;
}

Status run_pipeline(const AppHandle& app, std::stop_token stop, const SetupRunOps& given) {
  const SetupRunOps ops = given.with_defaults();
  auto pipeline = app.state().try_get<services::SetupPipeline>();
  if (!pipeline) return err(std::string("The setup pipeline is not registered"));

  // 1. Health.
  SetupHealth health;
  {
    auto timer = start_stage("health_check", false);
    auto checked = ops.health_check(app);
    if (!checked) {
      std::move(timer).finish(tm::EventResult::error("health_check"));
      return err(checked.error());
    }
    std::move(timer).finish(tm::EventResult::ok());
    health = *checked;
  }
  VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Health: {}", debug_string(health));
  if (health.needs_vm_setup) pipeline->set_reprovision_latch();
  if (stop.stop_requested()) return stopped();

  // 2. The virtual machine.
  if (health.setup_complete) {
    VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Setup already complete — ensuring VM is running");
    if (auto ensured = ensure_vm_stage(app, ops); !ensured) return ensured;
    if (stop.stop_requested()) return stopped();
    gateway_owner_check(app, ops);
    emit_phase(app, "ready");
    return {};
  }
  if (health.needs_vm_setup) {
    if (auto set_up = vm_setup_stage(app, ops); !set_up) return set_up;
  } else {
    VLOG_INFO(services::kSetupPipelineLogTarget, "[SetupPipeline] Lima/WSL already set up — skipping");
    if (auto ensured = ensure_vm_stage(app, ops); !ensured) return ensured;
  }
  if (stop.stop_requested()) return stopped();

  // 3. Locally provided images.
  {
    auto timer = start_stage("image_preload", false);
    const auto outcome = ops.preload_images(app);
    local_runtime::log_preload_summary(outcome);
    std::move(timer).finish(local_runtime::preload_stage_result(outcome));
  }
  if (stop.stop_requested()) return stopped();

  // 4, 5. The user.
  if (auto signed_in = wait_for_user(*pipeline, pipeline->auth_signal(),
                                     {"wait_auth", "[SetupPipeline] Auth already available — no wait needed",
                                      "[SetupPipeline] Waiting for auth (user login)...",
                                      "[SetupPipeline] Auth signal received — continuing"},
                                     [&] { return user_signed_in(app); }, stop);
      !signed_in)
    return signed_in;
  if (auto chosen = wait_for_user(*pipeline, pipeline->image_signal(),
                                  {"wait_image", "[SetupPipeline] Image already selected — no wait needed",
                                   "[SetupPipeline] Waiting for image selection...",
                                   "[SetupPipeline] Image selection signal received — continuing"},
                                  [&] { return services::has_image_selection(app); }, stop);
      !chosen)
    return chosen;
  if (stop.stop_requested()) return stopped();

  // 6. Gateway and pull.
  return gateway_and_pull_stage(app, stop, ops);
}

services::PipelineSteps setup_run_steps(SetupRunOps ops) {
  return [ops = std::move(ops)](const AppHandle& app, std::stop_token stop) { return run_pipeline(app, stop, ops); };
}

void to_json(nlohmann::ordered_json& j, const SetupPhasePayload& p) {
  j = nlohmann::ordered_json::object();
  j["phase"] = p.phase;
}

void to_json(nlohmann::ordered_json& j, const LimaSetupCompletePayload& p) {
  j = nlohmann::ordered_json::object();
  j["success"] = p.success;
  j["code"] = utils::value_or_null(p.code);
  utils::put_if_present(j, "error_message", p.error_message);
}

}  // namespace varnex::desktop::commands::setup
