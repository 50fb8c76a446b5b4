#include "framework/origin.h"

#include "common/url/url.h"
#include "framework/config.h"

namespace varnex::framework {

const std::string& local_scheme() {
  static const std::string s = "varnex-app";
  return s;
}

const std::string& local_origin() {
  static const std::string s = local_scheme() + "://localhost";
  return s;
}

std::string local_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return local_origin() + "/" + std::string(path);
}

bool is_local_url(std::string_view url) {
  auto parts = parse_url(url);
  return parts.ok() && parts->hierarchical && parts->scheme == local_scheme() && parts->host == "localhost" &&
         parts->port.empty();
}

std::string address_for_log(std::string_view address) {
  auto parsed = url::parse(address);
  // The engine hands over valid URLs only; anything else is not shown, as any part of it may be handed over.
  if (!parsed) return address.empty() ? std::string() : std::string("(not a URL)");
  parsed->username.clear();
  parsed->password.clear();
  parsed->query.reset();
  parsed->fragment.reset();
  return parsed->href();
}

Origin origin_of(std::string_view url) { return Origin{is_local_url(url), std::string(url)}; }

Admission::Admission(const std::vector<Capability>& capabilities) {
  for (const auto& c : capabilities)
    for (const auto& u : c.remote_urls)
      if (auto p = UrlPattern::parse(u)) remote_.push_back(std::move(*p));
}

bool Admission::admits(std::string_view url) const {
  auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->hierarchical && parts->scheme == local_scheme() && parts->host == "localhost" && parts->port.empty())
    return true;
  for (const auto& p : remote_)
    if (p.matches(*parts)) return true;
  return false;
}

nlohmann::json Admission::script_rules() const {
  auto rules = nlohmann::json::array();
  rules.push_back(UrlPattern::parse(local_origin() + "/*")->to_script_rule());
  for (const auto& p : remote_) rules.push_back(p.to_script_rule());
  return rules;
}

const nlohmann::json& AppConfig::plugin_settings(const std::string& name) const {
  static const nlohmann::json empty = nlohmann::json::object();
  if (plugins.is_object() && plugins.contains(name)) return plugins.at(name);
  return empty;
}

}  // namespace varnex::framework
