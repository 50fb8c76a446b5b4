// The endpoint settings commands through the real dispatcher: the address check, the form as it reaches the
// user file, a save that signs out only when the base URL really changes, and the connection test against the
// service stand-in.
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/endpoint_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/file_text.h"
#include "common/testing/service_process.h"
#include "common/text/strings.h"
#include "common/url/url.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/sign_out.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/otlp.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using ::varnex::testing_support::read_text;

using namespace std::chrono_literals;
using nlohmann::json;
namespace ec = endpoint_config;

// Goes through the dispatcher, so argument names, form decoding and the JSON shape of answers are
// tested along with the command itself.
Answer call(const AppHandle& app, const std::string& name, json arguments) {
  return testing::call_command(app, name, std::move(arguments));
}

// Both endpoint files in a folder of the test's own, the data folder too; a signed-in user; compose never runs.
struct EndpointWorld {
  // The members below are already initialised when this body runs, so the environment points at
  // the temporary folder before any command is called. Resetting the stores drops what an earlier
  // test left in memory, and managing the user state lets commands find it.
  EndpointWorld() {
    utils::reset_stores_for_testing();
    app.state().manage(users);
  }
  // Runs before the members are destroyed, so stores and telemetry are shut down while the folder
  // and the environment overrides still exist.
  ~EndpointWorld() {
    utils::reset_stores_for_testing();
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next command reads it.
  void write_user_file(const std::string& text) const { std::ofstream(user_file) << text; }
  // Returns void because ASSERT_TRUE needs that. A failure here leaves this helper but does not
  // stop the test that called it.
  void sign_in() const {
    ASSERT_TRUE(call(app, "set_user_info", json{{"token", "tok-endpoint-1"}, {"email", "ana@example.com"}, {"userId", "u-1"}}).ok);
  }

  // Declared first because the paths below derive from it. Members are destroyed in reverse order,
  // so the overrides are lifted before the folder goes away.
  app_folders::testing::TempDir dir;
  std::filesystem::path user_file = dir.path() / "user-endpoint.json";
  app_folders::testing::ScopedEnv user_env{"VARNEX_USER_ENDPOINT_CONFIG", user_file.string()};
  app_folders::testing::ScopedEnv machine_env{"VARNEX_MACHINE_ENDPOINT_CONFIG", (dir.path() / "machine.json").string()};
  app_folders::testing::ScopedEnv data{"LOCALAPPDATA", dir.path().string()};
  // Shared with the app, so a test can look at the signed-in user directly after a command has
  // run.
  std::shared_ptr<UserInfoState> users = std::make_shared<UserInfoState>();
  AppHandle app;
};

TEST(ValidateBaseUrl, KeepsTheTypedTextOrNamesTheFault) {
  // The rows cover the order of the steps: trimming, which includes non-breaking and ideographic
  // spaces, then slash removal, the default scheme and the checks. An upper-case scheme passes and
  // stays as typed, and a lone "?" already counts as a query.
  struct Case {
    const char* typed;
    const char* result;  // the base URL, or the message
    bool ok;
  } cases[] = {
      {"  research.example.org/varnex/  ", "https://research.example.org/varnex", true},
      {"\xC2\xA0HTTPS://Research.Example.ORG\xE3\x80\x80", "HTTPS://Research.Example.ORG", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"", "Server URL is required", false},
      {" /// ", "Server URL is required", false},
      {"ftp://files.example.org", "Unsupported scheme 'ftp' (use https://)", false},
      {"https://example.org?", "URL must not contain a query or fragment", false},
      {"https://example.org/#top", "URL must not contain a query or fragment", false},
      {"file:///etc/passwd", "Unsupported scheme 'file' (use https://)", false},
  };
  for (const auto& c : cases) {
    auto r = validate_base_url(c.typed);
    ASSERT_EQ(r.ok(), c.ok) << c.typed;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.typed;
  }
  // A query holding "://" keeps the host from getting a scheme, so the parser refuses it.
  auto no_scheme = validate_base_url("example.org?next=https://x");
  ASSERT_FALSE(no_scheme.ok());
  // Calling rfind with position 0 tests for a prefix; the parser's own wording after it is left
  // open.
  EXPECT_EQ(no_scheme.error().rfind("Invalid URL: ", 0), 0u) << no_scheme.error();
}

TEST(EndpointForm, BlankMembersLeaveTheFileAndTheRestIsNormalised) {
  EndpointForm form;
  form.base_url = "example.org/";
  form.gateway_socketio_path = "  gateway-socket.io/ ";
  // Mixes the separators on purpose: the comma followed by a blank makes an empty piece, the first
  // host ends in a slash, and the text ends in a line feed. Three clean hosts must come out.
  form.registry_mirrors = "reg-a.example/, reg-b.example;reg-c.example\n";
  form.namespace_name = "  ";
  form.environment = " staging ";
  ec::EndpointFile current;
  current.namespace_name = "old";  // a member the form leaves blank is removed, not kept
  current.image_url = "https://images.example/list.json";
  // The middle toggle is unset and must be missing from the text expected below, while the
  // explicit false must be kept.
  current.telemetry = ec::TelemetryToggles{false, std::nullopt, true};
  auto file = endpoint_file_from_form(form, current);
  ASSERT_TRUE(file.ok()) << file.error();
  // Comparing the compact text checks the order of members as well as their values, and shows that
  // the blank namespace left no member behind.
  EXPECT_EQ(ec::endpoint_file_compact(*file),
            R"({"base_url":"https://example.org","gateway_socketio_path":"/gateway-socket.io",)"
            R"("registry_mirrors":["reg-a.example","reg-b.example","reg-c.example"],"environment":"staging",)"
            R"("image_url":"https://images.example/list.json","telemetry":{"otlp":false,"loki":true}})");

  // Slashes alone become the root, a trailing slash goes, and a missing leading slash is added.
  struct PathCase {
    const char* typed;
    const char* stored;
  } paths[] = {{"///", "/"}, {"/a/", "/a"}, {"a", "/a"}};
  for (const auto& p : paths) {
    form.gateway_socketio_path = p.typed;
    EXPECT_EQ(endpoint_file_from_form(form, std::nullopt)->gateway_socketio_path, p.stored) << p.typed;
  }
  // Not blank after trimming, yet without a single host: the result is an empty list, not an
  // absent one.
  form.registry_mirrors = " ,; , ";
  EXPECT_EQ(endpoint_file_from_form(form, std::nullopt)->registry_mirrors, std::vector<std::string>{});
}

TEST(EndpointSettingsCommands, WithoutAnEndpointFileNothingCanBeSavedOrTested) {
  // No user file is written here, which is what keeps the settings hidden and makes both commands
  // below refuse.
  EndpointWorld w;
  auto view = call(w.app, "get_endpoint_config", json::object());
  ASSERT_TRUE(view.ok) << view.value.dump();
  EXPECT_EQ(view.value["user"], nullptr);
  EXPECT_EQ(view.value["machine"], nullptr);
  EXPECT_EQ(view.value["settings_visible"], false);
  EXPECT_EQ(view.value["base_url"], ec::base_url_static());
  // Gathers the keys in iteration order, so a member that is added, dropped or moved fails the
  // comparison.
  std::vector<std::string> keys;
  for (auto it = view.value.begin(); it != view.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "base_url_source", "needs_setup", "namespace",
                                            "gateway_socketio_path", "offline_cluster_mode", "settings_visible",
                                            "custom_domain", "user", "machine", "user_path", "machine_path"}));
  // Both arguments are valid, so the refusal can come only from the settings being unavailable and
  // not from the address check.
  for (auto [name, args] : {std::pair{"set_endpoint_config", json{{"form", {{"base_url", "https://x.example"}}}}},
                            std::pair{"test_endpoint_connection", json{{"baseUrl", "https://x.example"}}}}) {
    auto refused = call(w.app, name, args);
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(refused.value, json("Endpoint settings are not available in this build")) << name;
  }
  // The refused save must not create the file, since its presence could make the settings
  // available later.
  EXPECT_FALSE(std::filesystem::exists(w.user_file));
}

