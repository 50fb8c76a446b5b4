#include "desktop/src/commands/dispatcher.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/commands/testing/test_rows.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/services/container_phase.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::handler_runs;
using testing::test_table;

struct Outcome {
  bool found = false;
  std::optional<Answer> answer;  // absent: not answered
};

// Sends one call and waits for its answer (asynchronous commands answer from a task).
Outcome call(const CommandTable& table, const AppHandle& app, std::string name, Payload arguments) {
  tasks::OneShot<Answer> answered;
  // Held here as the bridge holds its reply (it answers an unknown name itself): a call the dispatcher leaves
  // unanswered then shows as no answer, not as the error a dropped call gets.
  AnswerChannel channel(name, [answered](Answer a) { answered.set(std::move(a)); });
  CommandCall c{std::move(name), std::move(arguments), app, CallingWindow{"main"}, channel};
  Outcome out;
  out.found = invoke_handler(table, std::move(c));
  if (out.found) out.answer = answered.wait_for(60s);
  else out.answer = answered.wait_for(0ms);
  return out;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.state().manage(std::make_shared<testing::UserInfoState>(testing::UserInfoState{"ana@example.com"}));
    testing::reset_handler_runs();
  }
  Outcome call(std::string name, Payload arguments) {
    return commands::call(test_table(), app_, std::move(name), std::move(arguments));
  }
  AppHandle app_;
};

TEST_F(DispatcherTest, NameIsComparedExactly) {
  log::ScopedCapture cap;
  auto out = call("Search_local_files", json{{"query", "a"}});
  EXPECT_FALSE(out.found);
  EXPECT_FALSE(out.answer.has_value());
  EXPECT_EQ(command_not_found("Search_local_files"), "Command Search_local_files not found");
  EXPECT_TRUE(cap.sink().records().empty());
  EXPECT_EQ(handler_runs("search_local_files"), 0);
}

