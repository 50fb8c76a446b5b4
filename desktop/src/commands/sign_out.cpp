/*
 * Forgets the signed-in user, then takes down what the local runtime holds for that user. The
 * steps of the wipe share one WipeOutcome: each adds a text for what it could not do, and the
 * summary at the end is built from that list. Their order matters, because the container teardown
 * needs variables from the host file that a later step deletes. The command's answer depends only
 * on forgetting the user, not on how the wipe went.
 */
#include "desktop/src/commands/sign_out.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "desktop/src/platform/compose_env.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/platform/runtime_state.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/services/setup_pipeline.h"
#include "common/process/cli.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/utils/runtime_records.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;

// Looks at the path itself and not at a link's target, so a dangling link is still removed. If the
// file vanishes between the look and the removal, remove reports no error and the file counts as
// deleted.
void delete_host_env(const std::filesystem::path& path, WipeOutcome& outcome) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec) {
    VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Host .env not found at {} (already gone)", path.string());
    return;
  }
  if (std::filesystem::remove(path, ec); ec) {
    VLOG_WARN(kUserInfoLogTarget, "[delete_user_info] Failed to delete host .env at {}: {}", path.string(),
              ec.message());
    outcome.failures.push_back(fmt::format("host .env not deleted: {}", ec.message()));
    return;
  }
  VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Deleted host .env at {}", path.string());
}

// The copy of the runtime's variables that compose commands source inside the distribution. A quick run of
// wsl.exe: a hung one is killed at the query limit.
void delete_guest_env(WipeOutcome& outcome) {
  // With -f, rm exits with 0 when the file is not there, so wiping twice is not a failure.
  const std::vector<std::string> args = {"-d", wsl::kDistroName, "--", "rm", "-f", wsl::kVmEnvFile};
  process::Command command(wsl::kWslProgram, args);
  // Keeps a console window from popping up when the desktop program starts wsl.exe.
  command.creation_flags = process::CREATE_NO_WINDOW;
  constexpr std::string_view kLabel = "wsl rm env";
  auto ran = process::run_streaming_command(std::move(command), kLabel, wsl::wsl_run_limit(args));
  // A timeout is told from other errors only by its text, which starts with the label given to the
  // runner, as in "wsl rm env timed out after 1s". The label and this prefix must stay in step, or
  // a timeout would be logged as a failed spawn.
  if (!ran && ran.error().starts_with(std::string(kLabel) + " timed out")) {
    VLOG_WARN(kUserInfoLogTarget, "[delete_user_info] wsl rm {} did not finish: {}", wsl::kVmEnvFile, ran.error());
    outcome.failures.push_back(fmt::format("guest env file not deleted: {}", ran.error()));
    return;
  }
  if (!ran) {
    VLOG_WARN(kUserInfoLogTarget, "[delete_user_info] Failed to spawn wsl rm {}: {}", wsl::kVmEnvFile, ran.error());
    outcome.failures.push_back(fmt::format("guest env file not deleted: {}", ran.error()));
    return;
  }
  // The program ran but refused. Its error output goes to the log only, while the kept failure
  // carries just the exit code.
  if (!ran->success()) {
    const std::string stderr_text(text::trim_ascii_space(text::decode_utf8_lossy(ran->stderr)));
    VLOG_WARN(kUserInfoLogTarget, "[delete_user_info] wsl rm {} exited with Some({}): {}", wsl::kVmEnvFile,
              ran->exit_code(), stderr_text);
    outcome.failures.push_back(fmt::format("guest env file not deleted: exit {}", ran->exit_code()));
    return;
  }
  VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Deleted WSL {}", wsl::kVmEnvFile);
}

}  // namespace

