// The setup health check through the dispatcher while the real dockerd in `varnex-vm` (the wsl.exe stand-in)
// answers. Slow: labelled `runtime`. Needs root, docker.io, docker-registry and busybox-static.
#include <gtest/gtest.h>

#include "common/tasks/tasks.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/setup/setup_state_rows.h"
#include "desktop/src/commands/setup/validate_setup_health.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"

namespace varnex::desktop::commands {
namespace {

using namespace std::chrono_literals;
using commands::setup::SetupHealth;

using SetupHealthRuntimeTest = local_runtime::windows::testing::EngineRuntimeFixture;

// The env file is written and the engine pinged before the command is dispatched, so every flag in
// the expected answer has something real behind it when the check looks.
TEST_F(SetupHealthRuntimeTest, RunningRuntimeWithCompleteEnvIsSetUp) {
  rec_.app.state().manage(std::make_shared<services::SetupPipeline>(nullptr));
  ASSERT_TRUE(utils::write_env_file(utils::env_file_path(),
                                    {{"GATEWAY_URL", "http://127.0.0.1:3000/gw"},
                                     {"CONNECTION_TOKEN", "tok-123"},
                                     {"MACHINE_ID", "m-1"},
                                     {"ORCHESTRATOR_IMAGE", "orchestrator:1"},
                                     {"IMAGE_REGISTRY", registry_},
                                     {"VARNEX_LOCAL_RUNTIME_IMAGE", "varnex/sandbox:test"}}));
  ASSERT_TRUE(client().ping().ok()) << "dockerd answers";

  const commands::CommandTable table(commands::setup::setup_state_rows());
  // The callback below captures this by value and sets its own copy, while the test waits on the
  // original; this works because copies of a OneShot share one result.
  tasks::OneShot<commands::Answer> answered;
  // A true return is not the outcome of the check: that arrives through the AnswerChannel
  // callback.
  ASSERT_TRUE(commands::invoke_handler(
      table, commands::CommandCall{"validate_setup_health", nlohmann::json::object(), rec_.app, {"main"},
                                   commands::AnswerChannel("validate_setup_health", [answered](commands::Answer a) { answered.set(a); })}));
  // The wait is bounded, so an answer that never comes fails at has_value() instead of hanging the
  // run.
  const auto answer = answered.wait_for(120s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->error_text();
  const SetupHealth complete{.vm_runtime_installed = true, .vm_exists = true, .vm_running = true,
                             .env_file_valid = true, .setup_complete = true};
  // Comparing the dumped text checks the order of the keys as well as their values, and a missing
  // or extra field fails too.
  EXPECT_EQ(answer->value.dump(), nlohmann::ordered_json(complete).dump());
}

}  // namespace
}  // namespace varnex::desktop::commands
