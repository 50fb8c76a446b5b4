// The permission engine on a capability shaped like the desktop program's: resolution totals and order, and
// the judgement of calls by origin and window.
#include "framework/acl.h"

#include <gtest/gtest.h>

namespace varnex::framework {
namespace {

// The capability the fixture loads. It has no "local" key, yet the tests below expect local pages
// to be admitted beside the three remote patterns. Fetch is granted twice, by http:default with a
// URL list attached and by the plain http:allow-fetch, and the record and scope checks rest on
// that. Changing an entry here can shift the totals in the first test.
nlohmann::json desktop_like_capability() {
  return nlohmann::json::parse(R"({
    "identifier": "default",
    "description": "Capability for external webview and Varnex application",
    "windows": ["main"],
    "remote": {"urls": ["https://*.varnex.com/*", "http://localhost:3000/*", "http://localhost:26723/*"]},
    "permissions": [
      "core:default", "mcp-bridge:default", "core:event:default",
      "core:window:allow-create", "core:window:allow-start-dragging", "core:window:allow-center",
      "core:window:allow-set-resizable", "core:window:allow-set-maximizable", "core:window:allow-maximize",
      "core:window:allow-unmaximize", "core:window:allow-inner-size",
      "core:webview:allow-create-webview", "core:webview:allow-create-webview-window",
      "core:webview:allow-webview-position", "core:webview:allow-webview-size",
      "core:webview:allow-internal-toggle-devtools",
      "opener:allow-default-urls", "opener:allow-open-url",
      "dialog:allow-open", "dialog:allow-save", "dialog:default",
      "store:allow-get", "store:allow-set", "store:allow-delete", "store:allow-save", "store:default",
      "deep-link:default", "deep-link:allow-get-current", "deep-link:allow-register",
      "updater:default", "process:default", "os:default", "notification:default",
      {"identifier": "http:default",
       "allow": [{"url": "https://*.varnex.com"}, {"url": "https://content.varnex-cdn.com"}, {"url": "http://localhost:*"}]},
      "http:allow-fetch"
    ]
  })");
}

// Gives each test a fresh authority holding that one capability. A failed ASSERT in SetUp makes
// gtest skip the test body, so the tests need not check the set-up again.
class DesktopLikeAuthority : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cap = parse_capability(desktop_like_capability());
    ASSERT_TRUE(cap.ok()) << cap.error();
    auto st = authority.add_capability(*cap);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  PermissionAuthority authority{builtin_manifests()};
};

TEST_F(DesktopLikeAuthority, ResolvesToTheExpectedTable) {
  auto allowed = authority.allowed_commands();
  std::size_t records = 0, twice = 0;
  for (const auto& [key, list] : allowed) {
    records += list.size();
    // One grant of a command makes four records, one for local pages and one for each of the three
    // remote patterns. A command that two permissions grant therefore has eight.
    EXPECT_TRUE(list.size() == 4 || list.size() == 8) << key;
    if (list.size() == 8) ++twice;
  }
  // core:app lists only the four commands its module answers.
  EXPECT_EQ(allowed.size(), 163u);
  // The totals have to agree with each other: 163 commands less 16 granted twice leaves 147 with
  // four records, and 147 * 4 + 16 * 8 = 588 + 128 = 716. When a manifest changes, work them out
  // together.
  EXPECT_EQ(twice, 16u);
  EXPECT_EQ(records, 716u);
  EXPECT_TRUE(authority.denied_commands().empty());
  EXPECT_EQ(authority.command_scopes().size(), 5u);
  auto global = authority.global_scopes();
  ASSERT_EQ(global.size(), 1u);
  // The opener's URL patterns belong to the plug-in as a whole and not to one command, so they
  // turn up here and not among the command scopes.
  ASSERT_EQ(global["opener"].size(), 1u);
  EXPECT_EQ(global["opener"][0].allow.size(), 4u);
  EXPECT_EQ(authority.manifest_names().size(), 21u);

  // Record order: local first, then the remote patterns in the capability's order; fetch's scoped grant first.
  const auto& fetch = allowed["plugin:http|fetch"];
  ASSERT_EQ(fetch.size(), 8u);
  EXPECT_TRUE(fetch[0].local);
  EXPECT_EQ(fetch[1].remote->text(), "https://*.varnex.com/*");
  EXPECT_EQ(fetch[3].remote->text(), "http://localhost:26723/*");
  // The first four records come from http:default, which stands earlier in the capability and
  // carries the URL list. The last four come from http:allow-fetch, which carries none and so has
  // no scope id.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch[i].scope_id, 1u);
  for (int i = 4; i < 8; ++i) EXPECT_FALSE(fetch[i].scope_id.has_value());
  EXPECT_EQ(allowed["plugin:http|fetch_cancel_body"][0].scope_id, 5u);
  // count() looks a key up without adding it, whereas operator[] would create an empty list.
  // os:default is in the capability, yet it must not bring hostname with it.
  EXPECT_EQ(allowed.count("plugin:window|close"), 0u);
  EXPECT_EQ(allowed.count("plugin:log|log"), 0u);
  EXPECT_EQ(allowed.count("plugin:opener|reveal_item_in_dir"), 0u);
  EXPECT_EQ(allowed.count("plugin:os|hostname"), 0u);
}