TEST_F(DispatcherTest, DecodesArgumentsOrAnswersTheFirstFailure) {
  struct Case {
    std::string name;
    Payload args;
    bool ok;
    json value;  // the success value, or the error text
    std::string label = "";
  };
  const std::string bytes_text =
      "invalid args `folderPath` for command `open_project`: command open_project expected a value for key "
      "folderPath but the IPC call used a bytes payload";
  const Case cases[] = {
      // search_local_files: an optional unsigned 32-bit integer
      {"search_local_files", json{{"query", "a"}}, true, json{{"query", "a"}, {"limit", nullptr}}},
      {"search_local_files", json{{"query", "a"}, {"limit", nullptr}}, true, json{{"query", "a"}, {"limit", nullptr}}},
      {"search_local_files", json{{"query", "a"}, {"limit", 4294967295u}}, true,
       json{{"query", "a"}, {"limit", 4294967295u}}},
      {"search_local_files", json{{"query", "a"}, {"limit", -1}}, false,
       "invalid args `limit` for command `search_local_files`: invalid value: integer `-1`, expected u32"},
      {"search_local_files", json{{"query", "a"}, {"limit", 2.5}}, false,
       "invalid args `limit` for command `search_local_files`: invalid type: floating point `2.5`, expected u32"},
      {"search_local_files", json{{"query", "a"}, {"limit", 4294967296u}}, false,
       "invalid args `limit` for command `search_local_files`: invalid value: integer `4294967296`, expected u32"},
      {"search_local_files", json{{"query", "a"}, {"limit", "5"}}, false,
       R"(invalid args `limit` for command `search_local_files`: invalid type: string "5", expected u32)"},
      {"search_local_files", json::object(), false,
       "invalid args `query` for command `search_local_files`: command search_local_files missing required key query"},
      {"search_local_files", json{{"query", nullptr}}, false,
       "invalid args `query` for command `search_local_files`: invalid type: null, expected a string"},
      {"search_local_files", json::array(), false,
       "invalid args `query` for command `search_local_files`: command search_local_files missing required key query",
       "arguments that are no object hold no keys"},
      // open_project: optional texts, context first, handler failure passed through unchanged
      {"open_project", json::object(), false,
       "invalid args `folderPath` for command `open_project`: command open_project missing required key folderPath"},
      {"open_project", json{{"folder_path", "C:\\p"}}, false,
       "invalid args `folderPath` for command `open_project`: command open_project missing required key folderPath"},
      {"open_project", json{{"folderPath", "C:\\p"}}, true,
       json{{"folderPath", "C:\\p"}, {"projectId", nullptr}, {"projectName", nullptr}}},
      {"open_project", json{{"folderPath", "busy"}}, false, "project busy"},
      {"open_project", RawBytes{"\x01\x02"}, false, bytes_text},
      // save_image_selection: numbers take integers; the first failing argument is the one reported
      {"save_image_selection",
       json{{"dockerImageId", "img"}, {"isGpu", true}, {"sizeGb", 20}, {"compressedSizeGb", 7.5}}, true,
       json{{"image", "img"}, {"gpu", true}, {"size", 20.0}, {"compressed", 7.5}}},
      {"save_image_selection", json{{"dockerImageId", "img"}, {"sizeGb", 20}, {"compressedSizeGb", 7.5}}, false,
       "invalid args `isGpu` for command `save_image_selection`: command save_image_selection missing required key "
       "isGpu"},
      {"save_image_selection", json{{"dockerImageId", 1}, {"sizeGb", 20}}, false,
       "invalid args `dockerImageId` for command `save_image_selection`: invalid type: integer `1`, expected a string"},
      {"save_image_selection",
       json{{"dockerImageId", "img"}, {"isGpu", false}, {"sizeGb", "20"}, {"compressedSizeGb", 7.5}}, false,
       R"(invalid args `sizeGb` for command `save_image_selection`: invalid type: string "20", expected f64)"},
      // hash_local_share_files: a list of records and an unsigned 64-bit integer
      {"hash_local_share_files",
       json{{"sourceTitle", "T"}, {"files", {{{"path", "a"}, {"size", 1}}}}, {"partSize", 0}}, true,
       json{{"title", "T"}, {"paths", {"a"}}, {"partSize", 0}}},
      {"hash_local_share_files",
       json{{"sourceTitle", "T"}, {"files", json::array()}, {"partSize", -1}}, false,
       "invalid args `partSize` for command `hash_local_share_files`: invalid value: integer `-1`, expected u64"},
      {"hash_local_share_files",
       json{{"sourceTitle", "T"}, {"files", {{{"path", "a"}}}}, {"partSize", 1}}, false,
       "invalid args `files` for command `hash_local_share_files`: missing field `size`"},
      {"hash_local_share_files", json{{"sourceTitle", "T"}, {"files", json::object()}, {"partSize", 1}}, false,
       "invalid args `files` for command `hash_local_share_files`: invalid type: map, expected a sequence"},
      // create_runtime_gateway: everything optional
      {"create_runtime_gateway", json::object(), true, json{{"image", nullptr}, {"gpu", nullptr}}},
      {"create_runtime_gateway", json{{"isGpu", "yes"}}, false,
       R"(invalid args `isGpu` for command `create_runtime_gateway`: invalid type: string "yes", expected a boolean)"},
      // get_user_info: no named arguments, so unrelated keys and a bytes payload change nothing
      {"get_user_info", json::object(), true, json{{"email", "ana@example.com"}}},
      {"get_user_info", json{{"unrelated", 1}}, true, json{{"email", "ana@example.com"}}},
      {"get_user_info", RawBytes{"abc"}, true, json{{"email", "ana@example.com"}}},
      // check_path_exists answers a plain boolean
      {"check_path_exists", json{{"path", "C:\\x"}}, true, true},
      {"check_path_exists", json{{"path", "/x"}}, true, false},
      // a secret argument of the wrong type
      {"set_user_info", json{{"token", 5}, {"email", "e"}, {"userId", "u"}}, false,
       "invalid args `token` for command `set_user_info`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.label +
                 (std::holds_alternative<json>(c.args) ? std::get<json>(c.args).dump() : std::string("<bytes>")));
    testing::reset_handler_runs();
    auto out = call(c.name, c.args);
    ASSERT_TRUE(out.found);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_EQ(out.answer->ok, c.ok);
    EXPECT_EQ(json(out.answer->value), c.value);
    // The handler runs exactly when decoding succeeded (a handler failure is still a run).
    const bool decoded = c.ok || c.value == json("project busy");
    EXPECT_EQ(handler_runs(c.name), decoded ? 1 : 0);
  }
}

TEST_F(DispatcherTest, NumberArgumentsAreFloatingPoint) {
  auto out = call("save_image_selection",
                  json{{"dockerImageId", "img"}, {"isGpu", true}, {"sizeGb", 20}, {"compressedSizeGb", 7}});
  ASSERT_TRUE(out.answer && out.answer->ok);
  EXPECT_TRUE(out.answer->value["size"].is_number_float());
  EXPECT_EQ(out.answer->value["size"].get<double>(), 20.0);
}

