#include "framework/web_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace varnex::framework {
namespace {

using Mode = WebProxySettings::Mode;
const std::vector<std::string> kLoopback = {"localhost", "127.0.0.0/8", "::1", "::ffff:127.0.0.0/104"};

std::vector<std::string> then_loopback(std::vector<std::string> user) {
  user.insert(user.end(), kLoopback.begin(), kLoopback.end());
  return user;
}

TEST(WebProxy, TheEnvironmentsProxiesWithLoopbackAlwaysDirect) {
  using Schemes = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Mode mode;
    std::string default_proxy;
    Schemes schemes;
    std::vector<std::string> ignore;
  } cases[] = {
      {"nothing set", {}, Mode::System, "", {}, {}},
      {"only no_proxy", {{"no_proxy", "example.org"}}, Mode::System, "", {}, {}},
      {"http_proxy", {{"http_proxy", "http://proxy:3128"}}, Mode::Custom, "", {{"http", "http://proxy:3128"}},
       kLoopback},
      {"every variable, the user's exceptions first",
       {{"http_proxy", "proxy:3128"}, {"HTTPS_PROXY", "https://p2:443"}, {"ALL_PROXY", "socks5://p3:1080"},
        {"NO_PROXY", " .corp.example , 10.0.0.0/8 ,"}},
       Mode::Custom, "socks5://p3:1080", {{"http", "http://proxy:3128"}, {"https", "https://p2:443"}},
       then_loopback({".corp.example", "10.0.0.0/8"})},
      {"lower case wins", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, Mode::Custom, "",
       {{"https", "http://a:1"}}, kLoopback},
      // Set from a request header by a web server's CGI: never read.
      {"HTTP_PROXY in capitals", {{"HTTP_PROXY", "http://evil:1"}}, Mode::System, "", {}, {}},
      {"no_proxy is everything", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, Mode::None, "", {}, {}},
  };
  for (const auto& c : cases) {
    auto s = web_proxy_settings([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.mode, c.mode) << c.what;
    EXPECT_EQ(s.default_proxy, c.default_proxy) << c.what;
    EXPECT_EQ(s.schemes, c.schemes) << c.what;
    EXPECT_EQ(s.ignore_hosts, c.ignore) << c.what;
  }
}

}  // namespace
}  // namespace varnex::framework
