/*
 * Tries the session store directly, then its six commands through the dispatcher. The direct tests
 * take no mutex because each store stays on one thread. The command test registers a
 * SessionManagerState first and waits for each answer before sending the next call, so every call
 * sees the effects of those before it.
 */
#include "desktop/src/commands/project_session.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/uuid.h"
#include "desktop/src/commands/dispatcher.h"

#include <gtest/gtest.h>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(SessionManager, NewSessionsAreDistinctAndStartEmpty) {
  SessionManager m;
  auto a = m.create_session();
  auto b = m.create_session();
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_TRUE(text::is_uuid_v4(a.session_id)) << a.session_id;
  // Finding both shows that the second creation did not replace the first.
  ASSERT_TRUE(m.get_session(a.session_id).ok());
  ASSERT_TRUE(m.get_session(b.session_id).ok());
  // The ordered type keeps the keys as to_json adds them, which lets the whole text be compared.
  nlohmann::ordered_json j = *m.get_session(a.session_id);
  EXPECT_EQ(j.dump(), R"({"session_id":")" + a.session_id + R"(","current_path":"","project_id":null,"created_at":)" +
                          std::to_string(a.created_at) + "}");
}

TEST(SessionManager, ProjectInfoAndPathUpdates) {
  SessionManager m;
  const auto id = m.create_session().session_id;
  ASSERT_TRUE(m.set_project_info(id, "p-1", "C:\\Work\\Alpha").ok());
  // Coming second, this replaces the path that set_project_info stored.
  ASSERT_TRUE(m.set_current_path(id, "C:\\Work\\Alpha\\notes").ok());
  auto s = *m.get_session(id);
  EXPECT_EQ(s.project_id, "p-1");  // kept by a path change
  EXPECT_EQ(s.current_path, "C:\\Work\\Alpha\\notes");
  ASSERT_TRUE(m.set_current_path(id, "").ok());
  EXPECT_EQ(*m.current_path(id), "");
}

TEST(SessionManager, UnknownIdsFailAlikeAndCreateNothing) {
  log::ScopedCapture logs;
  SessionManager m;
  // Made and removed again, to have an id that was once valid beside one that never was.
  const auto id = m.create_session().session_id;
  ASSERT_TRUE(m.remove_session(id).ok());
  EXPECT_TRUE(logs.sink().contains("Cleaned up session: " + id));
  for (const std::string& missing : {id, std::string("never-made")}) {
    const std::string text = "Session " + missing + " not found";
    EXPECT_EQ(m.remove_session(missing).error(), text);
    EXPECT_EQ(m.get_session(missing).error(), text);
    EXPECT_EQ(m.current_path(missing).error(), text);
    EXPECT_EQ(m.set_current_path(missing, "x").error(), text);
    EXPECT_EQ(m.set_project_info(missing, "p", "x").error(), text);
  }
  // Shows that the failing setters added no record, as a lookup with the map's operator[] would
  // have.
  EXPECT_EQ(m.size(), 0u);
}

// The six commands through the program's dispatcher against the registered manager.
TEST(SessionCommands, ALifeCycleThroughTheDispatcher) {
  AppHandle app;
  app.state().manage(std::make_shared<SessionManagerState>());
  // Turns the asynchronous command into a plain call: it waits up to 60 seconds, and a missing
  // answer becomes the failure "no answer" instead of a hang.
  auto call = [&](const std::string& name, json arguments) {
    tasks::OneShot<Answer> answered;
    EXPECT_TRUE(invoke_handler(CommandCall{name, std::move(arguments), app, CallingWindow{"main"},
                                           AnswerChannel(name, [answered](Answer a) { answered.set(std::move(a)); })}));
    return answered.wait_for(60s).value_or(Answer::failure("no answer"));
  };
  auto init = call("init_session", json::object());
  // Ends the test on failure, since all later calls need this id.
  ASSERT_TRUE(init.ok && init.value.is_string());
  const std::string id = init.value.get<std::string>();
  EXPECT_TRUE(call("set_session_project_info", json{{"sessionId", id}, {"projectId", "p-9"}, {"projectPath", "C:\\P"}}).ok);
  EXPECT_TRUE(call("set_session_current_path", json{{"sessionId", id}, {"path", "C:\\P\\sub"}}).ok);
  EXPECT_EQ(call("get_session_current_path", json{{"sessionId", id}}).value, json("C:\\P\\sub"));
  auto info = call("get_session_info", json{{"sessionId", id}});
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value["project_id"], "p-9");
  // An object with sorted keys would begin with created_at, so this proves the order survives the
  // dispatcher.
  EXPECT_EQ(info.value.begin().key(), "session_id");
  auto cleaned = call("cleanup_session", json{{"sessionId", id}});
  EXPECT_TRUE(cleaned.ok);
  // A command that returns only a Status answers null on success.
  EXPECT_TRUE(cleaned.value.is_null());
  EXPECT_EQ(call("cleanup_session", json{{"sessionId", id}}).error_text(), "Session " + id + " not found");
}

}  // namespace
}  // namespace varnex::desktop::commands
