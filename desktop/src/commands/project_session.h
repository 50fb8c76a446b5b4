// The pages' sessions: one in-memory record per client of the web pages with the folder it looks at and the
// project it belongs to. Start-up registers one `SessionManagerState` (the manager behind one mutex); nothing is
// saved, so every session ends with the program.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnex::desktop::commands {

inline constexpr const char* kProjectSessionLogTarget = "varnex_desktop_lib::commands::project_session";

struct SessionInfo {
  std::string session_id;  // random version 4 UUID
  std::string current_path;
  std::optional<std::string> project_id;
  std::int64_t created_at = 0;  // Unix seconds
};
// Keys in order: session_id, current_path, project_id (null when absent), created_at.
void to_json(nlohmann::ordered_json& j, const SessionInfo& s);
void to_json(nlohmann::json& j, const SessionInfo& s);

// The session store. It has no lock of its own: callers hold the mutex of `SessionManagerState`. Every
// operation on an unknown id fails with "Session {id} not found" and changes nothing.
class SessionManager {
 public:
  SessionInfo create_session();
  Result<SessionInfo> get_session(const std::string& id) const;
  Status remove_session(const std::string& id);
  Result<std::string> current_path(const std::string& id) const;
  Status set_current_path(const std::string& id, const std::string& path);
  Status set_project_info(const std::string& id, const std::string& project_id, const std::string& project_path);
  std::size_t size() const { return sessions_.size(); }

 private:
  std::unordered_map<std::string, SessionInfo> sessions_;
};

// The process-wide manager behind its one mutex; each command holds it for a single operation.
struct SessionManagerState {
  std::mutex mutex;
  SessionManager manager;
};

// init_session, set_session_current_path, get_session_current_path, get_session_info, cleanup_session,
// set_session_project_info, in the order of the command catalogue.
std::vector<CommandRow> project_session_rows();

}  // namespace varnex::desktop::commands