WipeOutcome wipe_local_runtime(const AppHandle& app, const services::ComposeRunner& given_compose,
                               const services::TeardownLimits& limits) {
  WipeOutcome outcome;
  // Held to the last step: records a new sign-in writes meanwhile wait for the wipe instead of being removed by it.
  const auto records = utils::lock_runtime_records();
  VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Starting local-runtime wipe for logout");
  const auto env_path = utils::env_file_path();
  // Read before the file is deleted below, since compose needs these variables for the teardown. A
  // file that cannot be read becomes an empty map, so the teardown is still tried.
  auto env = utils::read_env_file(env_path);
  const utils::EnvMap env_map = env ? std::move(env).value() : utils::EnvMap{};

  // The compose runner works inside the distribution, where the workload is started from this copy.
  const services::ComposeRunner compose =
      given_compose ? given_compose
                    : services::ComposeRunner([](const utils::EnvMap& vars, const std::vector<std::string>& args,
                                                 const process::RunLimit& limit) {
                        return platform::docker_compose_via_wsl(vars, args, limit);
                      });
  // Without runtime state no teardown is attempted. That counts as a failure, but the files and
  // store keys are still removed.
  if (auto runtime = app.state().try_get<platform::RuntimeState>()) {
    auto torn = services::teardown_containers(*runtime, platform::kVmComposeFile, env_map, compose, limits);
    for (auto& f : torn.failures) outcome.failures.push_back(std::move(f));
  } else {
    outcome.failures.push_back("no runtime state to reach the engine");
  }
  VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Stopped orchestrator container (compose down)");

  // Both copies go after the teardown: compose runs may push the variables into the distribution
  // again, which would undo an earlier removal.
  delete_host_env(env_path, outcome);
  delete_guest_env(outcome);

  // Each key is deleted on its own, so a failure on instance_name still lets connection_id be
  // tried.
  for (const char* key : kSignOutStoreKeys) {
    if (auto deleted = utils::store_delete(app, key); deleted) {
      VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Cleared store key: {}", key);
    } else {
      VLOG_WARN(kUserInfoLogTarget, "[delete_user_info] Failed to clear store key '{}': {}", key, deleted.error());
      outcome.failures.push_back(fmt::format("store key {} not cleared: {}", key, deleted.error()));
    }
  }

  // A missing pipeline is no failure, as there is then no cached error to clear.
  if (auto pipeline = app.state().try_get<services::SetupPipeline>()) pipeline->clear_last_setup_error();
  VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Cleared cached pipeline error");

  // If the guest removal timed out and one store key stayed, the log line joins the two texts with
  // "; " and the event carries failures = 2.
  if (outcome.clean()) {
    VLOG_INFO(kUserInfoLogTarget, "[delete_user_info] Local-runtime wipe complete");
  } else {
    VLOG_ERROR(kUserInfoLogTarget, "[delete_user_info] Local-runtime wipe incomplete: {}",
               fmt::join(outcome.failures, "; "));
    telemetry::emit_event("local_runtime_wipe", {telemetry::attr("failures", outcome.failures.size())},
                          telemetry::EventResult::error("incomplete"));
  }
  return outcome;
}

// The user is forgotten first, so someone who signs in again while the wipe runs is not forgotten
// by it. If forgetting fails, the call ends there and the local runtime is left as it was.
Result<nlohmann::ordered_json> sign_out(const AppHandle& app, UserInfoState& state,
                                        const services::ComposeRunner& compose,
                                        const services::TeardownLimits& limits) {
  if (auto cleared = clear_user_info(state); !cleared) return err(cleared.error());
  (void)wipe_local_runtime(app, compose, limits);
  // The same answer is given after an incomplete wipe; what was not done shows up only in the log
  // and the event.
  return nlohmann::ordered_json("User info removed successfully");
}

std::vector<CommandRow> sign_out_rows() {
  std::vector<CommandRow> out;
  out.push_back(command({"delete_user_info", Form::Async, std::string(kUserInfoLogTarget)},
                        args(arg::app(), arg::state<UserInfoState>("userInfoState")), logs(),
                        [](AppHandle app, std::shared_ptr<UserInfoState> state) -> Result<nlohmann::ordered_json> {
                          return sign_out(app, *state);
                        }));
  return out;
}

}  // namespace varnex::desktop::commands
