// The endpoint settings commands: address validation, the file built from the form, saving with and without a
// base URL change (a refused form changes nothing), the connection test against the stand-in, and the view.
#include "desktop/src/commands/endpoint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/testing/service_process.h"
#include "desktop/src/utils/paths_testing.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ec = endpoint_config;

TEST(EndpointAddress, ValidationTable) {
  struct Case {
    std::string typed;
    std::string result;  // the saved text, or the error's start
    bool ok;
  };
  const Case cases[] = {
      {"  varnex.example.com/team/ ", "https://varnex.example.com/team", true},
      {"HTTPS://Varnex.Example.COM", "HTTPS://Varnex.Example.COM", true},
      {"http://127.0.0.1:3000///", "http://127.0.0.1:3000", true},
      {"\xc2\xa0https://x.example\xe3\x80\x80", "https://x.example", true},
      {"", "Server URL is required", false},
      {" /// ", "Server URL is required", false},
      {"host.example?next=http://other", "Invalid URL: ", false},
      {"ftp://files.example", "Unsupported scheme 'ftp' (use https://)", false},
      {"https://x.example/?", "URL must not contain a query or fragment", false},
      {"https://x.example/#", "URL must not contain a query or fragment", false},
      {"https://x.example/a?b=1", "URL must not contain a query or fragment", false},
      {"https://exa mple.com", "Invalid URL: ", false},
  };
  for (const auto& c : cases) {
    auto r = validate_base_url(c.typed);
    // This has to be an ASSERT: the lines below read either the value or the error according to
    // c.ok, so a mismatch must end the test first.
    ASSERT_EQ(r.ok(), c.ok) << c.typed << " -> " << (r.ok() ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.result);
    } else {
      // rfind with position 0 can match only at the very start, which makes it a prefix test.
      // "Invalid URL: " is followed by a detail that the table leaves open.
      EXPECT_EQ(r.error().rfind(c.result, 0), 0u) << r.error();
    }
  }
}

// The form has no image or telemetry fields, so those two must come from the current file, while
// the form's own fields replace what was there. The telemetry value mixes false, unset and true,
// so the comparison also notices an unset toggle that gets filled in.
TEST(EndpointForm, TheFileTakesTheFormsValuesAndKeepsImageAndTelemetry) {
  ec::EndpointFile current;
  current.base_url = "https://old.example";
  current.namespace_name = "old";
  current.image_url = "https://img.example/runtime.tar";
  current.telemetry = ec::TelemetryToggles{false, std::nullopt, true};

  EndpointForm form;
  form.base_url = "new.example";
  form.gateway_socketio_path = "  gateway-socket.io/ ";
  // Comma, semicolon and newline all separate mirrors, and trailing slashes go: "a.example/" is
  // stored as "a.example" and "d.example//" as "d.example".
  form.registry_mirrors = "a.example/, b.example;c.example\nd.example//";
  form.namespace_name = "  ";
  form.environment = " staging ";
  auto file = user_file_from_form(form, current);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->base_url, "https://new.example");
  EXPECT_EQ(file->gateway_socketio_path, "/gateway-socket.io");
  EXPECT_EQ(file->registry_mirrors, (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
  EXPECT_FALSE(file->namespace_name);  // emptied in the form: removed, not kept from the old file
  EXPECT_EQ(file->environment, "staging");
  EXPECT_EQ(file->image_url, current.image_url);
  EXPECT_EQ(file->telemetry, current.telemetry);

  struct PathCase {
    std::optional<std::string> typed;
    std::optional<std::string> stored;
  };
  // A path of slashes alone collapses to "/", the root, and is still stored. An empty text and an
  // absent one both leave the field unset.
  for (const auto& c : {PathCase{"///", "/"}, PathCase{"/gw/socket.io", "/gw/socket.io"}, PathCase{"", std::nullopt},
                        PathCase{std::nullopt, std::nullopt}}) {
    form.gateway_socketio_path = c.typed;
    EXPECT_EQ(user_file_from_form(form, std::nullopt)->gateway_socketio_path, c.stored);
  }
  // Separators with only blanks between them must give an empty list, not a list of empty names.
  form.registry_mirrors = " ,;  ; ";
  EXPECT_EQ(user_file_from_form(form, std::nullopt)->registry_mirrors, std::vector<std::string>{});

  // The form as the bridge reads it: an object (other members ignored) or an array in declaration order.
  auto object = read_endpoint_form(json{{"base_url", "x.example"}, {"namespace", nullptr}, {"extra", 1}});
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->base_url, "x.example");
  // The array carries no names, so position decides: "ns" stands fourth and must arrive as
  // namespace_name, after the address, the socket path and the mirrors.
  auto array = read_endpoint_form(json::array({"x.example", "/p", nullptr, "ns", nullptr}));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->namespace_name, "ns");
  // The address is the one member shown to be required. Mirrors must arrive as a single text, so a
  // JSON array is refused even with a valid address beside it.
  EXPECT_FALSE(read_endpoint_form(json{{"namespace", "x"}}).ok());
  EXPECT_FALSE(read_endpoint_form(json{{"base_url", "x"}, {"registry_mirrors", json::array({"a"})}}).ok());
}

