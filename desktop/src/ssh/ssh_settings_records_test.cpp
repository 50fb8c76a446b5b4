/*
 * Pins down the JSON rules of the SSH settings and their trip through the store. The first two
 * tests work on values alone: a table of inputs with the exact error or rewrite expected, then the
 * hosts file text. The store test runs on a fixture that redirects the application data folder to
 * a temporary directory and resets the stores around the test. It moves from an absent key to a
 * malformed value and then to a saved one, each step building on the store state left by the one
 * before.
 */
#include "desktop/src/ssh/ssh_settings_records.h"

#include <gtest/gtest.h>

#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::ssh {
namespace {

using utils::AppHandle;

TEST(SshSettingsJson, ReadingRules) {
  // Each row sets either the error or the rewrite and leaves the other null. Rows compare the full
  // error text, so a change of wording in the JSON readers shows up here.
  struct Case {
    const char* what;
    const char* json;
    const char* error;  // nullptr: read
    const char* written;  // the compact rewrite
  };
  const Case cases[] = {
      {"enabled alone", R"({"enabled":true})", nullptr, R"({"enabled":true,"allowedHosts":[],"slurmSshHosts":[]})"},
      {"empty object is the default", "{}", nullptr, R"({"enabled":false,"allowedHosts":[],"slurmSshHosts":[]})"},
      {"string for a boolean", R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean", nullptr},
      {"snake case member is unknown", R"({"enabled":true,"allowed_hosts":[{"name":"a","hostname":"h"}]})", nullptr,
       R"({"enabled":true,"allowedHosts":[],"slurmSshHosts":[]})"},
      {"port as a number", R"({"allowedHosts":[{"name":"a","hostname":"h","port":22}]})",
       "invalid type: integer `22`, expected a string", nullptr},
      {"null user", R"({"allowedHosts":[{"name":"a","hostname":"h","user":null}]})",
       "invalid type: null, expected a string", nullptr},
      {"missing hostname", R"({"allowedHosts":[{"name":"a"}]})", "missing field `hostname`", nullptr},
      {"empty user, false implicit and unknown members left out",
       R"({"allowedHosts":[{"name":"a","hostname":"h","user":"","implicit":false,"extra":1}]})", nullptr,
       R"({"enabled":false,"allowedHosts":[{"name":"a","hostname":"h"}],"slurmSshHosts":[]})"},
      {"every host member in record order",
       R"({"allowedHosts":[{"implicit":true,"serverAliveCountMax":"3","serverAliveInterval":"30","forwardAgent":"yes","proxyCommand":"pc","proxyJump":"j","port":"22","user":"u","hostname":"h","name":"a"}]})",
       nullptr,
       R"({"enabled":false,"allowedHosts":[{"name":"a","hostname":"h","user":"u","port":"22","proxyJump":"j","proxyCommand":"pc","forwardAgent":"yes","serverAliveInterval":"30","serverAliveCountMax":"3","implicit":true}],"slurmSshHosts":[]})"},
      {"array form", R"([true,[["a","h"]],["a"]])", nullptr,
       R"({"enabled":true,"allowedHosts":[{"name":"a","hostname":"h"}],"slurmSshHosts":["a"]})"},
      {"host array too short", R"([true,[["a"]]])", "invalid length 1, expected struct SshHostSpec with 10 elements",
       nullptr},
      {"host array empty", R"({"allowedHosts":[[]]})", "invalid length 0, expected struct SshHostSpec with 10 elements",
       nullptr},
      {"settings array too long", R"([true,[],[],1])", "invalid length 4, expected fewer elements in array", nullptr},
      {"not a record", "7", "invalid type: integer `7`, expected struct SshSettings", nullptr},
      {"host not a record", R"({"allowedHosts":["a"]})", "invalid type: string \"a\", expected struct SshHostSpec",
       nullptr},
      {"list not an array", R"({"slurmSshHosts":"a"})", "invalid type: string \"a\", expected a sequence", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.json);
    // Every input must be valid JSON, so that an expected error can come only from the settings
    // reader and not from the parser.
    ASSERT_TRUE(parsed) << c.what;
    auto r = read_ssh_settings(parsed.value());
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      // An error row has no rewrite to compare, and its result holds no value to read.
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    // Comparing the rewrite checks the parsed values and the writer together: members given in
    // reverse order must come out in record order, and defaults must be dropped or filled in.
    EXPECT_EQ(ssh_settings_compact(r.value()), c.written) << c.what;
  }
}

TEST(SshSettingsJson, AllowedHostsFileText) {
  SshSettings s;
  EXPECT_EQ(allowed_hosts_file_text(s), "[]");
  // The initializers go by position, here name, hostname and user. The remaining texts stay empty
  // and so must not appear in the output.
  s.allowed_hosts.push_back({"a", "h", "u"});
  EXPECT_EQ(allowed_hosts_file_text(s), "[\n  {\n    \"name\": \"a\",\n    \"hostname\": \"h\",\n    \"user\": \"u\"\n  }\n]");
}

// The members depend on their order: the directory must exist before the environment variable can
// point to it, and destruction in reverse order restores the variable before the directory goes.
// The stores are reset in SetUp, after the members are built, so a store opened by an earlier test
// is not carried over.
class SshSettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::reset_stores_for_testing(); }
  void TearDown() override { utils::reset_stores_for_testing(); }
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  AppHandle app_;
};

TEST_F(SshSettingsStoreTest, LoadFallsBackToTheDefaultsAndSaveRoundTrips) {
  log::ScopedCapture capture;
  EXPECT_EQ(load_ssh_settings(app_), SshSettings{});  // absent: nothing logged
  EXPECT_TRUE(capture.sink().messages().empty());

  // The malformed value is put in through the store itself, because the settings writer can only
  // produce a boolean here.
  ASSERT_TRUE(utils::store_set(app_, "ssh_settings", nlohmann::json::parse(R"({"enabled":"true"})")).ok());
  EXPECT_EQ(load_ssh_settings(app_), SshSettings{});
  EXPECT_TRUE(capture.sink().contains(
      "[SshRuntime] ssh_settings in store.json is malformed (invalid type: string \"true\", expected a boolean); "
      "treating as disabled"));

  // The second host has seven empty texts between its hostname and the final true, which lands on
  // the implicit flag. A text field added to the struct before that flag would shift this
  // position.
  SshSettings s{true, {{"a", "h", "", "22"}, {"j", "j", "", "", "", "", "", "", "", true}}, {"a"}};
  ASSERT_TRUE(save_ssh_settings(app_, s).ok());
  // Resetting between save and load makes the comparison depend on what was saved and not on state
  // held since the save.
  utils::reset_stores_for_testing();
  EXPECT_EQ(load_ssh_settings(app_), s);
  auto stored = utils::store_get(app_, "ssh_settings");
  // The stored form has its members in name order, unlike the record order of the compact text,
  // and still leaves out the empty texts.
  EXPECT_EQ(stored.value()->dump(),
            R"({"allowedHosts":[{"hostname":"h","name":"a","port":"22"},{"hostname":"j","implicit":true,"name":"j"}],)"
            R"("enabled":true,"slurmSshHosts":["a"]})");

}

}  // namespace
}  // namespace varnex::desktop::ssh
