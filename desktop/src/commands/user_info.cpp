/*
 * Keeps the signed-in user in one mutex-guarded state object and ties the process-wide identity of
 * telemetry and error reports to it. A sign-in passes from the `set_user_info` row to
 * `store_user_info`, which swaps the masked token, stores the user, switches the identity and then
 * wakes the setup pipeline. `clear_user_info` undoes the user and identity parts under the same
 * lock. Readers get a copy of the user, which `user_info_record` turns into the JSON answer.
 */
#include "desktop/src/commands/user_info.h"

#include <memory>
#include <utility>

#include "common/log/log.h"
#include "desktop/src/services/setup_pipeline.h"
#include "common/error_report/error_reporting.h"
#include "common/telemetry/otlp.h"
#include "common/telemetry/user_email.h"

namespace varnex::desktop::commands {

using utils::AppHandle;

namespace {

// The telemetry and error-report identity; runs under the state's lock, so it always matches the stored user.
void switch_identity(const std::optional<UserInfo>& user) {
  // The email is set before the telemetry is rebuilt, so that what is exported afterwards carries
  // the new user and not the previous one.
  telemetry::set_telemetry_email(user ? user->email : std::string("anonymous"));
  telemetry::reinitialize_for_user();
  if (user)
    error_report::set_error_report_user(user->user_id, user->email);
  else
    error_report::clear_error_report_user();
}

}  // namespace

// Returns a copy taken under the lock, so the caller can go on using it while another thread signs
// in or out.
std::optional<UserInfo> UserInfoState::signed_in_user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

// The members are written in a fixed order. An optional one is left out when absent but kept when
// empty: an `org_name` of "" still appears as "".
nlohmann::ordered_json user_info_record(const UserInfo& user) {
  nlohmann::ordered_json out;
  out["token"] = user.token;
  out["email"] = user.email;
  out["user_id"] = user.user_id;
  if (user.org_id) out["org_id"] = *user.org_id;
  if (user.org_name) out["org_name"] = *user.org_name;
  if (user.role) out["role"] = *user.role;
  return out;
}

// The pointer is borrowed from the pipeline, which the app's managed state owns, so it must not be
// used after that pipeline is gone.
services::WakeSignal* auth_ready_signal(const AppHandle& app) {
  auto pipeline = app.state().try_get<services::SetupPipeline>();
  return pipeline ? &pipeline->auth_signal() : nullptr;
}

Result<void> store_user_info(const AppHandle& app, UserInfoState& state, UserInfo user) {
  // The mutex is not recursive: nothing called below may come back to `signed_in_user` or
  // `clear_user_info` on this state, or the thread would deadlock.
  std::lock_guard lock(state.mutex_);
  // The error reporter masks the token wherever it would otherwise appear in an event.
  if (state.user_ && state.user_->token != user.token) error_report::forget_secret(state.user_->token);
  // Registered before the identity switch and the log lines, so masking is in place by the time
  // they run. The old token is forgotten only if it differs; signing in again with the same one
  // keeps it masked throughout.
  error_report::register_secret(user.token);
  state.user_ = std::move(user);
  // `user` has been moved from, so the log lines below must read the stored copy.
  const UserInfo& stored = *state.user_;
  switch_identity(state.user_);
  if (stored.org_name)
    VLOG_INFO(kUserInfoLogTarget, "User info saved successfully for user: {} (org: {})", stored.email,
              *stored.org_name);
  else
    VLOG_INFO(kUserInfoLogTarget, "User info saved successfully for user: {} (personal account)", stored.email);
  // The pipeline is managed state of the program; a handle without one (a bare test handle) has nobody to wake.
  if (auto pipeline = app.state().try_get<services::SetupPipeline>()) {
    // Runs after the user is stored. A woken task that asks for the user waits for the lock and
    // then finds this sign-in.
    pipeline->notify_auth_available();
    pipeline->spawn_if_idle(app);
  }
  return {};
}

Result<void> clear_user_info(UserInfoState& state) {
  std::lock_guard lock(state.mutex_);
  // Logged before the reset, while the previous user can still be named; the token is reported
  // only as present or not.
  if (state.user_)
    VLOG_INFO(kUserInfoLogTarget,
              "[delete_user_info] forced-logout-trigger | previous_user_email={} previous_user_id={} had_token={}",
              state.user_->email, state.user_->user_id, state.user_->token.empty() ? "false" : "true");
  else
    VLOG_INFO(kUserInfoLogTarget,
              "[delete_user_info] forced-logout-trigger | previous_user_email=<none> previous_user_id=<none> "
              "had_token=false");
  if (state.user_) error_report::forget_secret(state.user_->token);
  state.user_.reset();
  switch_identity(std::nullopt);
  VLOG_INFO(kUserInfoLogTarget, "User info removed successfully");
  return {};
}

std::vector<CommandRow> user_info_rows() {
  std::vector<CommandRow> out;
  const std::string target(kUserInfoLogTarget);
  out.push_back(command({"get_user_info", Form::Sync, target, Entry::Neither},
                        args(arg::state<UserInfoState>("userInfoState")), logs(),
                        [](std::shared_ptr<UserInfoState> state) -> Result<nlohmann::ordered_json> {
                          auto user = state->signed_in_user();
                          return user ? user_info_record(*user) : nlohmann::ordered_json(nullptr);
                        }));
  out.push_back(command({"set_user_info", Form::Async, target},
                        args(arg::secret_text("token"), arg::text("email"), arg::text("userId"),
                             arg::opt_text("orgId"), arg::opt_text("orgName"), arg::opt_text("role"), arg::app(),
                             arg::state<UserInfoState>("userInfoState")),
                        logs(show<1>("email"), show<2>("user_id")),
                        [](Secret<std::string> token, std::string email, std::string user_id,
                           std::optional<std::string> org_id, std::optional<std::string> org_name,
                           std::optional<std::string> role, AppHandle app,
                           std::shared_ptr<UserInfoState> state) -> Result<nlohmann::ordered_json> {
                          auto stored = store_user_info(
                              app, *state,
                              UserInfo{std::move(token.expose()), std::move(email), std::move(user_id),
                                       std::move(org_id), std::move(org_name), std::move(role)});
                          if (!stored) return err(stored.error());
                          return nlohmann::ordered_json("User info saved successfully");
                        }));
  return out;
}

}  // namespace varnex::desktop::commands