TEST_F(DispatcherTest, MissingStateFailsLikeAnArgument) {
  AppHandle bare;  // nothing registered
  auto out = commands::call(test_table(), bare, "get_user_info", json::object());
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(out.answer->error_text(),
            "invalid args `userInfoState` for command `get_user_info`: state not managed for field `userInfoState` "
            "on command `get_user_info`");
  EXPECT_EQ(handler_runs("get_user_info"), 0);
}

std::string event_line(std::string_view command) {
  return "[event] ipc_command_invocation result=ok command=" + std::string(command);
}

TEST_F(DispatcherTest, EntryRecordAndEvent) {
  struct Case {
    std::string name;
    json args;
    std::string module;
    std::optional<std::string> record;  // absent: no entry record
    bool event;
  };
  const Case cases[] = {
      {"search_local_files", json{{"query", "a \"b\"\n"}, {"limit", 3}}, std::string(testing::kFilesLogTarget),
       R"(Command [search_local_files] called with params: query="a \"b\"\n", limit=Some(3))", true},
      {"search_local_files", json{{"query", "C:\\x"}}, std::string(testing::kFilesLogTarget),
       R"(Command [search_local_files] called with params: query="C:\\x", limit=None)", true},
      {"create_runtime_gateway", json::object(), std::string(testing::kGatewayLogTarget),
       "Command [create_runtime_gateway] called with params: docker_image_id=None, is_gpu=None", true},
      {"create_runtime_gateway", json{{"dockerImageId", "varnex/sandbox:base"}, {"isGpu", false}},
       std::string(testing::kGatewayLogTarget),
       R"(Command [create_runtime_gateway] called with params: docker_image_id=Some("varnex/sandbox:base"), is_gpu=Some(false))",
       true},
      {"hash_local_share_files",
       json{{"sourceTitle", "T"}, {"files", {{{"path", "a"}, {"size", 1}}, {{"path", "b"}, {"size", 2}}}}, {"partSize", 5}},
       std::string(testing::kShareLogTarget),
       R"(Command [hash_local_share_files] called with params: source_title="T", file_count=2)", true},
      // A handler that fails still wrote its entry work first.
      {"open_project", json{{"folderPath", "busy"}}, std::string(testing::kOpenProjectLogTarget),
       R"(Command [open_project] called with params: folder_path="busy", project_id=None, project_name=None)", true},
      {"check_workspace_ready", json::object(), std::string(testing::kWorkspaceLogTarget),
       "Command [check_workspace_ready] called — checking workspace readiness...", false},
      {"get_user_info", json::object(), std::string(testing::kUserInfoLogTarget), std::nullopt, false},
      {"save_image_selection",
       json{{"dockerImageId", "img"}, {"isGpu", true}, {"sizeGb", 1.5}, {"compressedSizeGb", 1}},
       std::string(testing::kImageLogTarget),
       R"(Command [save_image_selection] called with params: docker_image_id="img", is_gpu=true)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    log::ScopedCapture cap;
    auto out = call(c.name, c.args);
    ASSERT_TRUE(out.answer.has_value());
    std::vector<log::Record> entry;
    int events = 0;
    for (const auto& r : cap.sink().records()) {
      if (r.message.rfind("Command [", 0) == 0) entry.push_back(r);
      if (r.message == event_line(c.name)) ++events;
    }
    if (c.record) {
      ASSERT_EQ(entry.size(), 1u);
      EXPECT_EQ(entry[0].message, *c.record);
      EXPECT_EQ(entry[0].target, c.module);
      EXPECT_EQ(entry[0].level, log::Level::Info);
    } else {
      EXPECT_TRUE(entry.empty());
    }
    EXPECT_EQ(events, c.event ? 1 : 0);
  }
}

TEST_F(DispatcherTest, BadArgumentsLeaveNeitherRecordNorEvent) {
  const std::pair<std::string, Payload> calls[] = {
      {"open_project", json::object()},
      {"open_project", RawBytes{"x"}},
      {"search_local_files", json{{"query", "a"}, {"limit", -1}}},
      {"hash_local_share_files", json{{"sourceTitle", "T"}, {"files", json::array()}, {"partSize", 2.5}}},
      {"check_path_exists", json{{"path", false}}},
  };
  for (const auto& [name, args] : calls) {
    log::ScopedCapture cap;
    auto out = call(name, args);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_FALSE(out.answer->ok);
    for (const auto& r : cap.sink().records()) {
      EXPECT_EQ(r.message.find("Command ["), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("ipc_command_invocation"), std::string::npos) << r.message;
    }
  }
}

TEST_F(DispatcherTest, SecretsAreLoggedAsTheirLengthOnly) {
  const std::string token = "tok-4f7a9c1e";
  const std::string content = "top secret file body";
  auto out_user = [&] {
    log::ScopedCapture cap;
    auto out = call("set_user_info", json{{"token", token}, {"email", "ana@example.com"}, {"userId", "u1"}});
    EXPECT_TRUE(out.answer && out.answer->ok);
    return cap.sink().records();
  }();
  auto out_file = [&] {
    log::ScopedCapture cap;
    auto out = call("write_file", json{{"sessionId", "s"}, {"fileName", "f.txt"}, {"content", content}});
    EXPECT_TRUE(out.answer && out.answer->ok);
    return cap.sink().records();
  }();
  // A row that (wrongly) asks to show its secret arguments still only writes their lengths.
  CommandTable careless({command({"ssh_unlock_key", Form::Sync, "varnex_desktop_lib::commands::ssh_settings"},
                                 args(arg::secret_text("passphrase"), arg::secret_bytes("content")),
                                 logs(show<0>("passphrase"), show<1>("content")),
                                 [](Secret<std::string>, Secret<std::vector<std::uint8_t>>) -> Status { return {}; })});
  auto out_careless = [&] {
    log::ScopedCapture cap;
    auto out = commands::call(careless, app_, "ssh_unlock_key",
                              json{{"passphrase", "hunter2"}, {"content", {104, 117, 110, 116}}});
    EXPECT_TRUE(out.answer && out.answer->ok);
    return cap.sink().records();
  }();

  auto messages = [](const std::vector<log::Record>& rs) {
    std::string all;
    for (const auto& r : rs) all += r.formatted + "\n";
    return all;
  };
  EXPECT_NE(messages(out_user).find(R"(called with params: email="ana@example.com", user_id="u1")"), std::string::npos);
  EXPECT_EQ(messages(out_user).find(token), std::string::npos);
  EXPECT_NE(messages(out_file).find(R"(called with params: session_id="s", file_name="f.txt", content_len=20)"),
            std::string::npos);
  EXPECT_EQ(messages(out_file).find("secret"), std::string::npos);
  EXPECT_NE(messages(out_careless).find("Command [ssh_unlock_key] called with params: passphrase=len=7, content=len=4"),
            std::string::npos);
  EXPECT_EQ(messages(out_careless).find("hunter2"), std::string::npos);
}

TEST_F(DispatcherTest, SynchronousOnTheCallingThreadAsynchronousOnTheRuntime) {
  std::thread::id sync_thread, async_thread;
  tasks::OneShot<bool> gate;
  CommandTable table({
      command({"power_context", Form::Sync, "varnex_desktop_lib::commands::power"}, args(), logs(),
              [&]() -> Status {
                sync_thread = std::this_thread::get_id();
                return {};
              }),
      command({"get_setup_status", Form::Async, "varnex_desktop_lib::commands::setup"}, args(), logs(),
              [&]() -> Result<bool> {
                async_thread = std::this_thread::get_id();
                gate.wait();
                return true;
              }),
  });

  tasks::OneShot<Answer> sync_answer;
  ASSERT_TRUE(invoke_handler(table, CommandCall{"power_context", json::object(), app_, {"main"},
                                                AnswerChannel("power_context",
                                                              [&](Answer a) { sync_answer.set(a); })}));
  // A synchronous command has run to its end and answered before the dispatcher returns.
  EXPECT_TRUE(sync_answer.ready());
  EXPECT_EQ(sync_thread, std::this_thread::get_id());

  tasks::OneShot<Answer> async_answer;
  ASSERT_TRUE(invoke_handler(table, CommandCall{"get_setup_status", json::object(), app_, {"main"},
                                                AnswerChannel("get_setup_status",
                                                              [&](Answer a) { async_answer.set(a); })}));
  // The asynchronous handler is held at the gate, so the dispatcher returned before it could answer.
  EXPECT_FALSE(async_answer.ready());
  gate.set(true);
  auto a = async_answer.wait_for(60s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value, json(true));
  EXPECT_NE(async_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TwoAsynchronousCallsRunAtTheSameTime) {
  // Each call waits inside its handler until both have entered; run one after the other, neither could pass.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  CommandTable table({command({"keep_awake_release", Form::Async, "varnex_desktop_lib::commands::power"},
                              args(arg::text("handle")), logs(show<0>("handle")),
                              [&](std::string handle) -> Result<std::string> {
                                std::unique_lock lock(m);
                                ++inside;
                                cv.notify_all();
                                if (!cv.wait_for(lock, 60s, [&] { return inside >= 2; })) return err("ran alone");
                                return handle;
                              })});
  tasks::OneShot<Answer> first, second;
  ASSERT_TRUE(invoke_handler(table, CommandCall{"keep_awake_release", json{{"handle", "1"}}, app_, {"main"},
                                                AnswerChannel("keep_awake_release",
                                                              [&](Answer a) { first.set(a); })}));
  ASSERT_TRUE(invoke_handler(table, CommandCall{"keep_awake_release", json{{"handle", "2"}}, app_, {"main"},
                                                AnswerChannel("keep_awake_release",
                                                              [&](Answer a) { second.set(a); })}));
  auto a1 = first.wait_for(120s);
  auto a2 = second.wait_for(120s);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->value, json("1"));
  EXPECT_EQ(a2->value, json("2"));
}

