// The signed-in user as the hosted sign-in page hands it over: held in memory only, read by the web interface
// (`get_user_info`) for its start decision and as the bearer token of its hosted-API requests.
#pragma once

#include "desktop/src/commands/command_row.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Process-wide; every access takes the lock and readers get a copy.
class UserInfoState {
 public:
  std::optional<UserInfo> get() const;
  void set(UserInfo user);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<UserInfo> user_;
};

// The record `get_user_info` answers: token, email, user_id, then org_id, org_name and role when known.
nlohmann::ordered_json user_info_record(const UserInfo& user);

// Rows of `get_user_info` and `set_user_info`.
std::vector<CommandRow> user_info_rows();

}  // namespace varnex::desktop::commands
