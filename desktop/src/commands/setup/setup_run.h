// One run of the setup pipeline: the health check, then the virtual machine (reused, started or set up), locally
// provided images, the waits for the sign-in and for the image choice, and the gateway with the image pull. The
// run reports its phase to the web interface and times each stage. The pipeline state (services/setup_pipeline)
// runs these steps; the program hands them over at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "desktop/src/commands/setup/start_image_pull_from_env.h"
#include "desktop/src/commands/setup/validate_setup_health.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/local_runtime/image_preload.h"
#include "desktop/src/varnex_api/gateway_records.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::commands::setup {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct SetupPhasePayload {
  std::string phase;
};

struct LimaSetupCompletePayload {
  bool success = false;
  std::optional<std::int32_t> code;
  std::optional<std::string> error_message;  // key left out when absent
};

void to_json(nlohmann::ordered_json& j, const SetupPhasePayload& p);
void to_json(nlohmann::ordered_json& j, const LimaSetupCompletePayload& p);

inline constexpr int kGatewayAttempts = 3;
inline constexpr std::chrono::seconds kGatewayRetryPause{2};
// The image a gateway is re-created for when the stored gateway parameters do not name one.
inline constexpr const char* kFallbackGatewayImage = "varnex/sandbox:base";
// The error of a run ended from outside (a reset, the program's end); the pipeline records nothing for it.
inline constexpr const char* kRunStopped = "Setup pipeline run stopped";

// What a run calls; the program uses the real operations (with_defaults), tests replace some.
struct SetupRunOps {
  std::function<Result<SetupHealth>(const utils::AppHandle&)> health_check;
  std::function<Status(const utils::AppHandle&)> ensure_vm;  // branches A and C
  std::function<Status(const utils::AppHandle&)> vm_setup;   // branch B
  std::function<local_runtime::PreloadOutcome(const utils::AppHandle&)> preload_images;
  std::function<Status(const utils::AppHandle&, const std::string& image, bool is_gpu, const std::string& instance_name)>
      gateway_and_pull;
  // The gateway-owner check's re-creation.
  std::function<Result<varnex_api::GatewayResponseData>(const utils::AppHandle&, const RuntimeInstanceRequest&)>
      recreate_gateway;
  std::function<std::string()> generate_instance_name;
  std::chrono::milliseconds retry_pause{kGatewayRetryPause};

  SetupRunOps with_defaults() const;
};

// One run: success, or the run's error text. The waits for the user hold no keep-awake assertion and end when
// `stop` is requested (the run then ends with kRunStopped); between steps the run looks at `stop` too, so a run
// ended by a reset never goes on with what it had found before. Needs the pipeline state in the app's registry.
Status run_pipeline(const utils::AppHandle& app, std::stop_token stop, const SetupRunOps& ops = {});

// The steps the program hands to its SetupPipeline.
services::PipelineSteps setup_run_steps(SetupRunOps ops = {});

}  // namespace varnex::desktop::commands::setup
