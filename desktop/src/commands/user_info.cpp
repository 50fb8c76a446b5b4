#include "desktop/src/commands/user_info.h"

#include <memory>

namespace varnex::desktop::commands {

std::optional<UserInfo> UserInfoState::get() const {
  std::lock_guard lock(mutex_);
  return user_;
}

void UserInfoState::set(UserInfo user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

void UserInfoState::clear() {
  std::lock_guard lock(mutex_);
  user_.reset();
}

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

std::vector<CommandRow> user_info_rows() {
  std::vector<CommandRow> out;
  const std::string target(kUserInfoLogTarget);
  out.push_back(command({"get_user_info", Form::Sync, target, Entry::Neither},
                        args(arg::state<UserInfoState>("userInfoState")), logs(),
                        [](std::shared_ptr<UserInfoState> state) -> Result<nlohmann::ordered_json> {
                          auto user = state->get();
                          return user ? user_info_record(*user) : nlohmann::ordered_json(nullptr);
                        }));
  out.push_back(command({"set_user_info", Form::Async, target},
                        args(arg::secret_text("token"), arg::text("email"), arg::text("userId"),
                             arg::opt_text("orgId"), arg::opt_text("orgName"), arg::opt_text("role"),
                             arg::state<UserInfoState>("userInfoState")),
                        logs(show<1>("email"), show<2>("user_id")),
                        [](Secret<std::string> token, std::string email, std::string user_id,
                           std::optional<std::string> org_id, std::optional<std::string> org_name,
                           std::optional<std::string> role, std::shared_ptr<UserInfoState> state) -> Status {
                          state->set(UserInfo{std::move(token.expose()), std::move(email), std::move(user_id),
                                              std::move(org_id), std::move(org_name), std::move(role)});
                          return {};
                        }));
  return out;
}

}  // namespace varnex::desktop::commands