// Members are initialised from top to bottom and depend on that order: the file paths are built
// from dir_, and the environment variables from the paths. Moving dir_ or a path below its users
// would read an object that is not constructed yet.
class EndpointCommandsTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as empty text, so a comparison against expected content
  // fails instead of throwing.
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step reads it.
    std::ofstream(p) << text;
  }
  // TearDown runs before the members are destroyed, so the stores are reset while the temporary
  // folder and the environment variables still exist.
  void TearDown() override { utils::reset_stores_for_testing(); }

  utils::testing::TempDir dir_;
  std::filesystem::path user_ = dir_.path() / "user" / "endpoint.json";
  std::filesystem::path machine_ = dir_.path() / "machine" / "endpoint.json";
  utils::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  utils::testing::ScopedEnv user_env_{"VARNEX_USER_ENDPOINT_CONFIG", user_.string()};
  utils::testing::ScopedEnv machine_env_{"VARNEX_MACHINE_ENDPOINT_CONFIG", machine_.string()};
  AppHandle app_;
  int sign_outs_ = 0;
  // Counts its calls and reports success, which lets a test tell a save that signs out from one
  // that does not.
  SignOutRoutine sign_out_ = [this](const AppHandle&) -> Status {
    ++sign_outs_;
    return {};
  };
};

// The address is a valid one and neither file exists, so the refusal comes from the missing files
// and not from validation.
TEST_F(EndpointCommandsTest, WithoutAnEndpointFileNothingChangesOrIsTested) {
  EndpointForm form;
  form.base_url = "https://other.example";
  auto saved = set_endpoint_config(app_, form, "https://varnex.example", sign_out_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Endpoint settings are not available in this build");
  EXPECT_FALSE(std::filesystem::exists(user_));
  EXPECT_EQ(sign_outs_, 0);
  auto tested = test_endpoint_connection("https://other.example");
  ASSERT_FALSE(tested.ok());
  EXPECT_EQ(tested.error(), "Endpoint settings are not available in this build");

  auto view = get_endpoint_config();
  EXPECT_EQ(view["user"], nullptr);
  EXPECT_EQ(view["machine"], nullptr);
  EXPECT_EQ(view["settings_visible"], false);
  EXPECT_EQ(view["user_path"], user_.string());
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  // Comparing whole vectors fixes the order of the keys as well as the set, so a new or moved
  // member in the view fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "base_url_source", "needs_setup", "namespace",
                                             "gateway_socketio_path", "offline_cluster_mode", "settings_visible",
                                             "custom_domain", "user", "machine", "user_path", "machine_path"}));
}

