/*
 * Keeps the session records in a map and offers the operations on them as six commands. Each
 * command receives the shared state as an argument, locks it through with_sessions, runs one
 * SessionManager method and hands its result back. Results are copies, so nothing points into the
 * map once the mutex is free. Failures travel as error results with one shared text for an unknown
 * id.
 */
#include "desktop/src/commands/project_session.h"

#include "common/log/log.h"
#include "common/text/uuid.h"

#include <chrono>

namespace varnex::desktop::commands {
namespace {

// Used by all five operations that take an id, which keeps their error texts identical.
std::string not_found(const std::string& id) { return "Session " + id + " not found"; }

// One body for both JSON types. The ordered type keeps the keys in the order of these assignments,
// so moving a line changes the output; the plain type sorts them by name and starts with
// created_at.
template <typename J>
void fill(J& j, const SessionInfo& s) {
  j = J::object();
  j["session_id"] = s.session_id;
  j["current_path"] = s.current_path;
  // Both branches are wrapped in J because the conditional needs a single type; an absent project
  // is written as null, not left out.
  j["project_id"] = s.project_id ? J(*s.project_id) : J(nullptr);
  j["created_at"] = s.created_at;
}

// Runs one operation on the registered manager with its mutex held.
template <typename F>
auto with_sessions(const std::shared_ptr<SessionManagerState>& state, F&& f) {
  // The result is built before the guard unlocks, and the plain `auto` return type makes it a
  // copy. `f` must not call with_sessions again on the same state, as this mutex cannot be locked
  // twice by one thread.
  std::lock_guard lock(state->mutex);
  return f(state->manager);
}

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in
// SessionInfo's namespace.
void to_json(nlohmann::ordered_json& j, const SessionInfo& s) { fill(j, s); }
void to_json(nlohmann::json& j, const SessionInfo& s) { fill(j, s); }

SessionInfo SessionManager::create_session() {
  SessionInfo info;
  info.session_id = text::new_uuid_v4();
  // The cast drops the fraction: 1700000000.9 seconds are stored as 1700000000.
  info.created_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The map gets its own copy; later updates to the session do not show in the value returned
  // here.
  sessions_[info.session_id] = info;
  VLOG_INFO(kProjectSessionLogTarget, "Created new session: {}", info.session_id);
  return info;
}

Result<SessionInfo> SessionManager::get_session(const std::string& id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return err(not_found(id));
  return it->second;
}

Status SessionManager::remove_session(const std::string& id) {
  // erase reports how many records went, 0 or 1, so the lookup and the removal are one step and a
  // second clean-up of the same id fails.
  if (sessions_.erase(id) == 0) return err(not_found(id));
  VLOG_INFO(kProjectSessionLogTarget, "Cleaned up session: {}", id);
  return {};
}

Result<std::string> SessionManager::current_path(const std::string& id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return err(not_found(id));
  return it->second.current_path;
}

// Stores the path as given, an empty one included, and leaves project_id alone.
Status SessionManager::set_current_path(const std::string& id, const std::string& path) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return err(not_found(id));
  it->second.current_path = path;
  VLOG_INFO(kProjectSessionLogTarget, "Updated session {} current_path to: {}", id, path);
  return {};
}

// Replaces the id and the path together, so a command that reads the session under the mutex
// cannot see the new project with the old folder.
Status SessionManager::set_project_info(const std::string& id, const std::string& project_id,
                                        const std::string& project_path) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return err(not_found(id));
  it->second.project_id = project_id;
  it->second.current_path = project_path;
  VLOG_INFO(kProjectSessionLogTarget, "Updated session {} with project_id: {} and path: {}", id, project_id,
            project_path);
  return {};
}

std::vector<CommandRow> project_session_rows() {
  using State = std::shared_ptr<SessionManagerState>;
  auto sessions = [] { return arg::state<SessionManagerState>("session_manager"); };
  std::vector<CommandRow> rows;
  rows.push_back(command({"init_session", Form::Async, kProjectSessionLogTarget}, args(sessions()), logs(),
                         [](State s) -> Result<std::string> {
                           // Only the id goes back to the page; the rest of the record is read
                           // with get_session_info.
                           return with_sessions(s, [](SessionManager& m) { return m.create_session().session_id; });
                         }));
  // The lambda's parameters follow the order of `args`, and show<N> counts in it from zero:
  // sessionId is 0, path is 1. Reordering the arguments means changing all three places.
  rows.push_back(command({"set_session_current_path", Form::Async, kProjectSessionLogTarget},
                         args(arg::text("sessionId"), arg::path("path"), sessions()),
                         logs(show<0>("session_id"), show<1>("path")),
                         [](std::string id, std::string path, State s) -> Status {
                           // Capturing by reference is enough, as with_sessions runs the lambda
                           // before it returns.
                           return with_sessions(s, [&](SessionManager& m) { return m.set_current_path(id, path); });
                         }));
  rows.push_back(command({"get_session_current_path", Form::Async, kProjectSessionLogTarget},
                         args(arg::text("sessionId"), sessions()), logs(show<0>("session_id")),
                         [](std::string id, State s) -> Result<std::string> {
                           return with_sessions(s, [&](SessionManager& m) { return m.current_path(id); });
                         }));
  rows.push_back(command({"get_session_info", Form::Async, kProjectSessionLogTarget},
                         args(arg::text("sessionId"), sessions()), logs(show<0>("session_id")),
                         [](std::string id, State s) -> Result<SessionInfo> {
                           return with_sessions(s, [&](SessionManager& m) { return m.get_session(id); });
                         }));
  rows.push_back(command({"cleanup_session", Form::Async, kProjectSessionLogTarget},
                         args(arg::text("sessionId"), sessions()), logs(show<0>("session_id")),
                         [](std::string id, State s) -> Status {
                           return with_sessions(s, [&](SessionManager& m) { return m.remove_session(id); });
                         }));
  rows.push_back(command({"set_session_project_info", Form::Async, kProjectSessionLogTarget},
                         args(arg::text("sessionId"), arg::text("projectId"), arg::path("projectPath"), sessions()),
                         logs(show<0>("session_id"), show<1>("project_id"), show<2>("project_path")),
                         [](std::string id, std::string project_id, std::string project_path, State s) -> Status {
                           return with_sessions(
                               s, [&](SessionManager& m) { return m.set_project_info(id, project_id, project_path); });
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