TEST(EndpointSettingsCommands, ARefusedFormLeavesTheFileTheUserAndTheStoreAlone) {
  EndpointWorld w;
  // Makes the settings available, so the save gets as far as checking the form. The blank after
  // the colon also lets the later text comparison notice a rewrite with the same content.
  w.write_user_file(R"({"namespace": "kept"})");
  w.sign_in();
  ASSERT_TRUE(utils::store_set(w.app, "selected_region", "eu-west1").ok());
  // The scheme is rejected while the new file is being built, which comes before the write, the
  // sign-out and the removal of the region.
  auto refused = call(w.app, "set_endpoint_config", json{{"form", {{"base_url", "gopher://elsewhere.example"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json("Unsupported scheme 'gopher' (use https://)"));
  EXPECT_EQ(read_text(w.user_file), R"({"namespace": "kept"})");
  EXPECT_TRUE(w.users->signed_in_user().has_value());
  EXPECT_EQ(utils::store_get_string(w.app, "selected_region").value(), std::optional<std::string>("eu-west1"));
}

TEST(EndpointSettingsCommands, TheSameServerWrittenDifferentlyIsNoChangeAndANewOneSignsOut) {
  EndpointWorld w;
  // An empty object is enough to make the settings available without naming a server of its own.
  w.write_user_file("{}");
  w.sign_in();
  ASSERT_TRUE(utils::store_set(w.app, "selected_region", "eu-west1").ok());
  ASSERT_TRUE(utils::store_set(w.app, "instance_name", "desk-1").ok());
  auto in_effect = varnex::url::parse(ec::base_url_static());
  ASSERT_TRUE(in_effect.ok()) << ec::base_url_static();
  // The port is kept when the parser reports one, so the rewritten address still names the same
  // server.
  const std::string port = in_effect->port ? ":" + std::to_string(*in_effect->port) : "";
  const std::string same = text::to_upper_ascii(in_effect->scheme) + "://" + text::to_upper_ascii(*in_effect->host) +
                           port + "/";
  auto kept = call(w.app, "set_endpoint_config", json{{"form", {{"base_url", same}}}});
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_EQ(kept.value["base_url_changed"], false);
  EXPECT_EQ(kept.value["path"], w.user_file.string());
  // The user and the region survive because an unchanged server skips the whole sign-out branch,
  // although the file was written.
  EXPECT_TRUE(w.users->signed_in_user().has_value());
  EXPECT_EQ(utils::store_get_string(w.app, "selected_region").value(), std::optional<std::string>("eu-west1"));

  // Begins after the first save, so the log lines checked below come from the save that changes
  // the server.
  log::ScopedCapture capture;
  auto changed = call(w.app, "set_endpoint_config",
                      json{{"form", {{"base_url", "https://other-deployment.example"}, {"namespace", nullptr}}}});
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  EXPECT_EQ(changed.value["base_url_changed"], true);
  // The null namespace is treated like an absent one and leaves no member in the file.
  EXPECT_EQ(json::parse(read_text(w.user_file)), json({{"base_url", "https://other-deployment.example"}}));
  EXPECT_FALSE(w.users->signed_in_user().has_value());
  // This key is removed by the save itself, whereas instance_name on the next line goes with the
  // sign-out. Checking both shows that the two steps ran.
  EXPECT_EQ(utils::store_get_string(w.app, "selected_region").value(), std::nullopt);
  EXPECT_EQ(utils::store_get_string(w.app, "instance_name").value(), std::nullopt);
  EXPECT_TRUE(capture.sink().contains("[delete_user_info] Starting local-runtime wipe for logout"));
  EXPECT_TRUE(capture.sink().contains("(base_url=https://other-deployment.example, changed=true)"));
}

TEST(EndpointSettingsCommands, TheConnectionTestReportsAnswersAndSilence) {
  EndpointWorld w;
  w.write_user_file("{}");
  testing_support::ServiceProcess service;
  service.script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"status", 200}, {"json", {{"regions", json::array()}}}});
  // The address is given with a trailing slash, while the expected message has none, which shows
  // that the cleaned address is used.
  auto ok = call(w.app, "test_endpoint_connection", json{{"baseUrl", service.url("/")}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  // Comparing the dumped text also fixes the order of the three members.
  EXPECT_EQ(ok.value.dump(), R"({"ok":true,"status":200,"message":"Connected to )" + service.url() + "\"}");

  service.script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"status", 503}});
  auto down = call(w.app, "test_endpoint_connection", json{{"baseUrl", service.url()}});
  // A 503 is still a successful command: the failure is told in the answer's members, not as a
  // command error.
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value["ok"], false);
  EXPECT_EQ(down.value["status"], 503);
  EXPECT_EQ(down.value["message"], service.url("/api/v1/discovery") + " returned HTTP 503 Service Unavailable");

  // Relies on nothing listening on this local port, so no status arrives and the member must be
  // null.
  auto silent = call(w.app, "test_endpoint_connection", json{{"baseUrl", "http://127.0.0.1:9"}});
  ASSERT_TRUE(silent.ok) << silent.value.dump();
  EXPECT_EQ(silent.value["ok"], false);
  EXPECT_EQ(silent.value["status"], nullptr);
  // Only the start of the message is fixed, because the rest is the transport's own error text.
  EXPECT_EQ(silent.value["message"].get<std::string>().rfind("Could not reach http://127.0.0.1:9/api/v1/discovery: ", 0),
            0u)
      << silent.value.dump();

  // A blank address never gets as far as a request, so this one is a command error, unlike the
  // silent server above.
  auto bad = call(w.app, "test_endpoint_connection", json{{"baseUrl", "  "}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, json("Server URL is required"));
}

