// The gateway commands against the hosted-service stand-in: what they request, what they store, when the
// ownership check allocates, and the signed-out refusal through the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/log_lines.h"
#include "common/testing/service_process.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/setup/create_runtime_gateway.h"
#include "desktop/src/commands/setup/setup_identifiers.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServiceSuite;
using testing_support::logged;

// The expected name is user, space, machine, space, number. An unset user becomes "user", and an
// unset or non-UTF-8 machine becomes "Desktop", but an empty user stays empty: "" with "bad\xff"
// gives " Desktop " with its leading space.
TEST(InstanceName, UserMachineAndAThreeDigitNumber) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> machine;
    std::string prefix;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "user Desktop "},
      {"Ana María", "LAB PC-7", "Ana María LAB PC-7 "},
      {"", "bad\xff", " Desktop "},
  };
  for (const auto& c : cases) {
    app_folders::testing::ScopedEnv user("USERNAME", c.user);
    app_folders::testing::ScopedEnv machine("COMPUTERNAME", c.machine);
    // The number changes from call to call, so several names are drawn and only the prefix and the
    // three digits are checked.
    for (int i = 0; i < 20; ++i) {
      const std::string name = generate_instance_name();
      ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
      const std::string number = name.substr(c.prefix.size());
      ASSERT_EQ(number.size(), 3u) << name;
      EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
    }
  }
  // The bytes become a version-4 UUID before they are read as one big-endian number.
  const unsigned char zeros[16] = {0};
  unsigned char ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  // Both values fit a remainder by 900 plus 100. Zero bytes with the version and variant bits set
  // are 2^78 + 2^63, which leaves 252 and so 352; the all-ones bytes leave 255 and so 355.
  EXPECT_EQ(instance_number(zeros), 352u);
  EXPECT_EQ(instance_number(ones), 355u);
}

// Runs a command by its registered name with JSON arguments, so argument parsing, state lookup and
// the entry log line take part; the other tests call the C++ functions directly to pass their own
// service settings.
Answer call(const AppHandle& app, const char* name, json args) {
  return commands::testing::call_command(app, name, std::move(args), "main", 30s);
}