TEST_F(DispatcherTest, SuccessValuesKeepTheirDeclaredMemberOrder) {
  // Members deliberately out of alphabetical order, nested too: the page reads them in this order.
  const nlohmann::ordered_json ordered = {
      {"timestamp", 7}, {"vm_running", true}, {"error", ""}, {"container_phase", "sandbox_ready"},
      {"nested", {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}}}};
  const std::string text = R"({"timestamp":7,"vm_running":true,"error":"","container_phase":"sandbox_ready",)"
                           R"("nested":{"zeta":1,"alpha":{"y":2,"b":3}}})";
  CommandTable table({
      command({"ordered_now", Form::Sync, "varnex_desktop_lib::commands::app_info"}, args(), logs(),
              [&]() -> Result<nlohmann::ordered_json> { return ordered; }),
      command({"ordered_later", Form::Async, "varnex_desktop_lib::commands::app_info"}, args(), logs(),
              [&]() -> Result<nlohmann::ordered_json> { return ordered; }),
  });
  for (const char* name : {"ordered_now", "ordered_later"}) {
    auto out = commands::call(table, app_, name, json::object());
    ASSERT_TRUE(out.answer.has_value()) << name;
    ASSERT_TRUE(out.answer->ok) << name;
    EXPECT_EQ(out.answer->value.dump(), text) << name;
  }

  // A handler may return its record itself (as `check_workspace_ready` does): its members come in the order
  // the record declares them, as in the events that carry the same record.
  CommandTable records({command({"workspace_status", Form::Async, "varnex_desktop_lib::commands::workspace_check"},
                                args(), logs(), []() -> Result<services::WorkspaceStatus> {
                                  return services::WorkspaceStatus{7, true, true, true, "", "sandbox_ready", ""};
                                })});
  auto out = commands::call(records, app_, "workspace_status", json::object());
  ASSERT_TRUE(out.answer.has_value() && out.answer->ok);
  EXPECT_EQ(out.answer->value.dump(),
            R"({"timestamp":7,"vm_running":true,"containers_running":true,"workspace_ready":true,"error":"",)"
            R"("container_phase":"sandbox_ready","error_detail":""})");
}

TEST(AnswerChannel, TakesExactlyOneAnswer) {
  std::vector<Answer> delivered;
  {
    AnswerChannel channel("get_app_url", [&](Answer a) { delivered.push_back(std::move(a)); });
    AnswerChannel copy = channel;
    EXPECT_FALSE(channel.answered());
    EXPECT_TRUE(channel.send(Answer::success(1)));
    EXPECT_FALSE(copy.send(Answer::failure("late")));
    EXPECT_TRUE(copy.answered());
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].ok);
  EXPECT_EQ(delivered[0].value, json(1));

  // A call whose every holder let go unanswered still gets one answer, so the page's promise never hangs.
  delivered.clear();
  {
    AnswerChannel channel("get_setup_status", [&](Answer a) { delivered.push_back(std::move(a)); });
    AnswerChannel copy = channel;
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].error_text(), "Command get_setup_status returned no answer");
}

}  // namespace
}  // namespace varnex::desktop::commands