TEST(SignOut, AWipeThatCouldNotReachTheEngineIsReportedAsIncompleteButTheUserIsStillSignedOut) {
  EndpointWorld w;
  w.sign_in();
  // Written in advance so that its removal by the sign-out can be observed.
  std::ofstream(utils::env_file_path()) << "GATEWAY_URL=http://gw\n";
  ASSERT_TRUE(utils::store_set(w.app, "connection_id", "c-1").ok());
  ASSERT_TRUE(utils::store_set(w.app, "selected_region", "eu-west1").ok());
  // Begins after the sign-in, so the token check at the end covers what the sign-out logs.
  log::ScopedCapture capture;
  auto answer = call(w.app, "delete_user_info", json::object());
  // The command reports success even though the wipe is incomplete; the shortfall shows up in the
  // log alone.
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, json("User info removed successfully"));
  EXPECT_FALSE(w.users->signed_in_user().has_value());
  EXPECT_FALSE(std::filesystem::exists(utils::env_file_path()));
  // Walks the sign-out's own key list, so a key added there is covered here too. The log line is
  // expected for each key, whether or not this test stored a value under it.
  for (const char* key : kSignOutStoreKeys) {
    EXPECT_EQ(utils::store_get_string(w.app, key).value(), std::nullopt) << key;
    EXPECT_TRUE(capture.sink().contains(std::string("[delete_user_info] Cleared store key: ") + key)) << key;
  }
  // A plain sign-out keeps the region; forgetting it belongs to a change of base URL.
  EXPECT_EQ(utils::store_get_string(w.app, "selected_region").value(), std::optional<std::string>("eu-west1"));
  // No engine here: the wipe says so instead of claiming it is complete.
  EXPECT_FALSE(capture.sink().contains("[delete_user_info] Local-runtime wipe complete"));
  EXPECT_TRUE(capture.sink().contains("[delete_user_info] Local-runtime wipe incomplete: "));
  EXPECT_TRUE(capture.sink().contains("local_runtime_wipe"));
  EXPECT_FALSE(capture.sink().contains("tok-endpoint-1"));
}

}  // namespace
}  // namespace varnex::desktop::commands
