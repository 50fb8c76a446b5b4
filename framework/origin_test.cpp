#include "framework/origin.h"

#include <gtest/gtest.h>

namespace varnex::framework {
namespace {

TEST(LocalOrigin, NamesAndRecognisesTheProgramsOwnPages) {
  EXPECT_EQ(local_origin(), "varnex-app://localhost");
  EXPECT_EQ(local_url("index.html"), "varnex-app://localhost/index.html");
  EXPECT_EQ(local_url("/assets/a.js"), "varnex-app://localhost/assets/a.js");
  EXPECT_TRUE(is_local_url("varnex-app://localhost/index.html"));
  EXPECT_TRUE(origin_of("varnex-app://localhost/").local);
  for (const char* other : {"varnex-app://evil/index.html", "varnex-app://localhost:1/x", "http://localhost/index.html",
                            "https://localhost/", "about:blank", ""})
    EXPECT_FALSE(is_local_url(other)) << other;
}

TEST(Admission, AdmitsTheLocalOriginAndTheCapabilitiesRemotePages) {
  Capability a;
  a.identifier = "a";
  a.remote_urls = {"https://*.varnex.com/*"};
  Capability b;
  b.identifier = "b";
  b.remote_urls = {"http://localhost:3000/*"};
  Admission admission({a, b});
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"varnex-app://localhost/index.html", true},
      {"https://app.varnex.com/sign-in", true},
      {"http://localhost:3000/projects", true},
      {"http://localhost:3001/projects", false},
      {"http://127.0.0.1:3000/", false},
      {"http://app.varnex.com/", false},
      {"https://varnex.com.evil.org/", false},
      {"about:blank", false},
      {"file:///index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admission.admits(c.url), c.admitted) << c.url;

  auto rules = admission.script_rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["scheme"], "varnex-app");
  EXPECT_EQ(rules[2]["port"], "3000");
  EXPECT_EQ(rules[1]["port"], "443");
}

TEST(Admission, NothingButTheLocalOriginWithoutCapabilities) {
  Admission admission;
  EXPECT_TRUE(admission.admits("varnex-app://localhost/"));
  EXPECT_FALSE(admission.admits("https://example.org/"));
}

}  // namespace
}  // namespace varnex::framework

namespace varnex::framework {
namespace {

// What a page was handed in its address (a sign-in code in the query, a token in the fragment, credentials before
// the host) stays out of the log; where it went is kept.
TEST(AddressForLog, KeepsWhereAPageWentAndNothingItWasHanded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"varnex-app://localhost/settings/endpoint", "varnex-app://localhost/settings/endpoint"},
      {"http://localhost:3000/auth/desktop?code=secret#token=abc", "http://localhost:3000/auth/desktop"},
      {"https://ana:hunter2@example.com/projects?x=1", "https://example.com/projects"},
      {"about:blank", "about:blank"},
      {"", ""},
      {"not a url user:pw@host?code=secret", "(not a URL)"},
  };
  for (const auto& [address, logged] : cases) EXPECT_EQ(address_for_log(address), logged) << address;
}

}  // namespace
}  // namespace varnex::framework
