// The signed-in user of the hosted service: held in memory only, handed over by the service's sign-in page
// (`set_user_info`), read back by the web interface (`get_user_info`) and by every request made for the user.
// Signing in or out also switches the identity that telemetry and error reports carry.
#pragma once

#include "desktop/src/commands/command_row.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::services {
class WakeSignal;
}

namespace varnex::desktop::commands {

inline constexpr std::string_view kUserInfoLogTarget = "varnex_desktop_lib::commands::auth::user_info";

struct UserInfo {
  std::string token;
  std::string email;
  std::string user_id;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::string> role;
};

// Managed state, created empty at start-up. The lock is held only for short stretches that never wait on the
// network; callers that need the token copy it (`signed_in_user`) and make their requests without the lock.
class UserInfoState {
 public:
  std::optional<UserInfo> signed_in_user() const;

 private:
  friend Result<void> store_user_info(const utils::AppHandle& app, UserInfoState& state, UserInfo user);
  friend Result<void> clear_user_info(UserInfoState& state);
  mutable std::mutex mutex_;
  std::optional<UserInfo> user_;
};

// The record `get_user_info` answers: token, email, user_id, then org_id, org_name and role when known.
nlohmann::ordered_json user_info_record(const UserInfo& user);

// Sign-in: stores the user, switches the telemetry and error-report identity to it, wakes the tasks waiting on
// `auth_ready_signal` and starts the setup pipeline when none runs. All of it happens under one hold of the
// state's lock, so a sign-out can never interleave and leave the identity of one user with the state of another.
Result<void> store_user_info(const utils::AppHandle& app, UserInfoState& state, UserInfo user);

// The state side of signing out: forgets the user and switches the identity back to "anonymous", under one
// hold of the lock (a sign-in that lands meanwhile is applied whole, after it).
Result<void> clear_user_info(UserInfoState& state);

// The wake-up signal raised by every sign-in; absent when the application runs no setup pipeline.
services::WakeSignal* auth_ready_signal(const utils::AppHandle& app);

// Rows of `get_user_info` and `set_user_info`.
std::vector<CommandRow> user_info_rows();

}  // namespace varnex::desktop::commands