struct JudgeCase {
  const char* command;
  const char* window;
  bool local;
  const char* url;
  bool allowed;
};

// Several refusals sit close to an admitted call: label main-2 against main, port 4000 against
// 3000, http against https for the same host. The last case passes text that is no URL, which must
// come back as an ordinary refusal.
TEST_F(DesktopLikeAuthority, JudgesCallsByOriginAndWindow) {
  const JudgeCase cases[] = {
      {"plugin:event|listen", "main", true, "varnex-app://localhost/index.html", true},
      {"plugin:store|get", "main", true, "varnex-app://localhost/", true},
      {"plugin:store|get", "main", false, "https://app.varnex.com/x", true},
      {"plugin:store|get", "other", true, "varnex-app://localhost/", false},
      {"plugin:store|get", "main-2", false, "https://app.varnex.com/x", false},
      {"plugin:window|maximize", "main", false, "http://localhost:3000/projects", true},
      {"plugin:window|maximize", "main", false, "http://localhost:26723/", true},
      {"plugin:window|maximize", "main", false, "http://localhost:4000/", false},
      {"plugin:window|maximize", "main", false, "http://app.varnex.com/", false},
      {"plugin:window|maximize", "main", false, "https://evil.org/", false},
      {"plugin:window|close", "main", true, "varnex-app://localhost/", false},
      {"plugin:window|set_size", "main", true, "varnex-app://localhost/", false},
      {"plugin:log|log", "main", true, "varnex-app://localhost/", false},
      {"plugin:os|hostname", "main", true, "varnex-app://localhost/", false},
      {"plugin:mcp-bridge|list_windows", "main", true, "varnex-app://localhost/", true},
      {"greet", "main", true, "varnex-app://localhost/", false},
      {"plugin:window|maximize", "main", false, "not a url", false},
  };
  for (const auto& c : cases) {
    auto r = authority.resolve_access(c.command, c.window, Origin{c.local, c.url});
    EXPECT_EQ(r.ok(), c.allowed) << c.command << " in " << c.window << " from " << c.url;
    if (!r.ok()) {
      // The text is the same whatever the cause of the refusal. Application::dispatch uses the
      // same wording for a page whose origin is not admitted.
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST_F(DesktopLikeAuthority, HandsThePluginItsScopes) {
  auto fetch = authority.resolve_access("plugin:http|fetch", "main", Origin{true, "varnex-app://localhost/"});
  ASSERT_TRUE(fetch.ok());
  // Two grants match this local call, but the one from http:allow-fetch has no scope id, so a
  // single scope is handed over. The unscoped grant does not widen it: the unrelated host below
  // stays refused.
  EXPECT_EQ(fetch->command_scopes.size(), 1u);
  EXPECT_TRUE(fetch->allows_url("https://content.varnex-cdn.com/images/a.png"));
  EXPECT_TRUE(fetch->allows_url("http://localhost:8080/api"));
  EXPECT_FALSE(fetch->allows_url("https://unrelated.org/"));
  EXPECT_FALSE(fetch->allows_url("http://app.varnex.com/"));

  auto open = authority.resolve_access("plugin:opener|open_url", "main", Origin{true, "varnex-app://localhost/"});
  ASSERT_TRUE(open.ok());
  // open_url has no scope of its own here, so the answers of allows_url below rest on the
  // plug-in's global scope.
  EXPECT_TRUE(open->command_scopes.empty());
  EXPECT_TRUE(open->allows_url("mailto:ana@example.org"));
  EXPECT_TRUE(open->allows_url("tel:+1234"));
  EXPECT_TRUE(open->allows_url("https://example.org/x"));
  EXPECT_FALSE(open->allows_url("file:///etc/passwd"));
}

TEST(PermissionAuthority, DenyWinsAndScopesDeny) {
  PermissionAuthority authority(builtin_manifests());
  auto cap = parse_capability(nlohmann::json::parse(R"({
    "identifier": "t", "windows": ["*"],
    "permissions": ["store:default", "store:deny-clear",
      {"identifier": "http:allow-fetch", "allow": [{"url": "https://*"}], "deny": [{"url": "https://secret.org/*"}]}]
  })"));
  ASSERT_TRUE(cap.ok()) << cap.error();
  ASSERT_TRUE(authority.add_capability(*cap).ok());
  Origin local{true, "varnex-app://localhost/"};
  // The capability's window pattern * is what admits the label "any".
  EXPECT_TRUE(authority.resolve_access("plugin:store|get", "any", local).ok());
  EXPECT_FALSE(authority.resolve_access("plugin:store|clear", "any", local).ok());
  auto fetch = authority.resolve_access("plugin:http|fetch", "any", local);
  ASSERT_TRUE(fetch.ok());
  EXPECT_TRUE(fetch->allows_url("https://public.org/"));
  // This address matches the allow pattern for https hosts as well as the deny pattern for its own
  // host, and the deny decides.
  EXPECT_FALSE(fetch->allows_url("https://secret.org/x"));
  // Remote pages are not admitted by a capability without remote URLs.
  EXPECT_FALSE(authority.resolve_access("plugin:store|get", "any", Origin{false, "https://public.org/"}).ok());
}

TEST(PermissionAuthority, LocalFalseGrantsOnlyRemotePages) {
  PermissionAuthority authority(builtin_manifests());
  auto cap = parse_capability(nlohmann::json::parse(R"({
    "identifier": "r", "local": false, "windows": ["main"], "remote": {"urls": ["https://app.example.org/*"]},
    "permissions": ["process:default"]})"));
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(authority.add_capability(*cap).ok());
  // With local set to false there is a record for the remote pattern and none for local pages, so
  // the same command from the same window turns on the origin alone.
  EXPECT_FALSE(authority.resolve_access("plugin:process|exit", "main", Origin{true, "varnex-app://localhost/"}).ok());
  EXPECT_TRUE(authority.resolve_access("plugin:process|exit", "main", Origin{false, "https://app.example.org/a"}).ok());
}

TEST(PermissionAuthority, FailedCapabilityAddsNothing) {
  PermissionAuthority authority(builtin_manifests());
  auto cap = parse_capability(nlohmann::json::parse(R"({
    "identifier": "bad", "windows": ["main"], "permissions": ["process:default", "nosuch:default"]})"));
  ASSERT_TRUE(cap.ok());
  // The unknown plug-in comes to light here and not while parsing. The valid process:default
  // stands before it in the list, so storing grants one by one would leave some behind; the table
  // must stay empty.
  auto st = authority.add_capability(*cap);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(authority.allowed_commands().empty());
}

TEST(Capability, RefusesMalformedFiles) {
  // In order: no object at the top, no identifier, windows not a list, no permissions, a number as
  // a permission, a malformed remote pattern, and a malformed scope URL.
  const char* bad[] = {
      R"([])",
      R"({"windows": ["main"], "permissions": []})",
      R"({"identifier": "x", "windows": "main", "permissions": []})",
      R"({"identifier": "x", "windows": ["main"]})",
      R"({"identifier": "x", "permissions": [42]})",
      R"({"identifier": "x", "remote": {"urls": ["not a pattern"]}, "permissions": []})",
      R"({"identifier": "x", "permissions": [{"identifier": "http:default", "allow": [{"url": "::"}]}]})",
  };
  // Each text is valid JSON, so nlohmann's parser does not throw and the refusal comes from
  // parse_capability itself.
  for (const char* text : bad) EXPECT_FALSE(parse_capability(nlohmann::json::parse(text)).ok()) << text;
}

TEST(PluginCommandKey, Splits) {
  auto p = split_plugin_command("plugin:deep-link|get_current");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->first, "deep-link");
  EXPECT_EQ(p->second, "get_current");
  // These lack, in turn, the prefix, both names, the plug-in's name, the command's name, and the
  // bar between the two.
  for (const char* bad : {"greet", "plugin:", "plugin:|x", "plugin:x|", "plugin:x"})
    EXPECT_FALSE(split_plugin_command(bad).has_value()) << bad;
}

}  // namespace
}  // namespace varnex::framework