// Which saves sign out: a different host does, the same address written differently does not; a refused form
// leaves both files and the store as they were.
TEST_F(EndpointCommandsTest, SavesSignOutOnlyForAnotherBaseUrl) {
  // The machine file is what makes the settings available here, unlike in the test before. Its
  // text is kept so that the end of the test can show that no save touched it.
  const std::string machine_text = R"({"base_url":"https://varnex.example"})";
  write(machine_, machine_text);
  const std::string in_effect = "https://varnex.example";
  struct Case {
    std::string typed;
    bool changed;
  };
  // Letter case, the default port 443 and a trailing slash do not make another address, but http
  // in place of https does, even on the same host.
  const Case cases[] = {
      {"HTTPS://VARNEX.example:443/", false},
      {"varnex.example", false},
      {"https://other.example", true},
      {"http://varnex.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The region is stored afresh for each row because a changed address removes it. Without this,
    // the row after the first change would find it already gone.
    ASSERT_TRUE(utils::store_set(app_, "selected_region", "eu-west1"));
    sign_outs_ = 0;
    EndpointForm form;
    form.base_url = c.typed;
    // in_effect stays the same for every row, so each address is compared with it and not with
    // what the previous row saved.
    auto saved = set_endpoint_config(app_, form, in_effect, sign_out_);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ((*saved)["path"], user_.string());
    EXPECT_EQ((*saved)["base_url_changed"], c.changed);
    EXPECT_EQ(sign_outs_, c.changed ? 1 : 0);
    auto region = utils::store_get(app_, "selected_region");
    EXPECT_EQ(region.ok() && region->has_value(), !c.changed);
    // The file holds the validated form of what was typed, even when the address counts as
    // unchanged.
    EXPECT_EQ(json::parse(read(user_))["base_url"], *validate_base_url(c.typed));
  }

  // A refused form: neither file nor the store changes, nobody is signed out.
  const std::string user_before = read(user_);
  ASSERT_TRUE(utils::store_set(app_, "selected_region", "eu-west1"));
  sign_outs_ = 0;
  // One bad scheme, one query and one blank address, each refused by validation.
  for (const std::string bad : {"ftp://other.example", "https://other.example/?x", "  "}) {
    EndpointForm form;
    form.base_url = bad;
    EXPECT_FALSE(set_endpoint_config(app_, form, in_effect, sign_out_).ok()) << bad;
  }
  EXPECT_EQ(read(user_), user_before);
  EXPECT_EQ(read(machine_), machine_text);
  EXPECT_EQ(sign_outs_, 0);
  EXPECT_TRUE(utils::store_get(app_, "selected_region")->has_value());

  // A failed sign-out is logged; the save still succeeds and the region is forgotten.
  EndpointForm form;
  form.base_url = "https://third.example";
  auto saved = set_endpoint_config(app_, form, in_effect, [](const AppHandle&) -> Status { return err("locked"); });
  ASSERT_TRUE(saved.ok());
  // The region was stored again before the refused forms and survived them, so its absence now is
  // the work of this save alone.
  EXPECT_FALSE(utils::store_get(app_, "selected_region")->has_value());

  // The view shows the saved user file at once.
  auto view = get_endpoint_config();
  EXPECT_EQ(view["user"]["base_url"], "https://third.example");
  EXPECT_EQ(view["machine"]["base_url"], "https://varnex.example");
  EXPECT_EQ(view["settings_visible"], true);
}

TEST_F(EndpointCommandsTest, TheConnectionTestReportsWhatTheServerAnswered) {
  // An empty object is enough to make the connection test available; no address has to be
  // configured.
  write(machine_, "{}");
  testing_support::ServiceProcess service;
  service.script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"status", 503}});
  auto down = test_endpoint_connection(service.url() + "/");
  ASSERT_TRUE(down.ok()) << down.error();
  // An HTTP failure is still a successful command with "ok" false inside. The dump also fixes the
  // member order, and the address shows that the trailing slash passed in was not doubled before
  // /api.
  EXPECT_EQ(down->dump(), R"({"ok":false,"status":503,"message":")" + service.url() +
                              R"(/api/v1/discovery returned HTTP 503 Service Unavailable"})");
  // Nothing new is scripted, and this second request gets 200, so the 503 above applied to one
  // request only.
  auto up = test_endpoint_connection(service.url());
  ASSERT_TRUE(up.ok());
  EXPECT_EQ((*up)["ok"], true);
  EXPECT_EQ((*up)["status"], 200);
  EXPECT_EQ((*up)["message"], "Connected to " + service.url());

  service.script({{"method", "GET"}, {"path", "/api/v1/discovery"}, {"delayMs", 3000}});
  // The answer is held back 3000 ms against a limit of 200 ms, so no status arrives and the result
  // must carry null for it. Only the start of the message is compared, as the transport's own
  // wording follows.
  auto slow = test_endpoint_connection(service.url(), 200ms);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ((*slow)["ok"], false);
  EXPECT_EQ((*slow)["status"], nullptr);
  EXPECT_EQ((*slow)["message"].get<std::string>().rfind("Could not reach " + service.url() + "/api/v1/discovery: ", 0), 0u);

  // An address that fails validation is an error of the command itself, not a result with "ok"
  // false, and has the same text as in the validation table.
  auto refused = test_endpoint_connection("ftp://x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unsupported scheme 'ftp' (use https://)");
}

}  // namespace
}  // namespace varnex::desktop::commands
