#include "framework/web_proxy.h"

#include "common/http/http_client.h"

#include <cstdlib>
#include <string_view>

namespace varnex::framework {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string with_scheme(std::string_view proxy) {
  proxy = trimmed(proxy);
  if (proxy.empty() || proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return "http://" + std::string(proxy);
}

}  // namespace

WebProxySettings web_proxy_settings(const std::function<const char*(const char*)>& getenv) {
  auto read = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      const char* value = getenv ? getenv(name) : std::getenv(name);
      if (value && !trimmed(value).empty()) return std::string(trimmed(value));
    }
    return {};
  };
  WebProxySettings out;
  const std::string http = with_scheme(read({"http_proxy"}));
  const std::string https = with_scheme(read({"https_proxy", "HTTPS_PROXY"}));
  const std::string all = with_scheme(read({"all_proxy", "ALL_PROXY"}));
  if (http.empty() && https.empty() && all.empty()) return out;
  const std::string no_proxy = read({"no_proxy", "NO_PROXY"});
  if (no_proxy == "*") {
    out.mode = WebProxySettings::Mode::None;
    return out;
  }
  out.mode = WebProxySettings::Mode::Custom;
  out.default_proxy = all;
  if (!http.empty()) out.schemes.emplace_back("http", http);
  if (!https.empty()) out.schemes.emplace_back("https", https);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto host = trimmed(rest.substr(0, comma));
    if (!host.empty()) out.ignore_hosts.emplace_back(host);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  for (auto host : http::kLoopbackHosts) out.ignore_hosts.emplace_back(host);
  return out;
}

}  // namespace varnex::framework
