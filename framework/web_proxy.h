// The web view's proxy: the proxy variables of the environment, read as command-line programs read them, with
// loopback always reached directly. The engine's own reading of the system's settings would send the sign-in
// hand-off, error reports carrying their key and analytics on loopback through a proxy meant for the outside
// world.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varnex::framework {

struct WebProxySettings {
  enum class Mode {
    System,  // no proxy variable is set: the desktop's own settings apply (they keep loopback direct)
    None,    // no_proxy is "*": nothing goes through a proxy
    Custom,  // the variables' proxies, loopback and the user's no_proxy hosts excepted
  };
  Mode mode = Mode::System;
  std::string default_proxy;                                 // all_proxy; empty: direct for other schemes
  std::vector<std::pair<std::string, std::string>> schemes;  // scheme and its proxy (http_proxy, https_proxy)
  std::vector<std::string> ignore_hosts;                     // the user's no_proxy hosts, then loopback
};

// From the variables `getenv` returns (the process environment unless given). Lower-case names win over upper-case
// ones; HTTP_PROXY in capitals is not read, as other programs do not read it either (a web server's CGI sets it
// from a request header). A proxy without a scheme is an http one.
WebProxySettings web_proxy_settings(const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace varnex::framework