class GatewayCommandsTest : public ServiceSuite {
 protected:
  void SetUp() override {
    // The store is held in memory as well as on disk, so a new folder alone would not drop the
    // values of an earlier test.
    utils::reset_stores_for_testing();
    service_->reset();
    // The commands look the user state up in the app by its type; the shared pointer lets the
    // tests change the same object that the commands read.
    app_.state().manage(state_);
    auto r = http::send([] {
      http::Request q;
      q.method = "POST";
      q.url = service_->url("/__control/gateways");
      q.headers = {{"Content-Type", "application/json"}};
      q.body = R"({"hosts":[{"region":"eu-west1","delayMs":0}]})";
      return q;
    }());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void TearDown() override { utils::reset_stores_for_testing(); }

  // Signs a user in at the stand-in and in the program's state.
  void sign_in(const std::string& email) {
    http::Request q;
    q.method = "POST";
    q.url = service_->url("/auth/desktop/session");
    q.headers = {{"Content-Type", "application/json"}};
    q.body = json{{"email", email}}.dump();
    auto r = http::send(q);
    ASSERT_EQ(r.status, 200) << r.body;
    auto user = json::parse(r.body);
    ASSERT_TRUE(store_user_info(app_, *state_, UserInfo{user["token"], email, user["user_id"], {}, {}, {}}));
  }
  // Call only after sign_in: the signed-in user is dereferenced without a check.
  std::string user_id() const { return state_->signed_in_user()->user_id; }
  static varnex_api::requests::GatewayService service() {
    varnex_api::requests::GatewayService s;
    s.base_url = service_->url();
    s.probe.after_connect = 10ms;
    s.probe.after_ping = 5ms;
    s.probe.drain = 100ms;
    return s;
  }
  // The list grows with each allocation, newest last, which is why the tests read back() for the
  // latest one.
  static json allocations() { return service_->get("gateways")["allocations"]; }
  // A failed read and an absent key both come back as JSON null, so a comparison with an expected
  // value fails instead of throwing.
  json stored(const char* key) {
    auto v = utils::store_get(app_, key);
    return v.ok() && v->has_value() ? **v : json();
  }

  // The order of these members matters: lad_ takes its value from dir_, and as members are
  // destroyed in reverse, the variable is restored before the folder goes.
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  AppHandle app_;
  std::shared_ptr<UserInfoState> state_ = std::make_shared<UserInfoState>();
};

TEST_F(GatewayCommandsTest, SignedOutEitherCommandIsRefusedWithoutStoreOrRequest) {
  struct Case {
    const char* command;
    std::string warn;
    std::string event;
  };
  // The second command's surface differs from its name, so the log line and the event are spelled
  // out for each case.
  const Case cases[] = {
      {"create_runtime_gateway", "[create_runtime_gateway] Missing auth token (surface=create_runtime_gateway)",
       "[event] auth_missing_token result=fail reason=missing surface=create_runtime_gateway"},
      {"ensure_gateway_for_current_user", "[ensure_gateway_for_current_user] Missing auth token (surface=ensure_gateway_owner)",
       "[event] auth_missing_token result=fail reason=missing surface=ensure_gateway_owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    log::ScopedCapture capture;
    auto answer = call(app_, c.command, json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error_text(), "Missing auth token. Please login.");
    EXPECT_TRUE(logged(capture.sink(), {c.warn}));
    EXPECT_TRUE(logged(capture.sink(), {c.event}));
  }
  // No store file and no recorded request show that the sign-in check comes before any side
  // effect. The control call made in SetUp is not counted among the requests.
  EXPECT_FALSE(std::filesystem::exists(utils::store_path()));
  EXPECT_EQ(service_->get("requests").size(), 0u);
}

TEST_F(GatewayCommandsTest, CreateRequestsTheNamedImage) {
  sign_in("ana@example.com");
  struct Case {
    std::optional<std::string> image;
    std::optional<bool> gpu;
    std::string sent_image;
    bool sent_gpu;
    std::string using_line;
  };
  // The first two rows tell an absent image from an empty one: the first is replaced by the
  // default, the second is sent as "". The last two use the same image with both flags, so the
  // flag is shown not to follow from the image's name.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "varnex/sandbox:base", false, "Using image: varnex/sandbox:base (GPU: false)"},
      {"", std::nullopt, "", false, "Using image:  (GPU: false)"},
      {"varnex/sandbox:gpu", false, "varnex/sandbox:gpu", false, "Using image: varnex/sandbox:gpu (GPU: false)"},
      {"varnex/sandbox:gpu", true, "varnex/sandbox:gpu", true, "Using image: varnex/sandbox:gpu (GPU: true)"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_image);
    log::ScopedCapture capture;
    auto r = create_runtime_gateway(app_, *state_, c.image, c.gpu, service());
    ASSERT_TRUE(r.ok()) << r.error();
    auto made = allocations();
    ASSERT_EQ(made.size(), ++n);
    EXPECT_EQ(*r, "Gateway created with connection ID: " + made.back()["connection_id"].get<std::string>());
    EXPECT_EQ(made.back()["docker_image_id"], c.sent_image);
    EXPECT_EQ(made.back()["is_gpu"], c.sent_gpu);
    // The service and the store must hold the same generated name.
    EXPECT_EQ(made.back()["machine_name"], stored("instance_name"));
    EXPECT_EQ(stored("gateway_owner_user_id"), user_id());
    EXPECT_TRUE(logged(capture.sink(), {c.using_line}));
    EXPECT_TRUE(logged(capture.sink(), {"Runtime gateway created successfully!"}));
  }
  // The command's entry line names its arguments in their optional form.
  log::ScopedCapture capture;
  // The answer of this call is not looked at, so the service may well reply 503. Only the entry
  // line matters, and the left-out isGpu has to appear there as None.
  service_->script({{"method", "POST"}, {"path", "/api/v1/local_runtime/getting_gateway"}, {"status", 503}, {"times", 3}});
  call(app_, "create_runtime_gateway", json{{"dockerImageId", "varnex/sandbox:base"}});
  EXPECT_TRUE(logged(capture.sink(),
                     {"Command [create_runtime_gateway] called with params: docker_image_id=Some(\"varnex/sandbox:base\"), is_gpu=None"}));
}

// The ownership check: which stored states lead to a new gateway, with which image, and which do not.
TEST_F(GatewayCommandsTest, EnsureAllocatesOnlyForAnotherOrUnknownOwner) {
  sign_in("ana@example.com");
  const std::string me = user_id();
  struct Case {
    std::string name;
    json store;  // keys to set before the call
    std::string answer_start;  // "" for an error
    std::string error;
    int allocated;
    // The image and the flag are compared only when an allocation is expected; the other rows
    // leave them empty.
    std::string image;
    bool gpu;
  };
  // Carries an old instance name on purpose, so that the loop can show it is not used again.
  const json params = {{"instance_name", "old Desktop 111"}, {"docker_image_id", "varnex/sandbox:gpu"}, {"is_gpu", true}};
  const Case cases[] = {
      {"setup flag absent", {{"gateway_owner_user_id", "someone"}}, "Setup not completed, skipping gateway check", "", 0, "", false},
      {"setup flag false", {{"local_runtime_setup_complete", false}}, "Setup not completed, skipping gateway check", "", 0, "", false},
      {"setup flag as text", {{"local_runtime_setup_complete", "true"}}, "Setup not completed, skipping gateway check", "", 0, "", false},
      {"owner is me", {{"local_runtime_setup_complete", true}, {"gateway_owner_user_id", me}}, "Gateway owner matches current user", "", 0, "", false},
      {"owner differs in case only", {{"local_runtime_setup_complete", true}, {"gateway_owner_user_id", "U" + me.substr(1)}, {"gateway_params", params}},
       "Gateway recreated with connection ID: ", "", 1, "varnex/sandbox:gpu", true},
      {"no owner, no params", {{"local_runtime_setup_complete", true}}, "Gateway recreated with connection ID: ", "", 1, "varnex/sandbox:base", false},
      {"params of the wrong types", {{"local_runtime_setup_complete", true}, {"gateway_params", {{"docker_image_id", 5}, {"is_gpu", "true"}}}},
       "Gateway recreated with connection ID: ", "", 1, "varnex/sandbox:base", false},
      {"owner stored as a number", {{"local_runtime_setup_complete", true}, {"gateway_owner_user_id", 5}}, "",
       "Value for key 'gateway_owner_user_id' is not a string", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(utils::store_clear(app_));
    // A marker value: a case that allocates has to replace it, and one that skips or fails has to
    // leave it alone.
    ASSERT_TRUE(utils::store_set(app_, "instance_name", "untouched"));
    for (const auto& [k, v] : c.store.items()) ASSERT_TRUE(utils::store_set(app_, k, v));
    // Allocations add up over the cases, so each case is judged by the difference and not by the
    // total.
    const auto before = allocations().size();
    auto r = ensure_gateway_for_current_user(app_, *state_, service());
    if (c.answer_start.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // rfind with position 0 is a prefix test. The connection id that follows differs by run and
      // is compared in full below, once the allocation is known.
      EXPECT_EQ(r->rfind(c.answer_start, 0), 0u) << *r;
    }
    auto made = allocations();
    ASSERT_EQ(made.size() - before, static_cast<std::size_t>(c.allocated));
    if (c.allocated) {
      EXPECT_EQ(made.back()["docker_image_id"], c.image);
      EXPECT_EQ(made.back()["is_gpu"], c.gpu);
      // A fresh name, never the stored parameters' one.
      EXPECT_NE(made.back()["machine_name"], "old Desktop 111");
      EXPECT_EQ(made.back()["machine_name"], stored("instance_name"));
      EXPECT_EQ(stored("gateway_owner_user_id"), me);
      EXPECT_EQ(*r, "Gateway recreated with connection ID: " + made.back()["connection_id"].get<std::string>());
    } else {
      // Reached by the skipped cases and by the error case alike: neither may have stored a new
      // name.
      EXPECT_EQ(stored("instance_name"), "untouched");
    }
  }
}

// A second user on the same machine gets a gateway of their own; the first one's again matches afterwards.
TEST_F(GatewayCommandsTest, ASecondUserGetsANewGatewayFromTheService) {
  sign_in("ana@example.com");
  ASSERT_TRUE(create_runtime_gateway(app_, *state_, std::nullopt, std::nullopt, service()).ok());
  // Creating a gateway does not mark the setup as completed. Without this flag the check would
  // answer with the skip and never compare owners.
  ASSERT_TRUE(utils::store_set(app_, "local_runtime_setup_complete", true));
  const std::string ana = user_id();
  // Matches because the creation above stored this user's id as the owner.
  EXPECT_EQ(*ensure_gateway_for_current_user(app_, *state_, service()), "Gateway owner matches current user");

  // Replaces the user in the same state object while the store stays as it was, as when a second
  // person signs in on the same machine.
  sign_in("ben@example.com");
  auto r = ensure_gateway_for_current_user(app_, *state_, service());
  ASSERT_TRUE(r.ok()) << r.error();
  auto made = allocations();
  // One allocation from the explicit creation and one for the second user; the matching check in
  // between added none.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]["user_id"], user_id());
  EXPECT_NE(made[1]["user_id"], ana);
  EXPECT_EQ(stored("gateway_owner_user_id"), user_id());
  EXPECT_EQ(stored("connection_id"), made[1]["connection_id"]);

  // A refused allocation: exactly the request's text; the new name is kept, the owner stays the previous one.
  sign_in("cy@example.com");
  // Scripts a reply that arrives normally but says success=false, so the refusal comes from the
  // reply's content and not from a failed connection.
  service_->script({{"method", "POST"}, {"path", "/api/v1/local_runtime/getting_gateway"},
                    {"json", {{"success", false}}}});
  const json owner_before = stored("gateway_owner_user_id");
  const json name_before = stored("instance_name");
  auto refused = ensure_gateway_for_current_user(app_, *state_, service());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Gateway responded success=false");
  // The owner is still the second user, so a later check for the third one would find the mismatch
  // again and ask anew.
  EXPECT_EQ(stored("gateway_owner_user_id"), owner_before);
  EXPECT_NE(stored("instance_name"), name_before);
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
